#include "coding/contexts/moduleglobals.h"

namespace tollmark::ctx {

namespace {
PyObject* globals = nullptr;  // the module's __dict__, kept for the life of the process
}

void set_module_globals(py::handle module) {
    if (globals) return;
    globals = PyModule_GetDict(module.ptr());
    Py_XINCREF(globals);
}

py::object module_global(const char* name) {
    PyObject* v = globals ? PyDict_GetItemString(globals, name) : nullptr;
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

}  // namespace tollmark::ctx

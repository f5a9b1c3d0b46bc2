#include "coding/facade/globals.h"

#include <string>

#include "common/pyio.h"

namespace tollmark::facade {

namespace {
PyObject* module_obj = nullptr;  // kept for the life of the process, like the shared object
}

void set_module(py::handle module) {
    if (module_obj) return;
    module_obj = module.ptr();
    Py_INCREF(module_obj);
}

py::object module_global(const char* name) {
    PyObject* globals = module_obj ? PyModule_GetDict(module_obj) : nullptr;
    PyObject* v = globals ? PyDict_GetItemString(globals, name) : nullptr;
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(v);
}

py::object chunking_name(const char* name) {
    std::string own = py::str(py::handle(module_obj).attr("__name__"));
    py::module_ engine = import_sibling(own, "chunking_engine");
    PyObject* v = PyObject_GetAttrString(engine.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    std::string mod = py::str(engine.attr("__name__"));
    py::object file = py::getattr(engine, "__file__", py::none());
    std::string where = file.is_none() ? "unknown location" : std::string(py::str(file));
    std::string msg = "cannot import name '" + std::string(name) + "' from '" + mod + "' (" + where + ")";
    PyErr_SetString(PyExc_ImportError, msg.c_str());
    throw py::error_already_set();
}

}  // namespace tollmark::facade

// A module's globals, read when an operation runs, so that a host or a test that replaces one (a
// collaborator class, a helper, a constant) is honoured.
//
// Each extension module keeps one ModuleGlobals bound to the first module object made from its
// shared object (a second import name shares that first load's definitions, common/module.h).
// Use with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include "common/hostnames.h"

namespace tollmark {
namespace py = pybind11;

class ModuleGlobals {
public:
    // Binds to `module`'s dictionary, kept for the life of the process; later calls do nothing.
    void bind(py::handle module) {
        if (dict_) return;
        dict_ = PyModule_GetDict(module.ptr());
        Py_XINCREF(dict_);
    }

    bool bound() const { return dict_ != nullptr; }

    // The module's current global `name`; the host's NameError when it has none, and the host's
    // own error (MemoryError) when the look-up cannot be made.
    py::object get(const char* name) const {
        PyObject* v = dict_ ? dict_item(dict_, name) : nullptr;
        if (!v) {
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(v);
    }

    // module.name = value.
    void set(const char* name, py::handle value) const {
        if (!dict_ || PyDict_SetItemString(dict_, name, value.ptr()) != 0) throw py::error_already_set();
    }

private:
    PyObject* dict_ = nullptr;
};

}  // namespace tollmark

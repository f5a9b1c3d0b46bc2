// Checked access to the native part of `self` in the outline's methods.
//
// A method fetched from its class can be called with any object as `self` (FlowNode.to_dict(None));
// that raises TypeError here instead of reaching a null pointer.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::outline {
namespace py = pybind11;

// The native T of `self`, an instance of `type` (subclasses included); raises TypeError
// "descriptor '<method>' for '<class>' objects doesn't apply to a '<kind>' object" otherwise.
template <typename T>
T& native_self(py::handle self, PyTypeObject* type, const char* method) {
    T* p = nullptr;
    if (type && PyObject_TypeCheck(self.ptr(), type)) p = self.cast<T*>();
    if (!p) {
        PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%.200s' object",
                     method, type ? type->tp_name : "?", Py_TYPE(self.ptr())->tp_name);
        throw py::error_already_set();
    }
    return *p;
}

}  // namespace tollmark::outline

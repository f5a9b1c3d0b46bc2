// Attribute look-ups that may find nothing, without losing the look-up's own failure.
//
// The host's PyObject_HasAttr / PyObject_HasAttrString (behind pybind11's py::hasattr) and
// pybind11's getattr(obj, name, default) answer "no attribute" for any error the look-up raised:
// a failed allocation, a property's own exception, a __getattr__ that raises. From 3.13 the host
// also reports the error on stderr as "Exception ignored". Python's hasattr() and getattr() with a
// default treat only AttributeError as "missing" and raise anything else; these helpers do the same
// on every interpreter we build for (through pycompat::get_optional_attr).
//
// Use with the GIL held. The name is a str made once per call site (an interned literal, TM_KEY) or
// a C string; a C string whose str cannot be made raises that failure (MemoryError).
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark {
namespace py = pybind11;

// hasattr(obj, name): true when the look-up answered, false when it raised AttributeError (cleared);
// any other error is raised (error_already_set).
bool has_attr(py::handle obj, const char* name);
bool has_attr(py::handle obj, py::handle name);

// getattr(obj, name, <missing>): the attribute, or a null object when the look-up raised
// AttributeError (cleared); any other error is raised.
py::object optional_attr(py::handle obj, const char* name);
py::object optional_attr(py::handle obj, py::handle name);

}  // namespace tollmark

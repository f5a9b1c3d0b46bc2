// Vector values: PlainVector (the fallback form) and the five helpers that make and combine
// vectors in either mode. The mode is the module global HAS_NUMPY, read on every call: numpy
// float32 arrays when true, PlainVector otherwise. All functions need the GIL.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::embedding {
namespace py = pybind11;

// Registers PlainVector and the helpers on `m` (HAS_NUMPY must already be set).
void define_vectors(py::module_& m);

// The helpers, with their argument checks ("data", "size", "vectors" must be list/int/list).
py::object create_vector(py::handle data);
py::object zeros_vector(py::handle size);
py::object vector_norm(py::handle v);
py::object vector_dot(py::handle a, py::handle b);
py::object stack_vectors(py::handle vectors);

}  // namespace tollmark::embedding

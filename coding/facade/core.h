// The facade class as the binding layer sees it. A facade keeps its whole state in its instance
// dictionary (the collaborators and the timing table are attributes other code reads and
// replaces), so the C++ side holds nothing.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::facade {
namespace py = pybind11;

struct FacadeCore {};
using FacadeClass = py::class_<FacadeCore>;

}  // namespace tollmark::facade

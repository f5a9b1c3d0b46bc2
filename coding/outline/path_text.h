// Path parts of host texts by Linux path rules (only "/" separates), on the text's code points.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::outline {
namespace py = pybind11;

// posixpath.basename(path) of an exact str.
py::str path_basename(py::handle path);
// posixpath.splitext(path)[1] of an exact str: "" when there is no extension.
py::str path_extension(py::handle path);

}  // namespace tollmark::outline

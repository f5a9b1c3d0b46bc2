// Usage analysis of one cached source file.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::facade {
namespace py = pybind11;

// usage_analysis(agent_id, file_path): from one load of the agent's file contexts, the file's
// function and method chunks, the short names other files call into its module, the functions
// nobody calls, and the parameters that a function body never mentions as a whole word. Answers
// {"functions_defined", "functions_used_externally", "functions_unused", "parameters_unused"}, or
// the error record "File not indexed: <path as given>". Arguments are checked texts.
py::dict usage_analysis(py::handle self, py::handle agent_id, py::handle file_path);

}  // namespace tollmark::facade

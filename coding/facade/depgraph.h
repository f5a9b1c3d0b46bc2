// The dependency graph of up to ten cached source files of one agent.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::facade {
namespace py = pybind11;

// The self-call pattern of method bodies, `self.<attribute>.<method>(`, compiled once by the
// host's `re` (Unicode \w and \s).
void init_self_call_pattern();

// dependency_graph(agent_id, file_paths, depth): for each requested path (at most ten) its
// imports, importers, outgoing and incoming calls, outside packages, uncalled functions and, when
// depth > 1, the imports of its cached imports. Reads cached data only; answers
// {"status": "ok", "results": {path as given: record}} or the error record for more than ten
// paths (before anything is read). Arguments are checked by the caller; `depth` is an int.
py::dict dependency_graph(py::handle self, py::handle agent_id, py::handle file_paths, py::handle depth);

}  // namespace tollmark::facade

// Context summaries: one cached source file described at three verbosities.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::facade {
namespace py = pybind11;

// summarize_context(agent_id, file_path, verbosity): makes sure the cache holds a current context
// (a miss or a stale context of an existing path is re-indexed through the facade's own
// index_file and looked up again), then answers the "brief" one-line summary, the "detailed"
// chunk list, or, for any other verbosity, the "normal" code flow with its freshness. Failures
// answer {"status": "error", "message": ...}; the collaborators' exceptions pass through. The
// arguments are checked texts.
py::dict summarize_context(py::handle self, py::handle agent_id, py::handle file_path, py::handle verbosity);

}  // namespace tollmark::facade

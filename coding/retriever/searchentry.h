// CtxSeeker.search: takes a file name and route paths out of the query, decides whether the
// request is broad, and hands the cleaned query to the hybrid scoring; answers the search-results
// record {"status", "query", "filter", "results", "count"}.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::seek {
namespace py = pybind11;

py::dict search(py::handle self, py::handle agent_id, py::handle query, py::handle top_k, py::handle hybrid_alpha,
                py::handle file_paths_filter);

}  // namespace tollmark::seek

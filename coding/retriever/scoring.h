// The ranking core: every candidate chunk of one agent scored by a weighted mix of cosine
// similarity to the query vector, a capped sum of keyword signals and a line-number boost; the
// chunks above 0.01 sorted stably by their score rounded to 3 places and cut to top_k.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::seek {
namespace py = pybind11;

// CtxSeeker._hybrid_search_chunks. Reads the agent's file contexts through the object's `store`,
// its vectors through `embedvault` and the query vector through `embedding_client`; writes
// nothing. Answers a new list of hit records that share the chunks' values; chunks read from the
// store's shared list get copies of their lists and dicts instead, so that what the caller
// changes never reaches the store's later reads.
py::list hybrid_search_chunks(py::handle self, py::handle agent_id, py::handle query, py::handle top_k,
                              py::handle alpha, py::handle file_filter, py::handle route_tokens,
                              py::handle is_broad, py::handle file_paths_filter);

}  // namespace tollmark::seek

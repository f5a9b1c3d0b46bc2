// File contexts of one agent: storing a file's chunks, the context look-up with its freshness
// verdict, paging and deleting.
//
// Every operation reads the cached list (shared_agent_data). Storing and the look-up's access
// accounting change one record: they copy that record, write a new list holding the copy and the
// other cached records (save_built_agent_data), and leave the cached list as it was. Arguments
// are checked first (type errors name the argument). Each operation that writes holds an
// AgentFilesHold (persist.h) from its read of the list to its write.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "common/contextpath.h"

namespace tollmark::ctx {
namespace py = pybind11;

// The agent's file contexts and where the record of one path stands in them. Checks agent_id
// and file_path (both text) first.
struct ContextLookup {
    py::object path;      // the normalised file_path
    py::object contexts;  // the agent's list
    Py_ssize_t pos;       // position of the path's record, or -1
};
// `contexts` is the cached list, read-only under the contract of shared_agent_data (persist.h);
// the look-up is answered from the cache entry's path index.
ContextLookup lookup_shared_context(py::handle self, py::handle agent_id, py::handle file_path);

// store_file_chunks: builds the outline with the module's ContextTreeBuilder, feeds its index
// keys to the symbol index, then creates or refreshes the path's record. Answers
// {"file_path": P, "message": "File chunks stored. Count: <n>"}. No rollback: a failure after the
// symbol index was written leaves that write.
py::dict store_file_chunks(py::handle self, py::handle agent_id, py::handle file_path, py::handle chunks,
                           py::handle language, py::handle session_id);

// The look-up record ("cache_miss", or "cache_hit" with "fresh"/"stale"/"missing"/"unknown").
// A hit raises access_count and last_accessed_at and saves; errors of that step are dropped.
py::dict retrieve_file_context(py::handle self, py::handle agent_id, py::handle file_path);

// {"total": n, "items": [{"file_path", "language"}...]} for contexts[offset:offset + limit].
py::dict list_code_mems(py::handle self, py::handle agent_id, py::handle limit, py::handle offset);

// Drops every record of the path; true (and the path leaves the symbol index) when any went.
bool delete_code_mem(py::handle self, py::handle agent_id, py::handle file_path);

}  // namespace tollmark::ctx

// The facade's own operations: construction, the timing table and the reports; indexing, removal
// and listing; codebase search; cache invalidation; incremental re-index. Each takes the facade
// object and its arguments as host objects, checks the arguments with the exact error texts, and
// reaches the collaborators through the facade's attributes at call time. Exceptions of the
// collaborators pass through unless an operation says otherwise. All need the GIL.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::facade {
namespace py = pybind11;

// Builds store, embedvault, builder, retriever and foldermap in that order from the module
// globals, each assigned before the next is made, then the four-entry timing table.
void init_facade(py::handle self, py::handle root_path);

// Adds one duration under `op`; an op that is not in the table is ignored.
void record_perf(py::handle self, py::handle op, py::handle elapsed_ms);

// {"status": "ok", "profile": {op: {"avg_ms", "count"}, ...}} in the table's order.
py::object performance_profile(py::handle self, py::handle agent_id);

// One call of the store's report `method` with the agent id; a dict or None comes back as is.
py::object store_report(py::handle self, const char* method, py::handle agent_id);

// A quarter of the file's size in bytes, truncated; 0 for a missing or unreadable path.
py::object estimate_file_tokens(py::handle self, py::handle file_path);

// Indexing: detect the language, cut the file when no chunks are given, hand the chunks to the
// builder (timed under "indexing") and answer its record.
py::object ingest_file(py::handle self, py::handle agent_id, py::handle file_path, py::handle chunks);
// index_file / reindex_file / create_mem / update_mem: check the arguments, call `target` on the
// object itself and check its answer.
py::object forward_ingest(py::handle self, const char* target, py::handle agent_id,
                          py::handle file_path, py::handle chunks);
py::object remove_index(py::handle self, py::handle agent_id, py::handle file_path);
py::object delete_mem(py::handle self, py::handle agent_id, py::handle file_path);
py::object list_indexed_files(py::handle self, py::handle agent_id, py::handle limit, py::handle offset);
py::object list_mems(py::handle self, py::handle agent_id, py::handle limit, py::handle offset);

// Hybrid search through the retriever, timed under "search", with the optional call chain and
// purpose grouping added to the retriever's own record.
py::object search_codebase(py::handle self, py::handle agent_id, py::handle query, py::handle top_k,
                           py::handle file_paths, py::handle trace_calls, py::handle group_by);
py::object get_mem(py::handle self, py::handle agent_id, py::handle query, py::handle top_k,
                   py::handle file_paths);

// Drops cached contexts and their chunk vectors for one file, the stale files or all files.
py::object invalidate_cache(py::handle self, py::handle agent_id, py::handle file_path, py::handle scope);

// Re-chunks one changed file and hands the new chunks to the builder, deleting the vectors of
// chunks that no longer occur.
py::object delta_update(py::handle self, py::handle agent_id, py::handle file_path);

}  // namespace tollmark::facade

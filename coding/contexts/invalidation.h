// Removing file contexts of one agent: one file by path, every stale file, and every file not
// accessed within a number of days. The first two take the paths out of the symbol index and
// answer the removed chunks' hash_ids for the caller's vector clean-up; vectors are not touched.
// Each holds an AgentFilesHold (persist.h) from its read of the list to its last write.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::ctx {
namespace py = pybind11;

// {"removed": false, "hash_ids": []} or {"removed": true, "hash_ids": [...], "file_path": P}.
py::dict invalidate_with_vectors(py::handle self, py::handle agent_id, py::handle file_path);

// {"invalidated": n, "hash_ids": [...], "files": [...]}. A source whose file vanished or whose
// text hash differs is stale; one that cannot be read (a folder, a FIFO, no permission) is kept.
py::dict invalidate_stale(py::handle self, py::handle agent_id);

// {"status": "ok", "removed_count", "remaining_count", "threshold_days"}: drops the contexts
// whose last_accessed_at is older than now minus the threshold (compared as text).
py::dict cleanup_stale_contexts(py::handle self, py::handle agent_id, py::handle days_threshold);

}  // namespace tollmark::ctx

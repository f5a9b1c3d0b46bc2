// The folder listing and snapshots, passed through to the coding folder view (`foldermap`).
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::facade {
namespace py = pybind11;

// {"status": "ok", "path": path or "/", "items": foldermap.list_dir(agent_id, path), "count": len}.
py::dict list_directory(py::handle self, py::handle agent_id, py::handle path);

// {"status": "ok", "sha", "message"} when foldermap.commit_snapshot answers a true id, else the
// snapshot failure record.
py::dict create_snapshot(py::handle self, py::handle agent_id, py::handle message);

// {"status": "ok", "sha_a", "sha_b", "diff"} unless foldermap.get_diff answers None, which gives
// the comparison failure record.
py::dict compare_snapshots(py::handle self, py::handle agent_id, py::handle sha_a, py::handle sha_b);

}  // namespace tollmark::facade

// The folder view's file operations over the agent-memory store: read, write and delete one entry
// by its virtual path, and count what each leaf folder holds. Store errors pass through unchanged;
// too short a path or a category the view does not handle is answered without a store call.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::folders {
namespace py = pybind11;

// {"content", "metadata", "type"} of the entry named by the third segment, or None.
py::object read_file(py::handle self, py::handle agent_id, py::handle virtual_path);

// One add through the store (a memory under "context", a document under "documents"); answers the
// store's new id (text) or None. A sub-folder or file name that could not be a folder or file
// name (empty, ".", "..", a backslash or NUL inside) answers None before the store is called.
py::object write_file(py::handle self, py::handle agent_id, py::handle virtual_path, py::handle content,
                      py::handle metadata);

// Deletes the entry named by the last segment; answers the store's answer, or False.
py::object delete_file(py::handle self, py::handle agent_id, py::handle virtual_path);

// Ten counts, one per leaf folder, with totals for memories and documents.
py::dict get_stats(py::handle self, py::handle agent_id);

}  // namespace tollmark::folders

// The folder listing: the root's five categories, each category's fixed sub-folders, one file
// node per store entry in a sub-folder, and the agents folder. Every answer comes from the store
// at the time of the call; one listing makes at most one store call.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::folders {
namespace py = pybind11;

// list_dir(agent_id, path): the nodes of one virtual folder. Store errors pass through unchanged.
py::list list_dir(py::handle self, py::handle agent_id, py::handle path);

// The four converters: one file node per entry, in order, under `base_path`. `entries` must be
// exactly a list (the type error names `param`); an entry whose conversion raises an ordinary
// error is left out.
py::list memories_to_nodes(py::handle entries, py::handle base_path);
py::list documents_to_nodes(py::handle entries, py::handle base_path);
py::list checkpoints_to_nodes(py::handle entries, py::handle base_path);
py::list logs_to_nodes(py::handle entries, py::handle base_path);

}  // namespace tollmark::folders

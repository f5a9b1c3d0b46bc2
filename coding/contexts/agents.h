// The agent folders under <root>/agents: listing and deleting one agent's data (its files and
// the chunk vectors that share its folder).
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::ctx {
namespace py = pybind11;

// Names of the folders (following links) in agents_path, in the order the OS lists them; plain
// files are skipped; [] when agents_path does not exist.
py::list list_agents(py::handle self);

// Removes the agent folder with everything in it; true when it existed. The empty id names the
// agents folder itself: only the plain files directly in it (that id's own files) are removed,
// never another agent's folder; true when any file went. Errors pass to the caller.
bool delete_agent_data(py::handle self, py::handle agent_id);

}  // namespace tollmark::ctx

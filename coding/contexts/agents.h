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
// never another agent's folder; true when any file went. The folder is first moved aside to
// <root>/.deleted-agent-<uuid> (the root holds agents_path), then removed together with every
// other folder of that name pattern in the root, which a process ended between the move and the
// removal left behind (remove_moved_agent_copies with report). Errors pass to the caller.
bool delete_agent_data(py::handle self, py::handle agent_id);

// Removes the moved-aside agent folders in the root of `self`: entries named exactly
// .deleted-agent-<uuid4 text>, nothing else. Another process removing the same folder meanwhile
// is no failure. With `report`, the first entry that could not be removed raises the host's
// OSError naming it, after every folder was tried; without it, such a folder stays for a later
// call. An unreadable root holds nothing to remove.
void remove_moved_agent_copies(py::handle self, bool report);

}  // namespace tollmark::ctx

// The agent folders under <root>/agents: listing and deleting one agent's data (its files and
// the chunk vectors that share its folder).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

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
// removal left behind (remove_moved_agent_copies, the moved folder its own). A failure to remove
// the folder this call moved aside raises the host's OSError naming the entry (the agent is gone
// from its path by then); an older folder that cannot be removed (another account's, on a root
// two accounts share) stays for later, without an error. Other errors pass to the caller.
bool delete_agent_data(py::handle self, py::handle agent_id);

// Removes the moved-aside agent folders in the root of `self`: first the one named `own` (when
// given: the folder the caller's deletion moved there), then every other entry named exactly
// .deleted-agent-<uuid4 text>, nothing else. Another process removing the same folder meanwhile
// is no failure. When `own` cannot be removed, the host's OSError naming the entry that could not
// be is raised after every folder was tried; any other folder that cannot be removed stays for a
// later call, unreported. An unreadable root lists no other folder.
void remove_moved_agent_copies(py::handle self, const std::string& own = {});

}  // namespace tollmark::ctx

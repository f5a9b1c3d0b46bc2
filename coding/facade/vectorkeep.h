// Chunk vectors are kept per agent and keyed by content, so one vector can serve identical chunks
// of several cached files. Before the vectors of dropped chunks are deleted, the keys that the
// agent's remaining file contexts still use are taken out of the list.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::facade {
namespace py = pybind11;

// The keys of `keys` (in order, repeats kept) that no chunk of `contexts` uses as its vector key,
// skipping the context at position `skip` (-1 for none).
py::list keys_not_in_use(py::handle keys, py::handle contexts, Py_ssize_t skip = -1);

// Deletes through the facade's vault the vectors of `keys` that the agent's stored contexts no
// longer use; no call when none is left. `contexts` are the agent's contexts after the removal.
void delete_unused_vectors(py::handle self, py::handle agent_id, py::handle keys, py::handle contexts,
                           Py_ssize_t skip = -1);

}  // namespace tollmark::facade

// CtxVault: one embedding vector per code chunk and agent, kept in the agent's vectors.json under
// the coding root and cached per agent folder.
//
// The instance dictionary holds what callers read and replace (root_path, embedding_client,
// _lock, _vector_cache); the C++ core holds the per-folder cached maps with the identity of the
// file each was read from or written as (common/vectorfile.h). A cached map is handed out as the
// very object, and checked against its file before every use: a file that changed is read again,
// a file that vanished empties the cache entry.
//
// Failures: a damaged file (text read whole that is not UTF-8 or not JSON, a top-level value that
// is neither a map nor null, or a member whose value is not a list) reads as an empty map (logged,
// nothing cached) and is kept under a new name before the next write replaces it. A file that
// cannot be read or decoded now for a reason that says nothing about its content (no access, an
// I/O error, memory short) is no damaged file: its load is logged and answers an empty map the
// same way, but the file is never kept aside nor written over on its account: a save that cannot
// read it, and a change (add) whose load could not, fail as a failed write does. A failed write
// is logged, leaves the file as it was and leaves the cached map as the file holds it, and the
// changing operation answers None / False / 0.
//
// Thread-safety: every function needs the GIL. Each change of an agent's file (add, delete,
// clear, save) is one atomic read-modify-write: from the freshness check of the map it changes to
// the write it holds the vault's `_lock` (the host's RLock) and then the advisory lock on the
// agent's folder (common/vectorfile.h, VectorFileHold), so other threads and other processes that
// change the file wait, and no acknowledged change is written over. The embedding request of an
// add is made before either is taken. A change reads and writes the file at one path (the root
// as the call found it), and when code that its own steps let run (a finalizer) wrote or removed
// the file meanwhile, it makes its change anew on the map as the file holds it now, so no change
// that code was told succeeded is written over. Plain loads take neither.
#pragma once

#include <pybind11/pybind11.h>

#include "common/vectorfile.h"

namespace tollmark::vault {
namespace py = pybind11;

struct __attribute__((visibility("hidden"))) VaultCore {
    VectorFiles files;
};

// Remembers the module whose globals (logger, get_embedding_client) the vault reads at call time.
void set_module(py::handle module);

void init_vault(py::handle self, py::handle root_path, py::handle embedding_client);

py::object to_list(py::handle vector);

py::dict load_vectors(py::handle self, py::handle agent_id);
// True when the file now holds `vectors`; false after a logged failure to write it.
bool save_vectors(py::handle self, py::handle agent_id, py::handle vectors);

py::object add_vector(py::handle self, py::handle agent_id, py::handle hash_id, py::handle text);
void add_vector_raw(py::handle self, py::handle agent_id, py::handle hash_id, py::handle vector);
py::object get_vector(py::handle self, py::handle agent_id, py::handle hash_id);
py::dict get_vectors_batch(py::handle self, py::handle agent_id, py::handle hash_ids);
// Stores every member of `vectors` (key -> list, stored as given) in the agent's map with one
// write, as one add per member would, reading the map under the hold: the map saved is a new
// map. True when the file now holds it; false after the logged failure to write. OSError when
// the agent's folder cannot be made.
bool add_vectors(py::handle self, py::handle agent_id, py::handle vectors);
// Takes `hash_id` (each of `hash_ids`) out of the agent's map with one write of a copy of the map
// without it: the cached map is not changed, and is replaced by that copy once the file holds it.
// The answer is taken from the map that write was made from, read under the hold (read again
// when code that the write's own steps let run changed the file first): True (how many of the
// ids it held, an id given twice counted once) once the file lacks them; False (0) when it held
// none of them (code run meanwhile that took them out was answered so itself), or after the
// logged failure to write, the file changing again and again under it (EAGAIN) included, which
// leaves them in the file.
bool delete_vector(py::handle self, py::handle agent_id, py::handle hash_id);
py::int_ delete_vectors(py::handle self, py::handle agent_id, py::handle hash_ids);
void clear_vectors(py::handle self, py::handle agent_id);
py::dict get_stats(py::handle self, py::handle agent_id);

}  // namespace tollmark::vault

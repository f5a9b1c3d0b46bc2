// LocalEmbedVault storage: one embedding vector per memory entry and agent, in the agent's
// vectors.json under the memory vector root, cached per agent folder as vector objects.
//
// The instance dictionary holds root_path, auto_embed, _lock, _vector_cache and embedding_client
// (read at call time). The C++ core keeps, per folder, the cached map entry id -> vector (the
// value _vector_cache shows for every agent id of that folder) and beside it the list handed out
// for each vector, with the identity of the file both came from (common/vectorfile.h). A cached
// folder is checked against its file before use and read again when the file changed.
//
// Failures: a damaged file (text read whole that is not UTF-8 or not JSON, not an object, or a
// member create_vector refuses) reads as empty (diagnostic, nothing cached) and is kept under a
// new name before the next write replaces it. A file that cannot be read, decoded or turned into
// vectors now for a reason that says nothing about its content (no access, an I/O error, memory
// short) is no damaged file: its load gives the same diagnostic and empty answer, but the file is
// never kept aside nor written over on its account: a save that cannot read it, and a change
// (add, batch add) whose load could not, fail as a failed write does. A failed write is reported,
// leaves file and cache as they were, and the changing operation answers None / False / 0.
//
// Thread-safety: every function needs the GIL. Each change of an agent's file (add, batch add,
// delete, clear, save) is one atomic read-modify-write: from the freshness check of the map it
// changes to the write and the cache update it holds `_lock` (the host's RLock) and then the
// advisory lock on the agent's folder (common/vectorfile.h, VectorFileHold), so other threads and
// processes that change the file wait and no acknowledged change is written over. Embedding
// requests are made before either is taken. A change reads and writes the file at one path (the
// root as the call found it), and when code that its own steps let run (a finalizer) wrote or
// removed the file meanwhile, it reads the map again and makes its change anew, so no change that
// code was told succeeded is written over. The maps in the cache are replaced whole, never
// changed.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "common/vectorfile.h"

namespace tollmark::embedvault {
namespace py = pybind11;

struct __attribute__((visibility("hidden"))) VaultCore {
    VectorFiles files;
};

// The module whose globals (create_vector, get_embedding_client, STOPWORDS, ...) are read at call
// time, and one of them.
void set_module(py::handle module);
py::object module_global(const char* name);
void set_module_global(const char* name, py::handle value);

void init_vault(py::handle self, py::handle root_path, py::handle embedding_client, py::handle auto_embed);

py::object to_list(py::handle vector);

py::dict load_vectors(py::handle self, py::handle agent_id);
// True when the file now holds `vectors`; false after the save diagnostic. `owned` is a list the
// vault itself made for this save (it may become the cached list of its vector), or null.
bool save_vectors(py::handle self, py::handle agent_id, py::handle vectors, py::handle owned = py::handle());

py::object add_vector(py::handle self, py::handle agent_id, py::handle entry_id, py::handle text);
py::int_ add_vectors_batch(py::handle self, py::handle agent_id, py::handle entries);
py::object get_vector(py::handle self, py::handle agent_id, py::handle entry_id);
// Takes `entry_id` out of the agent's map with one write of a new map (the cached maps stay as
// the file holds them until the write replaces them). The answer is taken from the map that write
// was made from, read under the hold (read again when code that the write's own steps let run
// changed the file first): True once the file lacks the id; False when that map did not hold it
// (code run meanwhile that took it out was answered so itself), or after the save diagnostic, the
// file changing again and again under it (EAGAIN) included, which leaves it in the file.
bool delete_vector(py::handle self, py::handle agent_id, py::handle entry_id);
py::dict get_stats(py::handle self, py::handle agent_id);
void clear_vectors(py::handle self, py::handle agent_id);

// The folder's cached maps (entry id -> vector, entry id -> the list handed out for it) as the last
// load_vectors for the agent left them; nulls when it is not cached.
void cached_maps(py::handle self, py::handle agent_id, py::object& vectors, py::object& lists);

// The memory's text: its "lossless_restatement" when truthy, else its "content" (default "").
py::object memory_text(py::handle memory);

}  // namespace tollmark::embedvault

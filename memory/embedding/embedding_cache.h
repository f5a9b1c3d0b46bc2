// The client's on-disk embedding cache: key rule and the file embedding_cache.json.
//
// The file holds one JSON object on one line (", " and ": ", non-ASCII escaped, no line end):
// cache key -> list of the vector's components, in the order of the map `_cache`. Every rewrite
// goes to a temporary file renamed over the old one, so a reader never sees half a file. All
// functions need the GIL; file I/O runs with it released.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tollmark::embedding {
namespace py = pybind11;

// First 16 lower-case hex digits of SHA-256 of the text's UTF-8 (strict: a lone surrogate raises
// the host's UnicodeEncodeError). `text` must be a str (TypeError naming "text").
std::string cache_key(py::handle text);

// Constructor only: replaces `_cache` by the file's entries when `_cache_path` holds the file and
// prints "[Embedding] Loaded N cached embeddings"; a missing file is silent; a damaged one prints
// "[Embedding] Failed to load cache: <error>" and leaves `_cache` as it was, and so does a file
// that is no regular file (a FIFO, a device), which is never opened in a way that waits or read
// without end. Raises nothing.
void load_cache(py::handle self);

// Writes `_cache` to the file (caller holds `lock`); no cache folder: nothing. Creates the folder
// with its parents. A failure prints "[Embedding] Failed to save cache: <error>" and raises
// nothing; the previous file is then left whole.
void save_cache_locked(py::handle self);

// The entries of a cache map as a new exact dict, in its order: a copy of an exact dict (no code of
// the caller's runs), or what the items() of another mapping (the caller's) answers.
py::dict cache_entries(py::handle cache);

// save_cache_locked with `entries` (cache_entries of the cache, taken by the caller) in place of
// `_cache`; null entries: `_cache` read now.
void save_entries_locked(py::handle self, py::object entries);

// save_cache_locked under `lock`. A mapping of the caller's in place of `_cache` is read before the
// lock is taken: its methods are the caller's code, which never runs inside our holds.
void save_cache(py::handle self);

// Under `lock`: empties `_cache` (same map object) and deletes the file when there is one; a
// failed deletion raises the host's OSError. A mapping of the caller's in place of `_cache` is
// emptied (its clear()) before the lock is taken.
void clear_cache(py::handle self);

}  // namespace tollmark::embedding

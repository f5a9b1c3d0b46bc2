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

// save_cache_locked under `lock`.
void save_cache(py::handle self);

// Under `lock`: empties `_cache` (same map object) and deletes the file when there is one; a
// failed deletion raises the host's OSError.
void clear_cache(py::handle self);

}  // namespace tollmark::embedding

// The chunk registry (chunks.json): one record per chunk hash_id, shared by every agent of the
// root, entries only ever added.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::ctx {
namespace py = pybind11;

// Enters chunk_data (without its "vector") under its hash_id unless one is there already; a
// falsy hash_id is ignored. Holds the store lock and the root folder's advisory lock across the
// load, the test and the save, so that concurrent inserts from any thread or process all stay.
void cache_chunk(py::handle self, py::handle chunk_data);

// The registry's entry under hash_id (read from the file on every call), or None.
py::object get_cached_chunk(py::handle self, py::handle hash_id);

}  // namespace tollmark::ctx

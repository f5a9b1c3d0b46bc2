// The native part of a CodingContextStore instance. The store's members live in its instance
// dictionary (persist.h); this holds only what Python never sees: the parse cache of agent files.
#pragma once

#include <pybind11/pybind11.h>

#include "coding/contexts/filecache.h"

namespace tollmark::ctx {
namespace py = pybind11;

struct StoreCore {
    ParsedFileCache agent_files;
};

// The parse cache of `self`, or null while the instance is still being constructed.
ParsedFileCache* agent_file_cache(py::handle self);

}  // namespace tollmark::ctx

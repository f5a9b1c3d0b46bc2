// The native part of a CodingContextStore instance. The store's members live in its instance
// dictionary (persist.h); this holds only what Python never sees: the parse cache of agent files,
// the symbol index file this object last read or wrote, and the agent folder whose advisory lock
// the holder of the store's lock has taken. All of it is used under the store's lock (_lock).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "coding/contexts/filecache.h"
#include "coding/contexts/filemark.h"

namespace tollmark::ctx {
namespace py = pybind11;

struct StoreCore {
    ParsedFileCache agent_files;
    FileMark index_file;
    std::string locked_agent_folder;  // empty when none
};

// The native part of `self`, or null while the instance is still being constructed.
StoreCore* store_core(py::handle self);
// The parse cache of `self`, or null while the instance is still being constructed.
ParsedFileCache* agent_file_cache(py::handle self);

}  // namespace tollmark::ctx

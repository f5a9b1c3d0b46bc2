// Module globals of ctxcache that operations read when they run, so that a host or a test that
// replaces one (ContextTreeBuilder, STALE_DAYS_THRESHOLD) is honoured.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::ctx {
namespace py = pybind11;

// Remembers the module whose globals module_global reads (the first load of this library).
void set_module_globals(py::handle module);
// The module's current global `name`; NameError when it has none.
py::object module_global(const char* name);

}  // namespace tollmark::ctx

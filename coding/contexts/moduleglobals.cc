/*
 * Keeps one file-local ModuleGlobals; set_module_globals binds a module to it, and module_global
 * reads that module's globals by name through it.
 */
#include "coding/contexts/moduleglobals.h"

#include "common/moduleglobals.h"

namespace tollmark::ctx {

namespace {
// Shared by both functions below, so a lookup sees whichever module was bound last.
ModuleGlobals globals;
}

void set_module_globals(py::handle module) { globals.bind(module); }

py::object module_global(const char* name) { return globals.get(name); }

}  // namespace tollmark::ctx

// Names the facade looks up when an operation runs, so that a host or a test that replaces one is
// honoured: the collaborator classes held as module globals, and the chunker module of the
// facade's own package, imported afresh at each use.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::facade {
namespace py = pybind11;

// Remembers the module whose globals are read (the first load of this library).
void set_module(py::handle module);

// The module's current global `name`; NameError when it has none.
py::object module_global(const char* name);

// `from .chunking_engine import <name>`, relative to the facade's own package: the import error
// of a missing module, or ImportError "cannot import name ..." for a missing name.
py::object chunking_name(const char* name);

}  // namespace tollmark::facade

// Host modules that a module's operations use, imported once when the module itself is imported.
//
// An import made when an operation runs goes wrong at the edges of a process's life: made on a
// worker thread, it holds the host's import lock (and whatever the imported module sets up) for a
// while, and a fork() at that moment leaves them held in the child for ever; made while the
// interpreter tears down, it fails ("sys.meta_path is None"). So each module names the host modules
// its operations need when it loads (import_host_modules), and its operations reach them through
// host_module(), which then answers from a table without importing anything.
//
// A function of this library that reaches a host module when it runs says so in its contract (the
// JSON codec needs json, for one); a module that calls it names that module at load too.
//
// The table belongs to the shared object that links this library (one per extension module) and
// holds its modules for the life of the process. Use with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace tollmark {
namespace py = pybind11;

// Imports each named module (dotted names too) and keeps it, under the name given: a string that
// lives as long as the process (a literal). Raises the import's own error.
void import_host_modules(std::initializer_list<const char*> names);

// The module `name` imported at load. A name no load asked for is imported now (and kept), as the
// plain import would: a slip that costs only the hazards above, never a failure of its own.
py::module_ host_module(const char* name);

// host_module(module).<name>, looked up now (a host or a test that replaces it is honoured).
py::object host_attr(const char* module, const char* name);

}  // namespace tollmark

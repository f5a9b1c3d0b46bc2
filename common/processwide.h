// State that every module of the process shares although each links its own copy of the shared
// layer: the first module to ask makes it, and publishes it in the interpreter's dict as a capsule
// under a name that carries a version (its layout is the one of this build); later modules find it
// there. The modules load in the main interpreter only (common/module.h).
#pragma once

namespace tollmark {

// The object published under `name`; made with make() and published when there is none. Needs the
// GIL; raises py::error_already_set when the interpreter's dict cannot be read or written, and
// whatever make() throws (nothing is published then).
void* process_wide(const char* name, void* (*make)());

}  // namespace tollmark

// Host locks that a forked child must find free, and the host's after-fork hook in the child.
//
// In a child made by fork() only the forking thread lives on, so a host lock (threading.Lock or
// RLock) that another thread of the parent held at the fork would never be let go. The objects a
// lock guards are whole in the child (the fork copied them while the forking thread held the GIL),
// so the child may simply start with the lock free.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark {
namespace py = pybind11;

// Sets `lock` back to free in a forked child through the host lock's own reset; anything that is
// not a host lock (a substitute a host installed, with no _at_fork_reinit) is left alone. Never
// raises: a reset or a look-up of it that fails otherwise is reported as unraisable.
void reset_lock_in_child(py::handle lock);

// Has `fn` (a callable taking no arguments) run in every child that the host's os.fork() makes
// (multiprocessing's fork start method included), with the GIL held. An error it raises is
// reported as unraisable; the child goes on. It imports os: call it while the module loads.
void run_in_forked_child(py::object fn);

}  // namespace tollmark

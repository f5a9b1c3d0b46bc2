// The fence between the TLS contexts this module makes and fork().
//
// A thread's first TLS context (the host's ssl.create_default_context()) seeds that thread's
// random generator from the TLS library's primary one, under the library's write lock. A fork()
// at that moment leaves the lock held in the child for ever: the child's next context, or its next
// random bytes, waits on it. The lock is the library's, but it is our making of a context that puts
// a thread inside it, so every context this module makes is made inside the fence:
//   - a fork through the host's os.fork() (its fork hooks) first waits, with the GIL released,
//     until no other thread is inside a making, and holds new makings back until it is over;
//   - a making waits, with the GIL released, while a fork of another thread is under way;
//   - the child starts with the fence open and nothing of it held; the forking thread's own
//     makings are still counted there (it goes on with them).
// A thread never waits for itself: a fork from inside a making (a finalizer or a signal handler
// that runs os.fork() on the making thread) passes, a making that a fork hook of the host starts
// on the forking thread passes, and so does a making nested in another of the same thread. Threads
// forking at the same time do not wait for one another's makings. Nothing waits holding the GIL,
// and the fence's own mutex is taken with the GIL held only when it is free at once; it is never
// held while the GIL is asked for.
//
// Outside the fence: a fork while the interpreter is finishing waits for no one (a making thread
// that asks for the GIL then is parked for good, common/nogil.h, and would never come out); a fork
// that bypasses the host's os.fork() (C code calling fork() itself); and TLS work that is not
// ours (another library's first context on a thread).
//
// Cost: a fork while nothing is being made takes the mutex at once and counts itself in and out;
// a making takes it twice.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::embedding {
namespace py = pybind11;

// Registers the fence's fork hooks with the host, once per process (a second load of the module,
// under another name, does nothing more). Imports os and logging. Call while the module loads,
// with the GIL held; raises the host's error when an import or the registration fails.
void install_tls_fence();

// Calls make() (a callable taking no arguments: the host's ssl.create_default_context) inside the
// fence and answers its result; an error it raises propagates. The thread leaves the fence either
// way. Waits first, without the GIL, while another thread's fork is under way. GIL held.
py::object make_inside_tls_fence(py::handle make);

}  // namespace tollmark::embedding

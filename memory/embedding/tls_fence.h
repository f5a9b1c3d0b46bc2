// The fence between the TLS contexts this module makes and fork().
//
// Making a TLS context (the host's ssl.create_default_context()) runs the TLS library with the GIL
// let go, and the library takes process-wide locks of its own there (the one that guards every
// new object's extra data among them, taken for the context, its certificate store and each
// certificate read). A fork() at that moment leaves such a lock held in the child for ever: the
// child's next context, or its next certificate, waits on it. The lock is the library's, but it is
// our making of a context that puts a thread inside it, so every context this module makes is
// made inside the fence, which holds a fork back while a making thread is running in the library:
//
//   - The wait is in a fork handler of the C library's (pthread_atfork), which runs inside fork()
//     after every fork hook of the host's, with the forking thread still holding the GIL. A making
//     thread can only be inside the library then while it runs without the GIL: the part it is in
//     ends without anything the forking thread holds, and no thread can start a making or go back
//     into the library until the fork is over, as both need the GIL.
//   - The fork waits only while another making thread is running on a processor (the kernel's
//     state of that thread, read from /proc). A thread that waits for anything (the GIL, a lock
//     that the forking thread or one of the host's fork hooks holds, input or output) is not at
//     work inside the library's locks, and is never waited for: whatever a finalizer or a profile
//     function of the caller's does inside a making, it cannot deadlock the fork. A thread is taken
//     as stopped once it is seen waiting twice in a row, 50 microseconds apart.
//   - Makings are never held back: a thread that holds a lock a fork hook takes and makes a context
//     meanwhile goes on.
//   - The wait is bounded (kForkWaitLimit): a making thread that stays at work without the GIL for
//     that long (its caller's code running without the GIL inside a finalizer, say) is no longer
//     waited for, and the child then runs the library's own risk, as it does for TLS work that is
//     not ours.
//   - The forking thread's own makings are never waited for (a fork from a finalizer or a signal
//     handler inside a making); a child starts with none but those of its one thread.
//
// Outside the fence: TLS work that is not ours (another library's contexts and connections), and a
// fork() by a thread of a C library that does not hold the GIL while a making thread runs Python
// code (it is waited for only up to the bound).
//
// Cost: a making claims one slot of a fixed table and frees it (two atomic operations); a fork
// while no other thread is inside a making reads the table once.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::embedding {
namespace py = pybind11;

// Registers the fence's fork handlers with the C library, once per process (a second load of the
// module, under another name, does nothing more). Call while the module loads; raises the host's
// OSError when the registration fails.
void install_tls_fence();

// Calls make() (a callable taking no arguments: the host's ssl.create_default_context) inside the
// fence and answers its result; an error it raises propagates. The thread leaves the fence either
// way. Never waits. GIL held.
py::object make_inside_tls_fence(py::handle make);

}  // namespace tollmark::embedding

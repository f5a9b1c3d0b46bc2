// Letting go of the GIL and taking it back, in threads the interpreter may end meanwhile.
//
// Once the interpreter is finishing (another thread runs Py_FinalizeEx past its exit hooks),
// CPython 3.11 to 3.13 end every other thread as it takes the GIL back: the GIL is dropped again
// and pthread_exit() unwinds the thread's stack (abi::__forced_unwind). Unwinding our frames then
// would run destructors without the GIL (freeing host objects under the finishing thread's feet),
// and a frame that may not throw (any destructor) ends the process with std::terminate. That may
// happen wherever such a thread waits for the GIL: in our own waits without it, in a host lock's
// acquire(), and in any host code we call (a callable, a pathlib method) that lets it go.
//
// So a thread that comes through here is watched: the first time, a handler is put on its
// thread-end chain that runs when the unwinding starts, before any frame is left, and parks the
// thread for good when the interpreter is finishing (any other end of a thread goes on as it
// would). The process then ends as its finishing thread says. A parked thread holds no GIL and
// runs nothing more; whatever else it held (a folder lock, a temporary file not yet renamed into
// place) stays as it was until the process ends, so a write cut off this way leaves its target as
// it was. Should the unwinding still reach one of the calls below, it is caught in the frame that
// made the call and the thread is parked there.
//
// The finishing thread itself is never ended by the host. Watching a thread costs one
// thread-local flag read per call; the calls themselves are the host's.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <utility>

#include "common/gcpause.h"

namespace tollmark {

// Blocks the calling thread until the process ends; never returns. Asynchronous signals are
// blocked in it first, so that they reach the threads still running. Needs nothing held.
[[noreturn]] void park_thread() noexcept;

// Watches the calling thread (see above), once per thread; any thread, GIL held or not.
void watch_thread_end() noexcept;

// PyEval_RestoreThread(saved): takes the GIL back for the thread state that PyEval_SaveThread()
// answered. When the interpreter ends this thread instead, parks it and never returns.
void take_gil_back(PyThreadState* saved) noexcept;

// Calls f() on a watched thread (above); when the interpreter ends the thread during the call,
// parks it there. What or_park and take_gil_back share.
template <class F>
decltype(auto) parked_if_ended(F&& f) {
    watch_thread_end();
    try {
        return std::forward<F>(f)();
    } catch (abi::__forced_unwind&) {
        park_thread();  // never leaves this handler, so the unwinding needs no rethrow
    }
}

// Calls f(), a call into the host that may let go of the GIL and take it back before it returns
// (a host lock's acquire(), a host callable, a thread state being attached), and answers what f
// answers. When the interpreter ends this thread during the call, parks it there. Call the host's
// C API directly in f, with no C++ temporaries whose destructors an unwinding would run. Letting go
// of the GIL, f finds the collector's switch as the caller left it (common/gcpause.h).
template <class F>
decltype(auto) or_park(F&& f) {
    PauseLift lift("a host call that may let go of the GIL");
    return parked_if_ended(std::forward<F>(f));
}

// A scope without the GIL: lets go of it on construction (GIL held) and takes it back on
// destruction through take_gil_back(). Meanwhile the collector's switch is as the caller left it
// (common/gcpause.h). Not movable; one per scope.
class NoGil {
public:
    NoGil() : lift_("a scope without the GIL"), saved_(PyEval_SaveThread()) {}
    ~NoGil() { take_gil_back(saved_); }
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;

private:
    PauseLift lift_;  // ended after the GIL is back
    PyThreadState* saved_;
};

}  // namespace tollmark

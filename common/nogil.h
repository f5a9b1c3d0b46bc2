// Letting go of the GIL and taking it back, in threads the interpreter may end meanwhile.
//
// Once the interpreter is finishing (another thread runs Py_FinalizeEx past its exit hooks),
// CPython 3.11 to 3.13 end every other thread as it takes the GIL back: the GIL is dropped again
// and pthread_exit() unwinds the thread's stack (abi::__forced_unwind). Unwinding our frames then
// would run destructors without the GIL, and a frame that may not throw (any destructor) ends the
// process with std::terminate. So each place of ours that takes the GIL back, or calls into the
// host where the host may let it go and take it back, catches that unwinding in the frame that
// made the call, before any frame of ours is left, and parks the thread there for good. The
// process then ends as its finishing thread says. A parked thread holds no GIL and runs nothing
// more; whatever else it held (a folder lock, a temporary file not yet renamed into place) stays
// as it was until the process ends, so a write cut off this way leaves its target as it was.
//
// The finishing thread itself is never ended by the host, so for it (and for every call made
// while the interpreter is not finishing) these are the plain host calls: the cost on the way
// through is that of the call alone.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <utility>

namespace tollmark {

// Blocks the calling thread until the process ends; never returns. Asynchronous signals are
// blocked in it first, so that they reach the threads still running. Needs nothing held.
[[noreturn]] void park_thread() noexcept;

// PyEval_RestoreThread(saved): takes the GIL back for the thread state that PyEval_SaveThread()
// answered. When the interpreter ends this thread instead, parks it and never returns.
void take_gil_back(PyThreadState* saved) noexcept;

// Calls f(), a call into the host that may let go of the GIL and take it back before it returns
// (a host lock's acquire(), a host callable, a thread state being attached), and answers what f
// answers. When the interpreter ends this thread during the call, parks it right there: f must
// hold nothing that needs undoing between the host's frames and this one (call the host's C API
// directly, with no C++ temporaries whose destructors would run).
template <class F>
decltype(auto) or_park(F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (abi::__forced_unwind&) {
        park_thread();  // never leaves this handler, so the unwinding needs no rethrow
    }
}

// A scope without the GIL: lets go of it on construction (GIL held) and takes it back on
// destruction through take_gil_back(). Not movable; one per scope.
class NoGil {
public:
    NoGil() : saved_(PyEval_SaveThread()) {}
    ~NoGil() { take_gil_back(saved_); }
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;

private:
    PyThreadState* saved_;
};

}  // namespace tollmark

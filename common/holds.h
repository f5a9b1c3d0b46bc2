// The rule that keeps the caller's code out of our holds.
//
// While a thread holds a lock of the package's own (a vault's lock, a folder lock, an embedding
// client's lock, a module's creation lock) it calls no code of the caller's: a stream's write(), a
// logging handler, an object's __str__. Such code may take locks of its own (logging's handler
// lock), or call back into the package, and then waits for a lock its own thread or another one
// holds; or it re-enters the hold and changes a file between our write of it and the cache update
// that goes with it. Diagnostic lines and log records made inside a hold therefore wait: they are
// kept, in the order they were made, and run once the thread holds nothing of ours any more, at
// the end of the operation that made them (settle() below), before it returns.
//
// A hold is marked by an InsideHold for its life: every lock class of the shared layer and the
// modules (HostLockHold, FolderLock, the embedding client's lock guard) keeps one. The mark and the
// waiting calls belong to the thread, and are shared by every module of the process (each links
// its own copy of this code; attach_holds() points them at one place), so a hold taken in one
// module makes the lines of another wait.
#pragma once

#include <Python.h>

#include <cstddef>
#include <functional>
#include <type_traits>

namespace tollmark {

// Marks the calling thread as inside a hold of ours while the object lives (holds nest). Needs no
// GIL and calls nothing.
class InsideHold {
public:
    InsideHold() noexcept;
    ~InsideHold();
    InsideHold(const InsideHold&) = delete;
    InsideHold& operator=(const InsideHold&) = delete;
};

// True while the calling thread is inside a hold of ours.
bool inside_hold() noexcept;

// Runs `call` now when the calling thread is inside no hold (after what still waits, so the order
// is kept); else keeps it to run when the thread's holds are released and the operation settles.
// `call` is run with the GIL held; an error it raises reaches whoever runs it (settle() holds it
// until every other waiting call has run). Needs the GIL.
void run_outside_holds(std::function<void()> call);

// Runs the calls that wait, in order, when the calling thread is inside no hold (inside one it does
// nothing: the outermost settle() runs them). Each runs once; when one raises, the rest still run,
// and the first error is raised afterwards (py::error_already_set). Needs the GIL.
void run_waiting_calls();

// The same, for a path that is already failing: every error a call raises is dropped.
void run_waiting_calls_quietly() noexcept;

// Runs body() and then the calls it made wait, before its answer is handed back. When the body
// raises, the calls still run (their errors dropped) and the body's error propagates; when the body
// answers and a waiting call raises (KeyboardInterrupt from a stream, say), that error propagates
// once the work is whole.
template <class Body>
auto settle(Body&& body) -> decltype(body()) {
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            run_waiting_calls();
        } else {
            decltype(body()) answer = body();
            run_waiting_calls();
            return answer;
        }
    } catch (...) {
        run_waiting_calls_quietly();
        throw;
    }
}

// What a bound call answers, once the calls it made wait have run: `answer` (a new reference, or
// null with the host's error set when the call failed). When the call failed, the waiting calls
// still run and their errors are dropped; when it answered and a waiting call raises, that error is
// the answer (null) and `answer` is released. Inside a hold it answers `answer` untouched. Every
// function a module binds settles through this (common/settlecalls.h). Needs the GIL.
PyObject* settle_answer(PyObject* answer) noexcept;

// How many calls wait in every thread of the process, those left in threads that ended included:
// zero whenever no operation of ours is under way. A child made by fork() counts its own calls only:
// those of the forking thread, the one thread that lives on there (the other threads' calls are gone
// with them). For the tests. Needs the GIL.
std::size_t calls_waiting_anywhere();

// Points this module's copy at the process-wide place of the marks and waiting calls, making it
// when this is the first module to ask; the module that makes it has every child forked from then on
// (through the host's os.fork(), common/forkreset.h) start with its own count. Called once per module
// load, with the GIL held.
void attach_holds();

}  // namespace tollmark

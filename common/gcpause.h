// Holds the host's cyclic garbage collector off, only where no other thread can see it.
//
// Building a large tree of new containers (a decoded document, a copy of our own records): a
// collection pass in the middle of that work walks every one of them and finds nothing. Pausing
// changes no result: collection resumes, with whatever it would have found, when the pause ends.
//
// The collector's switch (gc.isenabled()) belongs to the whole interpreter, not to the thread.
// Another thread runs, and can read or flip the switch, whenever this thread lets go of the GIL or
// runs Python code (the interpreter may switch threads between any two bytecodes, and a caller's
// __hash__, a stream, a finalizer is Python code). So a pause covers only work that holds the GIL
// throughout and calls nothing that may run Python code: no host callable, no attribute look-up on
// a caller's object, no hashing or comparing of a caller's values, no dropping of the last
// reference to one. A thread that turned the collector off itself keeps it off: a pause that found
// it off leaves it alone.
//
// The scopes that let the GIL go (NoGil, or_park in common/nogil.h) know of the pause: each puts
// the switch back as the pause found it before it lets the GIL go, and holds the collector off
// again once it has it back. A GcPause must never need that: in a test build (TOLLMARK_TESTING)
// letting the GIL go inside one ends the process with a message naming the fault. A GcPauseUnderGil
// allows it: it holds the collector off in the stretches between while this thread holds the GIL,
// for a hold of ours in which no finalizer of the caller's may run although file I/O lets the GIL
// go (common/nogil.h lifts it around each).
//
// Pauses nest (the outermost one holds the switch). Make and end one with the GIL held, on one
// thread. Python code run inside any pause is caught in test builds by the suite's guard, which
// counts the pauses holding the switch off (pauses_holding_collector_off()).
#pragma once

#include <Python.h>

namespace tollmark {

namespace gcpause_detail {

// This thread's pauses (each module keeps its own; no pause spans a call into another module,
// which only Python code could make).
struct ThreadPauses {
    int depth = 0;             // pauses open
    int building = 0;          // of which GcPause (the GIL must not be let go)
    bool holding_off = false;  // the switch is off because of them
};

ThreadPauses& thread_pauses() noexcept;
// Turns the switch off when it is on, noting that this thread's pauses hold it.
void hold_off(ThreadPauses& t) noexcept;
// Turns the switch back on when this thread's pauses hold it off.
void let_on(ThreadPauses& t) noexcept;

}  // namespace gcpause_detail

// A pause over building work (see above): the GIL held throughout, no Python code.
class GcPause {
public:
    GcPause() noexcept : GcPause(true) {}
    ~GcPause() {
        auto& t = gcpause_detail::thread_pauses();
        if (building_) --t.building;
        if (--t.depth == 0) gcpause_detail::let_on(t);
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

protected:
    explicit GcPause(bool building) noexcept : building_(building) {
        auto& t = gcpause_detail::thread_pauses();
        if (t.depth++ == 0) gcpause_detail::hold_off(t);
        if (building_) ++t.building;
    }

private:
    bool building_;
};

// A pause that NoGil scopes inside it lift (see above); still no Python code inside.
class GcPauseUnderGil : public GcPause {
public:
    GcPauseUnderGil() noexcept : GcPause(false) {}
};

// Made just before this thread lets go of the GIL, ended once it has it back: the switch is as the
// caller left it meanwhile. Used by common/nogil.h; a GcPause open on this thread is a fault (in a
// test build the process ends, naming `where`).
class PauseLift {
public:
    explicit PauseLift(const char* where) noexcept {
        auto& t = gcpause_detail::thread_pauses();
        if (t.depth == 0) return;
        if (t.building > 0) gil_let_go_in_pause(where);
        lifted_ = t.holding_off;
        if (lifted_) gcpause_detail::let_on(t);
    }
    ~PauseLift() {
        if (lifted_) gcpause_detail::hold_off(gcpause_detail::thread_pauses());
    }
    PauseLift(const PauseLift&) = delete;
    PauseLift& operator=(const PauseLift&) = delete;

private:
    // In a test build: writes what happened to the standard error descriptor and aborts.
    static void gil_let_go_in_pause(const char* where) noexcept;
    bool lifted_ = false;
};

// How many pauses of the package hold the collector off right now, in every thread and module of
// the process (the suite's guard reads it). Needs the GIL.
int pauses_holding_collector_off() noexcept;

// Points this module's count at the process-wide one, making it when this is the first module to
// ask. Called once per module load, with the GIL held.
void attach_gc_pauses();

}  // namespace tollmark

// Holds the host's cyclic garbage collector off for a scope.
//
// Building a large tree of new containers (a decoded document, report records) that hold no
// cycles: a collection pass in the middle of that work walks every one of them and finds nothing.
// Pausing changes no result: collection resumes, with whatever it would have found, when the
// scope ends. Nesting is fine (only the outermost pause re-enables). Create with the GIL held.
#pragma once

#include <Python.h>

namespace tollmark {

class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable() == 1) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    bool was_enabled_;
};

}  // namespace tollmark

// Holds the host's cyclic garbage collector off for a scope.
//
// The store's operations build large trees of new containers (a decoded agent file, report
// records) that hold no cycles; a collection pass in the middle of that work walks every one of
// them and finds nothing. Pausing changes no result: collection resumes, with whatever it would
// have found, when the scope ends. Nesting is fine (only the outermost pause re-enables).
#pragma once

#include <Python.h>

namespace tollmark::ctx {

class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable()) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    int was_enabled_;
};

}  // namespace tollmark::ctx

// Holds one of the host's lock objects (threading.Lock / RLock) for a scope.
//
// The host lock's acquire() waits with the GIL released, so holding it never blocks other
// Python threads on a native mutex. Create and destroy with the GIL held. A thread that the
// interpreter ends while it waits (it is finishing) is parked there, holding nothing (nogil.h).
// While the lock is held the thread is inside a hold of ours (common/holds.h): lines and log
// records made meanwhile wait until the operation settles.
#pragma once

#include <pybind11/pybind11.h>

#include "common/holds.h"
#include "common/hostnames.h"
#include "common/nogil.h"

namespace tollmark {
namespace py = pybind11;

class __attribute__((visibility("hidden"))) HostLockHold {
public:
    explicit HostLockHold(py::handle lock) : lock_(py::reinterpret_borrow<py::object>(lock)) {
        PyObject* acquire = *acquire_name();
        release_ = *release_name();  // made before the lock is taken: the release cannot lack it
        PyObject* r = or_park([&] { return PyObject_CallMethodNoArgs(lock_.ptr(), acquire); });
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
    }
    // Lets the lock go with the error that unwinds the scope (if any) kept aside: the host is never
    // called with an error set, and the error reaches the caller unchanged.
    ~HostLockHold() {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), release_);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(lock_.ptr());
        PyErr_Restore(type, value, tb);
    }
    HostLockHold(const HostLockHold&) = delete;
    HostLockHold& operator=(const HostLockHold&) = delete;

private:
    static InternedName& acquire_name() {
        static InternedName name{"acquire"};
        return name;
    }
    static InternedName& release_name() {
        static InternedName name{"release"};
        return name;
    }

    py::object lock_;
    PyObject* release_ = nullptr;  // interned, kept by the process
    InsideHold mark_;  // from before the lock is asked for until after it is let go
};

}  // namespace tollmark

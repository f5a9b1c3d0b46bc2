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
#include "common/nogil.h"

namespace tollmark {
namespace py = pybind11;

class __attribute__((visibility("hidden"))) HostLockHold {
public:
    explicit HostLockHold(py::handle lock) : lock_(py::reinterpret_borrow<py::object>(lock)) {
        PyObject* r = or_park([this] { return PyObject_CallMethod(lock_.ptr(), "acquire", nullptr); });
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
    }
    ~HostLockHold() {
        PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(lock_.ptr());
    }
    HostLockHold(const HostLockHold&) = delete;
    HostLockHold& operator=(const HostLockHold&) = delete;

private:
    py::object lock_;
    InsideHold mark_;  // from before the lock is asked for until after it is let go
};

}  // namespace tollmark

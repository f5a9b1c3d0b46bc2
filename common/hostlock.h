// Holds one of the host's lock objects (threading.Lock / RLock) for a scope.
//
// The host lock's acquire() waits with the GIL released, so holding it never blocks other
// Python threads on a native mutex. Create and destroy with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark {
namespace py = pybind11;

class __attribute__((visibility("hidden"))) HostLockHold {
public:
    explicit HostLockHold(py::handle lock) : lock_(py::reinterpret_borrow<py::object>(lock)) {
        lock_.attr("acquire")();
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
};

}  // namespace tollmark

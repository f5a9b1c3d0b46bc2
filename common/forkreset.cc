#include "forkreset.h"

#include "holds.h"

namespace tollmark {

void reset_lock_in_child(py::handle lock) {
    if (!lock || lock.is_none()) return;
    PyObject* reset = PyObject_GetAttrString(lock.ptr(), "_at_fork_reinit");
    if (!reset) {
        // No reset of its own: not a host lock. A look-up that failed otherwise is reported.
        if (PyErr_ExceptionMatches(PyExc_AttributeError))
            PyErr_Clear();
        else
            PyErr_WriteUnraisable(lock.ptr());
        return;
    }
    PyObject* r = PyObject_CallNoArgs(reset);
    Py_DECREF(reset);
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(lock.ptr());
}

namespace {

// `fn` as a fork hook: settled as every function a module binds, an error reported as unraisable.
py::cpp_function guarded(py::object fn) {
    return py::cpp_function([fn]() {
        try {
            settle([&] { fn(); });
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable(fn);
        }
    });
}

}  // namespace

void run_in_forked_child(py::object fn) {
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = guarded(fn));
}

}  // namespace tollmark

#include "forkreset.h"

#include "holds.h"

namespace tollmark {

void reset_lock_in_child(py::handle lock) {
    if (!lock || lock.is_none()) return;
    PyObject* reset = PyObject_GetAttrString(lock.ptr(), "_at_fork_reinit");
    if (!reset) {
        PyErr_Clear();
        return;
    }
    PyObject* r = PyObject_CallNoArgs(reset);
    Py_DECREF(reset);
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(lock.ptr());
}

void run_in_forked_child(py::object fn) {
    py::cpp_function guarded([fn]() {
        try {
            settle([&] { fn(); });  // as every function a module binds
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable(fn);
        }
    });
    py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") = guarded);
}

}  // namespace tollmark

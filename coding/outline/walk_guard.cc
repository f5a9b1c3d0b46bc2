/*
 * Implements the cycle guards. ChainGuard compares each visited node with a held mark that moves
 * ahead at ever longer intervals. PathGuard keeps the addresses on the current depth-first path.
 */
#include "walk_guard.h"

namespace tollmark::outline {

py::object next_item(py::handle iterator) {
    PyObject* v = PyIter_Next(iterator.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

void raise_cycle(const char* what) {
    PyErr_Format(PyExc_RecursionError, "cycle detected: %s is its own descendant", what);
    throw py::error_already_set();
}

void ChainGuard::step(py::handle node) {
    if (mark_ && mark_.ptr() == node.ptr()) raise_cycle(what_);
    // The mark is taken at steps 1, 3, 7, 15 and so on, since the gap doubles each time. Once the
    // gap reaches the cycle's length, the walk meets the mark again within one gap.
    if (++steps_ == power_) {
        mark_ = py::reinterpret_borrow<py::object>(node);
        power_ *= 2;
        steps_ = 0;
    }
}

void PathGuard::enter(py::handle node) {
    if (!on_path_.insert(node.ptr()).second) raise_cycle(what_);
}

}  // namespace tollmark::outline

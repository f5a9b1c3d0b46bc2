// Owned references across the caller's code.
//
// Python code can run at more points of a native operation than its calls show: a call or an
// attribute look-up on an object that is not ours, hashing or comparing a caller's value, and on
// 3.11 the allocation of any container, where the cyclic collector can start and run the caller's
// finalizers (a `__del__` in a reference cycle, a `weakref.finalize` callback). Such code may
// reassign a member of the very object whose operation is running, run its `__init__` again, or
// change a container we are reading, and so drop the last reference to what we were using. A
// borrowed pointer kept across such a point then names freed memory.
//
// So an operation holds its own reference to every member and item it uses across such a point:
//   - a member is read into an owned local when the operation starts (or at its one use), never
//     used as the base of a call in place: `store.attr("get")(key)` builds its arguments (an
//     allocation) before it looks the attribute up on the borrowed base, so write
//     `owned(store).attr("get")(key)` or work on a local `py::object vault = owned(store);`;
//   - nor is a member handed to the host's C API in place: `py::iter(entries)` reaches
//     PyObject_GetIter, which allocates the iterator before it takes its reference to the list;
//   - an item of a list or dict is taken with owned_item() / owned_value(), not kept as the
//     borrowed pointer that PyList_GET_ITEM / PyDict_GetItem give;
//   - a function parameter that names a member is a py::object taken by value, never a reference
//     to the member itself (a `const py::object&` follows the member when it is reassigned).
// A walk over a container that Python code may change while it runs goes over a snapshot of it
// (snapshot_items()), or allocates nothing and calls nothing per entry.
// Everything here needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark {
namespace py = pybind11;

// A new reference to `h` (a member, an item, a parameter), for use across the caller's code.
inline py::object owned(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// list[i] of an exact list as an owned reference; IndexError past its end.
inline py::object owned_item(py::handle list, Py_ssize_t i) {
    PyObject* item = PyList_GetItem(list.ptr(), i);  // borrowed, checked
    if (!item) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(item);
}

// dict.get(key) of an exact dict as an owned reference, or a null object when the key is absent;
// raises what hashing or comparing the key raises.
inline py::object owned_value(py::handle dict, py::handle key) {
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());  // borrowed
    if (!value && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(value);
}

// The (key, value) pairs of an exact dict as they stand now, as a new list: a walk over it holds
// its own references and never sees the dict change under it.
inline py::list snapshot_items(py::handle dict) {
    PyObject* items = PyDict_Items(dict.ptr());
    if (!items) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(items);
}

}  // namespace tollmark

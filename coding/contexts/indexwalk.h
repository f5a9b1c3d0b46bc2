// The walk of the symbol index's entries (symbol -> paths), as they stand when the walk begins.
//
// Python code may run while an entry is handled (comparing or adding a path that is no text, a
// paths container of the caller's, and on 3.11 any container allocation, where a finalizer may
// store a file and so add to the very index), and it must neither change what the walk sees nor
// make the walk fail. An entry that can be handled without any of that (texts in an exact list)
// is handled in place, borrowed, at no cost; from the first entry that cannot, the walk goes on
// over a snapshot of the entries taken at that point, when nothing has changed the index yet.
// Needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include "common/owned.h"
#include "common/records.h"

namespace tollmark::ctx {
namespace py = pybind11;

// Walks the entries of `index` in order: `in_place(key, paths)` (borrowed PyObject*) handles an
// entry and answers true, or answers false having done nothing; it must run no Python code and
// allocate no container, and may change `paths` but never the index. That entry and all later
// ones then go to `general(key, paths)` (owned py::object), which may run anything. A mapping that
// is not an exact dict goes to `general` whole, over list(index.items()). Both must be idempotent
// (handling an entry twice changes nothing more): when the index changed while the snapshot was
// made (a finalizer run by its allocations), `general` walks the whole snapshot, entries handled
// in place included.
template <class InPlace, class General>
void walk_index(py::handle index, InPlace&& in_place, General&& general) {
    Py_ssize_t from = 0;
    py::list entries;
    if (PyDict_CheckExact(index.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *key, *paths;
        bool whole = true;
        while (PyDict_Next(index.ptr(), &pos, &key, &paths)) {
            if (!in_place(key, paths)) {
                whole = false;
                break;
            }
            ++from;
        }
        if (whole) return;
        py::object stopped = owned(key);
        entries = snapshot_items(index);
        if (from >= PyList_GET_SIZE(entries.ptr()) ||
            PyTuple_GET_ITEM(PyList_GET_ITEM(entries.ptr(), from), 0) != stopped.ptr())
            from = 0;
    } else {
        entries = as_list(index.attr("items")());
    }
    for (Py_ssize_t i = from; i < PyList_GET_SIZE(entries.ptr()); ++i) {
        py::object item = owned_item(entries, i);
        general(steal(PySequence_GetItem(item.ptr(), 0)), steal(PySequence_GetItem(item.ptr(), 1)));
    }
}

// True when `paths` is an exact list of exact texts: comparing, adding or dropping its items runs
// no Python code.
inline bool plain_paths(PyObject* paths) {
    if (!PyList_CheckExact(paths)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(paths); ++i) {
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(paths, i))) return false;
    }
    return true;
}

}  // namespace tollmark::ctx

// The walk of the symbol index's entries (symbol -> paths), as they stand when the walk begins.
//
// Python code may run while an entry is handled (comparing or adding a path that is no text, a
// paths container of the caller's, and on 3.11 any container allocation, where a finalizer may
// store a file and so add to the very index), and it must neither change what the walk sees nor
// make the walk fail. An entry that can be handled without any of that (texts in an exact list)
// is handled in place, borrowed, at no cost; from the first entry that cannot, the walk goes on
// over a snapshot of the entries taken at that point. Either way each entry is handled once.
// Needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <unordered_map>
#include <utility>
#include <vector>

#include "common/owned.h"
#include "common/records.h"

namespace tollmark::ctx {
namespace py = pybind11;

// Walks the entries of `index` in order, each once: `in_place(key, paths)` (borrowed PyObject*)
// handles an entry and answers true, or answers false having done nothing; it must run no Python
// code and allocate no container, and may change `paths` but never the index. That entry and all
// later ones then go to `general(key, paths)` (owned py::object), which may run anything. A mapping
// that is not an exact dict goes to `general` whole, over list(index.items()).
//
// The snapshot for `general` is taken when the first entry goes there; a finalizer run by its
// allocations may change the index first (delete an earlier symbol, put a new list in place of
// one, add symbols). Entries handled in place are then known by their key and paths objects
// (held, so neither can be freed and its address reused): the walk goes over the whole snapshot
// and skips exactly those, so a handler that is not idempotent (taking a path out of a list)
// never handles an entry twice; an entry the finalizer made or whose list it replaced is new.
template <class InPlace, class General>
void walk_index(py::handle index, InPlace&& in_place, General&& general) {
    py::list entries;
    // (key, paths) of the entries handled in place, held; filled only when the walk leaves them.
    std::vector<std::pair<py::object, py::object>> handled;
    if (PyDict_CheckExact(index.ptr())) {
        Py_ssize_t pos = 0, from = 0;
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
        // Nothing has run since: the first `from` entries are still the ones handled.
        handled.reserve(static_cast<size_t>(from));
        pos = 0;
        for (Py_ssize_t k = 0; k < from && PyDict_Next(index.ptr(), &pos, &key, &paths); ++k)
            handled.emplace_back(owned(key), owned(paths));
        entries = snapshot_items(index);
    } else {
        entries = as_list(index.attr("items")());
    }
    // Handled entries keep their order, so most often they lead the snapshot; once one is missing
    // (deleted or replaced meanwhile), the rest are looked up by key.
    size_t next_handled = 0;
    std::unordered_map<PyObject*, PyObject*> rest;  // key -> paths, of handled[next_handled...]
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
        py::object item = owned_item(entries, i);
        if (next_handled < handled.size()) {
            PyObject* key = PyTuple_GET_ITEM(item.ptr(), 0);  // an exact dict's items: exact pairs
            PyObject* paths = PyTuple_GET_ITEM(item.ptr(), 1);
            if (rest.empty()) {
                if (handled[next_handled].first.ptr() == key && handled[next_handled].second.ptr() == paths) {
                    ++next_handled;
                    continue;
                }
                for (size_t k = next_handled; k < handled.size(); ++k)
                    rest.emplace(handled[k].first.ptr(), handled[k].second.ptr());
            }
            auto found = rest.find(key);
            if (found != rest.end() && found->second == paths) continue;
        }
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

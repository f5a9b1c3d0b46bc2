// Host-exact operations on live records, shared by every module that reads or builds records.
//
// Records are the host's own objects (dict, list, str, int, float). These helpers do what the
// host's expressions do on them, with the same results, number kinds and exceptions:
// record.get(key, default), `a + b`, `x in seq`, `a == b`, round(x, n), str.lower(), len(),
// os.path.normpath / basename, sorted(..., key=..., reverse=True). All need the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace tollmark {
namespace py = pybind11;

// An interned key text, made once per call site: TM_KEY("file_path").
#define TM_KEY(text) ([]() -> PyObject* {                                   \
    static PyObject* key_ = PyUnicode_InternFromString(text);              \
    return key_;                                                            \
}())

// Wraps a new reference, raising the pending host error when it is null.
py::object steal(PyObject* obj);

// record.get(key, default): an exact dict is read directly; any other kind goes through its own
// `get` (a list raises the host's AttributeError).
py::object rec_get(py::handle rec, PyObject* key, py::handle dflt);
// record[key] = value.
void rec_set(py::handle rec, PyObject* key, py::handle value);

// The host's operators.
py::object add(py::handle a, py::handle b);            // a + b
bool contains(py::handle container, py::handle item);  // item in container
bool equal(py::handle a, py::handle b);                // a == b
bool greater(py::handle a, py::handle b);              // a > b
Py_ssize_t length(py::handle obj);                     // len(obj)
py::object lower(py::handle text);                     // text.lower()
py::object round_to(py::handle x, int ndigits);        // round(x, ndigits)

// Walks any iterable as `for item in seq` does (None raises "'NoneType' object is not iterable");
// an exact list is walked by index.
template <typename F>
void for_each_item(py::handle seq, F&& fn) {
    PyObject* s = seq.ptr();
    if (PyList_CheckExact(s)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(s); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(s, i));
            fn(item);
        }
        return;
    }
    py::object it = steal(PyObject_GetIter(s));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        fn(item);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// A list of the items of `seq` (list(seq)); an exact list is returned as is.
py::list as_list(py::handle seq);

// Text as UTF-8 with lone surrogates passed through, and back.
std::string utf8_of(py::handle text);
py::str text_of(std::string_view utf8);

// os.path.normpath(p): text is normalised here (the same object comes back when it is already
// normal); any other kind goes to the host's posixpath (bytes work, others raise its TypeError).
py::object norm_path(py::handle p);
// os.path.basename(p), with the same split between text and other kinds.
py::object base_name(py::handle p);

// Positions 0..n-1 of `keys` ordered as sorted(range(n), key=keys.__getitem__, reverse=True):
// stable for equal keys, the host's comparisons (mixed kinds raise as the host does).
py::list order_desc(const py::list& keys);

// Inside `try { ... } catch (py::error_already_set& e) { swallow_ordinary(e); }`: an ordinary
// error (an Exception) is dropped; an interruption or exit request is raised again.
void swallow_ordinary(py::error_already_set& e);

}  // namespace tollmark

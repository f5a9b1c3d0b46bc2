#include "common/treecopy.h"

namespace tollmark {

namespace {

// Nesting beyond which a written tree is left to the reader (which raises near the host's
// recursion limit).
constexpr int kMaxExactDepth = 200;

enum class Mode { kOwned, kDecodedForm };

// A value the writer emits and the reader gives back as the same immutable object kind.
bool plain_leaf(PyObject* v) {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyUnicode_CheckExact(v);
}

// Returns a new reference, or null with no error set when a decoded-form copy is impossible, or
// null with an error set on failure.
PyObject* copy_tree(PyObject* v, Mode mode, int depth);

PyObject* copy_list(PyObject* src, Mode mode, int depth) {
    Py_ssize_t n = PyList_GET_SIZE(src);
    PyObject* out = PyList_GetSlice(src, 0, n);
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(out, i);
        if (!PyList_CheckExact(item) && !PyDict_CheckExact(item)) {
            if (mode == Mode::kDecodedForm && !plain_leaf(item)) {
                Py_DECREF(out);
                return nullptr;
            }
            continue;
        }
        PyObject* copy = copy_tree(item, mode, depth + 1);
        if (!copy) {
            Py_DECREF(out);
            return nullptr;
        }
        PyList_SET_ITEM(out, i, copy);
        Py_DECREF(item);
    }
    return out;
}

PyObject* copy_dict(PyObject* src, Mode mode, int depth) {
    // PyDict_Copy clones the key table of a compact dict in one step; only container values are
    // then replaced, which keeps the keys, their order and the size unchanged.
    PyObject* out = PyDict_Copy(src);
    if (!out) return nullptr;
    Py_ssize_t pos = 0;
    PyObject *key, *item;
    while (PyDict_Next(out, &pos, &key, &item)) {
        if (mode == Mode::kDecodedForm && !PyUnicode_CheckExact(key)) {
            Py_DECREF(out);
            return nullptr;
        }
        if (!PyList_CheckExact(item) && !PyDict_CheckExact(item)) {
            if (mode == Mode::kDecodedForm && !plain_leaf(item)) {
                Py_DECREF(out);
                return nullptr;
            }
            continue;
        }
        PyObject* copy = copy_tree(item, mode, depth + 1);
        if (!copy) {
            Py_DECREF(out);
            return nullptr;
        }
        int rc = PyDict_SetItem(out, key, copy);  // an existing key: size and order stay
        Py_DECREF(copy);
        if (rc < 0) {
            Py_DECREF(out);
            return nullptr;
        }
    }
    return out;
}

PyObject* copy_tree(PyObject* v, Mode mode, int depth) {
    if (mode == Mode::kDecodedForm && depth > kMaxExactDepth) return nullptr;
    if (Py_EnterRecursiveCall(" while copying a cached record")) return nullptr;
    PyObject* out;
    if (PyList_CheckExact(v)) {
        out = copy_list(v, mode, depth);
    } else if (PyDict_CheckExact(v)) {
        out = copy_dict(v, mode, depth);
    } else if (mode == Mode::kDecodedForm && !plain_leaf(v)) {
        out = nullptr;
    } else {
        Py_INCREF(v);
        out = v;
    }
    Py_LeaveRecursiveCall();
    return out;
}

py::object run(py::handle value, Mode mode) {
    PyObject* out = copy_tree(value.ptr(), mode, 0);
    if (!out) {
        if (PyErr_Occurred()) {
            if (mode == Mode::kOwned) throw py::error_already_set();
            PyErr_Clear();  // a decoded-form copy that cannot be made is no failure of the caller
        }
        return py::object();
    }
    return py::reinterpret_steal<py::object>(out);
}

}  // namespace

py::object owned_copy(py::handle value) { return run(value, Mode::kOwned); }

py::object decoded_form_copy(py::handle value) { return run(value, Mode::kDecodedForm); }

}  // namespace tollmark

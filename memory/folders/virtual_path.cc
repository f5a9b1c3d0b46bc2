/*
 * Reads virtual paths directly on the host's text objects, code point by code point. strip_slashes
 * feeds split_path, whose segment list category_of reads. id_token turns a listed file name back
 * into an entry id, and usable_name_segment screens names before they reach the store.
 */
#include "memory/folders/virtual_path.h"

#include "common/records.h"

namespace tollmark::folders {

// Reads code points through the string's storage kind without copying. For "///" begin meets end,
// so the answer is the empty string.
py::str strip_slashes(py::handle text) {
    PyObject* s = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t begin = 0, end = n;
    while (begin < end && PyUnicode_READ(kind, data, begin) == '/') ++begin;
    while (end > begin && PyUnicode_READ(kind, data, end - 1) == '/') --end;
    // With no slash at either end, the input object itself is answered.
    if (begin == 0 && end == n) return py::reinterpret_borrow<py::str>(text);
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Substring(s, begin, end)).release());
}

py::list split_path(py::handle virtual_path) {
    py::str stripped = strip_slashes(virtual_path);
    py::str sep("/");
    return py::reinterpret_steal<py::list>(steal(PyUnicode_Split(stripped.ptr(), sep.ptr(), -1)).release());
}

// Splitting any string yields at least one segment, so segments[0] always exists for split_path's
// output.
py::str category_of(const py::list& segments) {
    return py::reinterpret_steal<py::str>(lower(segments[0]).release());
}

// Direction -1 finds the last "_", and -2 signals an error already set. The "." search starts
// after that "_". Examples: "a_b_c.tar.gz" gives "c", and "name_" gives "".
py::str id_token(py::handle file_name) {
    PyObject* s = file_name.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    Py_ssize_t last_us = PyUnicode_FindChar(s, '_', 0, n, -1);
    if (last_us == -2) throw py::error_already_set();
    Py_ssize_t begin = last_us < 0 ? 0 : last_us + 1;
    Py_ssize_t dot = PyUnicode_FindChar(s, '.', begin, n, 1);
    if (dot == -2) throw py::error_already_set();
    Py_ssize_t end = dot < 0 ? n : dot;
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Substring(s, begin, end)).release());
}

bool usable_name_segment(py::handle segment) {
    PyObject* s = segment.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (n == 0) return false;
    // Compared as whole strings, so "..." or ".x" pass.
    if (PyUnicode_CompareWithASCIIString(s, ".") == 0 || PyUnicode_CompareWithASCIIString(s, "..") == 0) return false;
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '\\' || c == 0) return false;
    }
    return true;
}

}  // namespace tollmark::folders

/*
 * Finds a file context by comparing each record's stored path with a normalised target. The target
 * is kept both as host text and as UTF-8, so most records are compared as bytes without building
 * new objects.
 */
#include "common/contextpath.h"

#include "common/paths.h"
#include "common/records.h"

namespace tollmark {

PathTarget::PathTarget(py::handle normalized)
    : text(py::reinterpret_borrow<py::object>(normalized)), utf8(utf8_of(normalized)) {}

bool path_matches(py::handle record, const PathTarget& target) {
    py::object stored = rec_get(record, TM_KEY("file_path"), py::str(""));
    if (PyUnicode_CheckExact(stored.ptr())) {
        Py_ssize_t n = 0;
        const char* u = PyUnicode_AsUTF8AndSize(stored.ptr(), &n);
        if (u) {
            std::string_view s(u, static_cast<size_t>(n));
            // An exact match is tried before normalising. For example "src/./a.py" normalises to
            // "src/a.py".
            return s == target.utf8 || normpath(s) == target.utf8;
        }
        // A str that cannot be encoded to UTF-8, such as one with lone surrogates, falls back to
        // the host comparison.
        PyErr_Clear();
    }
    return equal(norm_path(stored), target.text);
}

Py_ssize_t find_context(py::handle contexts, const PathTarget& target) {
    Py_ssize_t pos = 0, found = -1;
    for_each_item(contexts, [&](py::handle record) {
        // The walk always runs to the end, and the found < 0 test keeps the first match.
        if (found < 0 && path_matches(record, target)) found = pos;
        ++pos;
    });
    return found;
}

}  // namespace tollmark

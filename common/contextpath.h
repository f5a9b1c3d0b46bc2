// The look-up of a file context by path: the first record, in stored order, whose own
// "file_path" (the empty text when absent), normalised lexically, equals the normalised target.
// Shared by the coding context store and the modules that walk its records.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tollmark {
namespace py = pybind11;

// A file context and a normalised target path: the target in UTF-8 and as host text.
struct __attribute__((visibility("hidden"))) PathTarget {
    py::object text;
    std::string utf8;
    explicit PathTarget(py::handle normalized);
};

// normpath(record.get("file_path", "")) == target.
bool path_matches(py::handle record, const PathTarget& target);
// Position of the first record that matches, or -1. Walks any iterable (None raises the host's
// TypeError).
Py_ssize_t find_context(py::handle contexts, const PathTarget& target);

}  // namespace tollmark

/*
 * Converts between host text and file-system bytes with the interpreter's file-system encoding and
 * error handler, raising the pending Python error when a conversion fails.
 */
#include "fspath.h"

namespace tollmark::blobvault {

std::string fs_encode(py::handle text) {
    PyObject* b = PyUnicode_EncodeFSDefault(text.ptr());
    if (!b) throw py::error_already_set();
    // The copy goes by length, so NULs are kept.
    std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

py::str fs_decode(const std::string& bytes) {
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

}  // namespace tollmark::blobvault

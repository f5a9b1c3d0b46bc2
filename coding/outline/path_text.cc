#include "path_text.h"

#include <string>
#include <string_view>

#include "common/paths.h"

namespace tollmark::outline {

namespace {
// UTF-8 with lone surrogates passed through, so every text round-trips; "/" and "." are single
// bytes that never occur inside a multi-byte sequence, so byte-level splitting is exact.
std::string to_utf8(py::handle text) {
    PyObject* b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!b) throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

py::str from_utf8(std::string_view s) {
    PyObject* r = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}
}  // namespace

py::str path_basename(py::handle path) { return from_utf8(basename(to_utf8(path))); }

py::str path_extension(py::handle path) { return from_utf8(splitext(to_utf8(path)).second); }

}  // namespace tollmark::outline

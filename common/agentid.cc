/*
 * Maps an agent id to a name of the same length, one character at a time, so two ids that differ
 * only in refused characters map to the same name.
 */
#include "agentid.h"

#include <vector>

namespace tollmark {

py::str safe_agent_id(py::handle agent_id) {
    PyObject* s = agent_id.ptr();
    if (!PyUnicode_Check(s)) throw py::type_error("agent id must be str");
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    std::vector<Py_UCS4> out(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        // For example "a/b c" becomes "a_b_c", while a non-ASCII letter such as "é" is kept, since
        // Py_UNICODE_ISALNUM tests Unicode categories.
        out[static_cast<size_t>(i)] = (Py_UNICODE_ISALNUM(c) || c == '-' || c == '_') ? c : '_';
    }
    // The buffer is always 4-byte, and the host narrows the result to the smallest kind that fits.
    PyObject* r = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), n);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

}  // namespace tollmark

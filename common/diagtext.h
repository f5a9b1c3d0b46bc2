// Diagnostic texts built from host objects, as the host's f-strings build them: each piece is
// str() of the object (text unchanged, lone surrogates included), joined without separators.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace tollmark {
namespace py = pybind11;

inline py::str join_text(std::initializer_list<py::handle> parts) {
    py::list pieces;
    for (py::handle p : parts) pieces.append(py::str(p));
    return py::str("").attr("join")(pieces);
}

// sys.stderr.write(line + "\n"), flushed; the stream's own error handler takes any text. The
// stream is read from the interpreter's sys without an import, so this works while the interpreter
// tears its modules down; without a sys.stderr it raises AttributeError, as reading it would.
inline void print_stderr_text(py::handle line) {
    PyObject* stream = PySys_GetObject("stderr");  // borrowed
    if (!stream) {
        PyErr_SetString(PyExc_AttributeError, "module 'sys' has no attribute 'stderr'");
        throw py::error_already_set();
    }
    py::object err = py::reinterpret_borrow<py::object>(stream);
    err.attr("write")(py::str(line) + py::str("\n"));
    err.attr("flush")();
}

}  // namespace tollmark

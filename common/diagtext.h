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

// sys.stderr.write(line + "\n"), flushed; the stream's own error handler takes any text.
inline void print_stderr_text(py::handle line) {
    py::object err = py::module_::import("sys").attr("stderr");
    err.attr("write")(py::str(line) + py::str("\n"));
    err.attr("flush")();
}

}  // namespace tollmark

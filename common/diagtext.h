// Diagnostic texts built from host objects, as the host's f-strings build them: each piece is
// str() of the object (text unchanged, lone surrogates included), joined without separators.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

#include "common/pyio.h"

namespace tollmark {
namespace py = pybind11;

inline py::str join_text(std::initializer_list<py::handle> parts) {
    py::list pieces;
    for (py::handle p : parts) pieces.append(py::str(p));
    return py::str("").attr("join")(pieces);
}

// line + "\n" to sys.stderr as one diagnostic text, flushed (common/pyio.h): the stream's own
// error handler takes any text, and a line the stream is not there for or cannot take is dropped.
inline void print_stderr_text(py::handle line) {
    py::object text = py::str(line) + py::str("\n");
    write_diagnostic(StdStream::kStderr, text);
}

}  // namespace tollmark

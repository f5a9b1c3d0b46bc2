// Diagnostic texts built from host objects, as the host's f-strings build them: each piece is
// str() of the object (text unchanged, lone surrogates included), joined without separators.
// The pieces are kept as they are until the text is needed: a line made inside a hold of ours
// waits (common/holds.h), and str() of a caller's object is the caller's code.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

#include "common/pyio.h"

namespace tollmark {
namespace py = pybind11;

// The pieces, each held.
inline py::tuple held_pieces(std::initializer_list<py::handle> parts) {
    py::tuple held(parts.size());
    size_t i = 0;
    for (py::handle p : parts) held[i++] = py::reinterpret_borrow<py::object>(p);
    return held;
}

inline py::str join_text(const py::tuple& parts) {
    py::list pieces;
    for (py::handle p : parts) pieces.append(py::str(p));
    return py::str("").attr("join")(pieces);
}

// The pieces + "\n" to sys.stderr as one diagnostic line, flushed (common/pyio.h): the stream's
// own error handler takes any text, and a line the stream is not there for or cannot take is
// dropped. Inside a hold of ours the line waits until the operation settles.
inline void print_stderr_line(std::initializer_list<py::handle> parts) {
    write_diagnostic_line(StdStream::kStderr, parts);
}

}  // namespace tollmark

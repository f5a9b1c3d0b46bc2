// Diagnostic lines built from host objects (held_pieces and join_text of common/pyio.h): the pieces
// are kept as they are until the text is needed, since a line made inside a hold of ours waits
// (common/holds.h) and str() of a caller's object is the caller's code.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

#include "common/pyio.h"

namespace tollmark {
namespace py = pybind11;

// The pieces + "\n" to sys.stderr as one diagnostic line, flushed (common/pyio.h): the stream's
// own error handler takes any text, and a line the stream is not there for or cannot take is
// dropped. Inside a hold of ours the line waits until the operation settles.
inline void print_stderr_line(std::initializer_list<py::handle> parts) {
    write_diagnostic_line(StdStream::kStderr, parts);
}

}  // namespace tollmark

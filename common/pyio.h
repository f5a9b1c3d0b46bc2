// Output through the host's sys.stdout / sys.stderr objects (no 1,000-byte cut), and imports of
// sibling modules by the absolute name derived from the importing module's own name.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string_view>

namespace tollmark {
namespace py = pybind11;

enum class StdStream { kStdout, kStderr };

// What the writer does when sys has no such attribute at all (deleted from sys, not None).
enum class IfMissing {
    kDrop,   // writes nothing, as for None
    kRaise,  // RuntimeError("lost sys.stdout"), as print() raises
};

// The one writer of every line the modules print. Hands each of `pieces` (str objects, passed to
// write() unchanged, so lone surrogates and the like meet the stream's own error handler) to one
// write() call of the stream that the interpreter's sys holds now (read without an import, so this
// works while the interpreter tears its modules down), in order, then calls its flush() when
// `flush`. The stream object is held until the last call: a write() may replace sys.<stream>.
// When the stream is None (or missing, with kDrop) nothing is written and nothing raised, as
// print() does: no answer depends on a stream being there. An error raised by the stream's own
// write() or flush() (a closed stream, say) propagates.
void write_std(StdStream which, std::initializer_list<py::handle> pieces, bool flush,
               IfMissing missing = IfMissing::kDrop);
// The same for one UTF-8 text, decoded only when there is a stream to write it to.
void write_std(StdStream which, std::string_view text, bool flush);

void write_stdout(std::string_view text);  // sys.stdout.write(text)
void write_stderr(std::string_view text);  // sys.stderr.write(text)
void print_stderr(std::string_view line);  // line + "\n" to sys.stderr, flushed
void print_stdout(std::string_view line);  // line + "\n" to sys.stdout

// The package of `module_name` ("a.b.c" -> "a.b"; "c" -> "").
std::string package_of(std::string_view module_name);
// Imports `sibling` from the package that holds the module named `own_name`.
py::module_ import_sibling(std::string_view own_name, std::string_view sibling);

}  // namespace tollmark

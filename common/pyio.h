// Output through the host's sys.stdout / sys.stderr objects (no 1,000-byte cut), and imports of
// sibling modules by the absolute name derived from the importing module's own name.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string_view>

namespace tollmark {
namespace py = pybind11;

enum class StdStream { kStdout, kStderr };

// The stream is the one the interpreter's sys holds at the call (read without an import, so these
// work while the interpreter tears its modules down), held until the last call on it: a write()
// may replace sys.<stream>.

// Every diagnostic waits while the calling thread is inside a hold of ours (common/holds.h): it is
// written, in order, once the thread holds nothing of ours and the operation settles.
//
// A diagnostic line: `text` (a str, handed to one write() call unchanged, so lone surrogates and
// the like meet the stream's own error handler), then flush() when `flush` and the stream has one.
// A diagnostic never changes what the operation that prints it answers: nothing is written when
// the stream is None or missing, as print() does, and a line the stream cannot take (no write(), a
// write() or flush() that raises: a closed stream, a pipe whose reader went away, an encoder that
// refuses the text) is dropped. Only what is not the stream's failure propagates: an exception
// that is not an Exception (KeyboardInterrupt, SystemExit), and a C++ failure of our own.
// Finds the sys module's dictionary, through which every writer here reads sys.stdout and
// sys.stderr. Called when each module loads (common/module.h), never first at a call: a call may
// come while the interpreter is finishing, with no import system left. Raises what the import raises.
void attach_streams();

void write_diagnostic(StdStream which, py::handle text, bool flush = true);
// The same for one UTF-8 text (bytes that are not UTF-8 read as U+FFFD), decoded only when there
// is a stream to write it to.
void write_diagnostic(StdStream which, std::string_view text, bool flush = true);
// The pieces of a diagnostic text, each held, and their text as the host's f-strings build it: a
// str as it is (lone surrogates included), anything else its str(), joined without separators.
py::tuple held_pieces(std::initializer_list<py::handle> pieces);
py::str join_text(const py::tuple& pieces);

// One line: join_text of the pieces, then "\n"; flushed. The pieces are held until the line is
// written and only then turned into text (str() of a caller's object is the caller's code); a
// piece whose str() fails with an ordinary error drops the line.
void write_diagnostic_line(StdStream which, std::initializer_list<py::handle> pieces);

void write_stdout(std::string_view text);  // a diagnostic `text` on sys.stdout, not flushed
void write_stderr(std::string_view text);  // a diagnostic `text` on sys.stderr, not flushed
void print_stderr(std::string_view line);  // a diagnostic line + "\n" on sys.stderr, flushed

// A console program's own output, as print(*pieces, sep="", end="") writes it: one write() call of
// sys.stdout per piece (str objects, unchanged), in order, never flushed. Nothing is written when
// sys.stdout is None; RuntimeError("lost sys.stdout") when sys has no stdout at all; an error of
// the stream's own write() propagates, since the output is the program's job.
void write_program_output(std::initializer_list<py::handle> pieces);

// The package of `module_name` ("a.b.c" -> "a.b"; "c" -> "").
std::string package_of(std::string_view module_name);
// Imports `sibling` from the package that holds the module named `own_name`.
py::module_ import_sibling(std::string_view own_name, std::string_view sibling);

}  // namespace tollmark

// What the console programs share: printing host text objects through sys.stdout as print()
// does, the host's text form and format(), and imports through the host's import function with
// the from-import rules. Everything here needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string_view>

namespace tollmark::scripts {
namespace py = pybind11;

// str(value).
py::str text_form(py::handle value);
// format(value, format_text).
py::str formatted(py::handle value, const char* format_text);
// The pieces joined; each is a str or UTF-8 text.
py::str join(std::initializer_list<py::handle> pieces);

// print(line): the line, then "\n", written to the sys.stdout of the moment through the one writer
// (common/pyio.h): nothing when it is None. When sys has no stdout at all it raises
// RuntimeError("lost sys.stdout") as print() does: a console program whose whole job is its output
// does not carry on as if it had been shown.
void say(py::handle line);
void say(std::string_view line);

// The host's __import__(name, globals, None, fromlist, 0): the module itself when fromlist holds
// names, the top-level package otherwise.
py::object host_import(const char* name, py::handle globals, const py::list& fromlist);

// `from <module_name> import <name>` as the host does it: the module's attribute, else an
// already-imported submodule of that name, else the host's ImportError ("cannot import name ...").
py::object import_name(py::handle module, const char* name);

// Whether the pending error is an ordinary one (an Exception, not an interrupt or exit request).
bool is_ordinary(const py::error_already_set& e);

}  // namespace tollmark::scripts

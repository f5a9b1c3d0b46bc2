/*
 * Small wrappers over single host C API calls and builtins that the console programs print and
 * import with: each wrapper hands the new reference its call returns to steal and gives it to the
 * caller as a pybind11 object.
 */
#include "scripts/script_support.h"

#include <string>

#include "common/module.h"
#include "common/pyio.h"
#include "common/records.h"

namespace tollmark::scripts {

py::str text_form(py::handle value) {
    return py::reinterpret_steal<py::str>(steal(PyObject_Str(value.ptr())).release());
}

py::str formatted(py::handle value, const char* format_text) {
    py::str s(format_text);
    return py::reinterpret_steal<py::str>(steal(PyObject_Format(value.ptr(), s.ptr())).release());
}

py::str join(std::initializer_list<py::handle> pieces) {
    py::list parts;
    for (py::handle p : pieces) parts.append(p);
    // PyUnicode_Join with an empty separator concatenates the pieces in their given order.
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(py::str("").ptr(), parts.ptr())).release());
}

void say(py::handle line) {
    // As print(line): the text, then the end of line, as two writes to the one stream held.
    write_program_output({line, py::str("\n")});
}

void say(std::string_view line) { say(py::str(line.data(), line.size())); }

py::object host_import(const char* name, py::handle globals, const py::list& fromlist) {
    py::object imp = py::module_::import("builtins").attr("__import__");
    // Level 0 makes the import absolute, and locals are passed as None.
    return imp(py::str(name), globals, py::none(), fromlist, 0);
}

py::object import_name(py::handle module, const char* name) { return import_from(module, name); }

// Matching on Exception leaves out the BaseException-only classes, such as KeyboardInterrupt and
// SystemExit.
bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

}  // namespace tollmark::scripts

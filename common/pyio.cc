#include "pyio.h"

#include <string>

namespace tollmark {

namespace {

const char* sys_name(StdStream which) { return which == StdStream::kStdout ? "stdout" : "stderr"; }

// sys.<stream> now, held; an empty object when there is nothing to write to.
py::object stream_now(StdStream which, IfMissing missing) {
    const char* name = sys_name(which);
    PyObject* f = PySys_GetObject(name);  // borrowed; null, with no error set, when missing
    if (!f) {
        if (missing == IfMissing::kDrop) return py::object();
        PyErr_Format(PyExc_RuntimeError, "lost sys.%s", name);
        throw py::error_already_set();
    }
    if (f == Py_None) return py::object();
    return py::reinterpret_borrow<py::object>(f);
}

}  // namespace

void write_std(StdStream which, std::initializer_list<py::handle> pieces, bool flush, IfMissing missing) {
    py::object f = stream_now(which, missing);
    if (!f) return;
    for (py::handle piece : pieces) f.attr("write")(piece);
    if (flush) f.attr("flush")();
}

void write_std(StdStream which, std::string_view text, bool flush) {
    py::object f = stream_now(which, IfMissing::kDrop);
    if (!f) return;
    f.attr("write")(py::str(text.data(), text.size()));
    if (flush) f.attr("flush")();
}

void write_stdout(std::string_view text) { write_std(StdStream::kStdout, text, false); }
void write_stderr(std::string_view text) { write_std(StdStream::kStderr, text, false); }
void print_stderr(std::string_view line) { write_std(StdStream::kStderr, std::string(line) + "\n", true); }
void print_stdout(std::string_view line) { write_std(StdStream::kStdout, std::string(line) + "\n", false); }

std::string package_of(std::string_view module_name) {
    auto i = module_name.rfind('.');
    return i == std::string_view::npos ? std::string() : std::string(module_name.substr(0, i));
}

py::module_ import_sibling(std::string_view own_name, std::string_view sibling) {
    std::string pkg = package_of(own_name);
    std::string full = pkg.empty() ? std::string(sibling) : pkg + "." + std::string(sibling);
    return py::module_::import(full.c_str());
}

}  // namespace tollmark

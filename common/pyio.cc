#include "pyio.h"

#include <string>

namespace tollmark {

namespace {
void write_to(const char* stream, std::string_view text, bool flush) {
    PyObject* f = PySys_GetObject(stream);  // borrowed
    if (!f || f == Py_None) return;
    // Held for both calls: write() may itself replace sys.<stream>, dropping the last other reference.
    py::object h = py::reinterpret_borrow<py::object>(f);
    h.attr("write")(py::str(text.data(), text.size()));
    if (flush) h.attr("flush")();
}
}  // namespace

void write_stdout(std::string_view text) { write_to("stdout", text, false); }
void write_stderr(std::string_view text) { write_to("stderr", text, false); }
void print_stderr(std::string_view line) { write_to("stderr", std::string(line) + "\n", true); }
void print_stdout(std::string_view line) { write_to("stdout", std::string(line) + "\n", false); }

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

// Output through the host's sys.stdout / sys.stderr objects (no 1,000-byte cut), and imports of
// sibling modules by the absolute name derived from the importing module's own name.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace tollmark {
namespace py = pybind11;

void write_stdout(std::string_view text);  // sys.stdout.write(text)
void write_stderr(std::string_view text);  // sys.stderr.write(text)
void print_stderr(std::string_view line);  // line + "\n" to sys.stderr, flushed
void print_stdout(std::string_view line);  // line + "\n" to sys.stdout

// The package of `module_name` ("a.b.c" -> "a.b"; "c" -> "").
std::string package_of(std::string_view module_name);
// Imports `sibling` from the package that holds the module named `own_name`.
py::module_ import_sibling(std::string_view own_name, std::string_view sibling);

}  // namespace tollmark

// Names and kinds the analysis operations derive from paths, call targets and chunks.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::facade {
namespace py = pybind11;

// The module name of a source path: its final component without the last extension, where
// leading dots start none (src/pkg/utils.py -> utils, .env -> .env, a.tar.gz -> a.tar). The path
// is taken as it is (not normalised). A path that is not text goes through the host's
// os.path.basename and os.path.splitext, with their errors.
py::object module_name(py::handle path);

// The short name of a dotted name: the text after its last "." (Parser.parse -> parse), the
// whole text when it holds none. A value that is not text raises the host's error of
// `"." in value` (a TypeError for None).
py::object short_name(py::handle dotted);

// The first dotted part of an imported module name (a.b.c -> a, .utils -> ""). A value that is
// not text raises the host's AttributeError of value.split.
py::object first_part(py::handle dotted);

// Whether a call target reaches a module: it equals the module name or begins with the module
// name followed by ".". Plain, case-sensitive text comparisons; a target that is not text and not
// equal to the name raises the host's error of target.startswith (AttributeError for None).
class ModuleTarget {
public:
    explicit ModuleTarget(py::handle module);
    bool reached_by(py::handle target) const;

private:
    py::object name_;
    py::object prefix_;  // name + "."
};


// text.startswith(prefix): exact texts are compared here, anything else goes through its own
// startswith (AttributeError for None).
bool starts_with(py::handle text, py::handle prefix);

// Whether a chunk defines a function: its "type" equals "function" or "method".
bool defines_function(py::handle chunk);

}  // namespace tollmark::facade

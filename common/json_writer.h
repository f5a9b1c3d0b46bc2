// Native JSON writer over live Python objects: the body of json_dumps (see json.h).
//
// Output is what the host's json.dumps(obj, indent=..., sort_keys=..., default=...) writes with
// ensure_ascii, allow_nan and check_circular on, byte for byte:
// - None/True/False as null/true/false; str (and subclasses) as ASCII-escaped literals; int (and
//   subclasses) as int.__repr__; float (and subclasses) as float.__repr__, NaN, Infinity,
//   -Infinity; list and tuple as arrays, dict as objects (subclasses through their own iteration
//   and items(), as the host's encoder takes them); empty containers as [] and {} at any indent.
// - Keys: str as is; float, True/False/None and int coerced to text as the host does.
// - With default_str, any other value is written as the literal of str(value).
// Failures raise the host's exceptions and nothing is returned: TypeError "keys must be str, int,
// float, bool or None, not <type>" (the type named as the running host's json names it: its
// encoders differ, by indent and by version), TypeError "Object of type <name> is not JSON
// serializable", ValueError "Circular reference detected", TypeError from sorting keys of kinds
// that do not compare, RecursionError on nesting deeper than the interpreter's recursion limit
// (or than a fixed C-stack bound), and whatever str(value) or a subclass's iteration raises.
#pragma once

#include "json.h"

namespace tollmark {

std::string json_write(py::handle obj, const JsonWriteOptions& opts);
py::str json_write_text(py::handle obj, const JsonWriteOptions& opts);

}  // namespace tollmark

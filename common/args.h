// Argument checks with the exact error texts the host's callers see.
//
// Every module takes its parameters as py::object and passes them through these helpers, so a
// wrong kind raises TypeError("Argument '<name>' has incorrect type (expected <kind>, got <kind>)")
// before the operation starts, and a collaborator's wrong result raises
// TypeError("Expected <kind>, got <kind>").
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace tollmark {
namespace py = pybind11;

// The host's name of an object's kind ("int", "str", "NoneType", ...).
std::string kind_name(py::handle obj);

// Raises TypeError "Argument '<name>' has incorrect type (expected <expected>, got <kind>)".
[[noreturn]] void raise_arg_type(const char* name, const char* expected, py::handle got);

// Raises TypeError "Expected <expected>, got <kind>".
[[noreturn]] void raise_expected(const char* expected, py::handle got);

// Exact-kind parameters (a subclass is refused). With none_ok, None passes and is returned as is.
py::str arg_str(py::handle v, const char* name, bool none_ok = false);
py::list arg_list(py::handle v, const char* name, bool none_ok = false);
py::dict arg_dict(py::handle v, const char* name, bool none_ok = false);
py::set arg_set(py::handle v, const char* name, bool none_ok = false);

// Integer parameter: an int unchanged, any other number truncated toward zero (a bool counts as
// 0 or 1); a non-number raises the argument type error (expected int); a NaN or infinite float
// raises the host's ValueError/OverflowError. Returns an exact Python int (arbitrary size).
py::int_ arg_int(py::handle v, const char* name, bool none_ok = false);

// The same, for callers that need a machine integer: values beyond 64 bits are clamped.
int64_t arg_int64(py::handle v, const char* name);

// Fractional parameter: any number (int, bool, float, Fraction, Decimal, numpy scalars); another
// kind raises the argument type error (expected float). Returns the host's float() of it.
double arg_float(py::handle v, const char* name);

// Fractional parameter taken as the host converts a real number to a double (float, int, or any
// object with __float__ or __index__): another kind raises the host's own conversion error,
// TypeError("must be real number, not <kind>").
double arg_real(py::handle v);

// Collaborator results declared as dict/list: an exact dict/list or None passes, anything else
// raises "Expected dict, got <kind>" / "Expected list, got <kind>".
void expect_dict(py::handle v);
void expect_list(py::handle v);

// Truthiness as the host computes it (raises what __bool__ raises).
bool truthy(py::handle v);

}  // namespace tollmark

// Call signatures for the functions and methods a module defines, in the host's own form.
//
// pybind11's automatic signatures are off (they would change the help texts), so by itself a bound
// function shows as `name(...)` in help() and inspect.signature fails on it. The host reads a
// builtin's signature from its doc: a doc that begins with `name(params)\n--\n\n` yields
// `__text_signature__` `(params)` and `__doc__` the rest (None when the rest is empty).
// add_text_signatures puts that prefix in front of each function's doc, built from the parameter
// names and defaults the definitions declared, so `__doc__` stays exactly what the definitions gave.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark {
namespace py = pybind11;

// Gives a text signature to every pybind11 function of module `m` (its own, not the ones it took
// from other modules) and to every method, static method and constructor of the classes defined in
// `m` (the constructor's gives help(Class) and inspect.signature(Class) the call that makes one,
// `self` left out). A method's first parameter is a plain `self` and a module function has no
// `$module`: pybind11 keeps its own record as every function's `__self__`, so inspect would drop a
// `$self` from the unbound method too, and getfullargspec would list a `$module`. An overloaded
// function (no single signature) and a function that already has a text signature are left as
// they are; so are properties. Call it once, after the module's definitions ran; it raises only
// what the host raises while it reads the module's attributes.
void add_text_signatures(py::module_ m);

}  // namespace tollmark

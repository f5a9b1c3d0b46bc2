// Every function a module binds settles before it answers (common/holds.h): the calls that an
// operation made wait while it held a lock of ours run before its caller gets the answer, whatever
// the operation, so no binding can forget it.
//
// pybind11 calls each bound function through one dispatcher per module; the function objects the
// module defines get this module's settling dispatcher in its place, which calls pybind11's and then
// settles: module functions, and in each of its classes the methods, static and class methods,
// constructors and the accessors of every property (those of def_readwrite and def_readonly members
// included), whichever of pybind11's wrappers (instance method, static or class method, property)
// holds them. A record field's read through an instance calls no accessor: it takes the member
// straight from the native record, and runs nothing that could settle (common/recordfields.h). A function a module makes at load and hands on elsewhere goes through settling();
// the shared layer's own C methods (the records' __reduce__, __getstate__ and __setstate__, the
// class guard's __reduce__, the factory default's __copy__ and __deepcopy__) and the hooks a forked
// child runs settle as they answer.
// Functions made while an operation runs (a callback handed to a collaborator) run inside that
// operation, which settles.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark {
namespace py = pybind11;

// Puts the settling dispatcher in every function that module `m` defines, once the definitions are
// complete and before anything wraps them. Needs the GIL; raises what the host raises while it
// reads the dicts.
void settle_every_call(py::module_ m);

// `f`, a function this module made with pybind11 that its dicts do not hold (a record field's default
// factory), with the settling dispatcher. Needs the GIL.
py::cpp_function settling(py::cpp_function f);

}  // namespace tollmark

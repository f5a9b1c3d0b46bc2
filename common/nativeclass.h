// What every bound class of ours answers to the plain statements the host allows on any class.
//
// pybind11 leaves a bound class open to statements that the host answers with an exception for its
// own classes but that reach a native part which is not there or not of the right kind:
//   - an instance made by `cls.__new__(cls)` alone has no native part; pybind11 hands its methods
//     uninitialised memory in its place;
//   - pickle protocols 0 and 1 (and `__reduce__()`) call the common base type of every bound
//     class, whose constructor throws a C++ exception out of the host's C call;
//   - `obj.__class__ = Other` passes the host's layout check between any two bound classes, so the
//     native part is then read and freed as another C++ type;
//   - `__init__` called again on an initialised object is silently ignored.
// guard_native_classes gives every class a module binds the plain class's answer, or an exception;
// the module machinery (common/module.h) calls it for every module, so no class is left out:
//   - a member of an instance whose native part was never made raises TypeError
//     "<class> object is not initialised: its __init__() never ran" (and nothing is allocated);
//   - pickle, copy and `__reduce__()` / `__reduce_ex__(n)` answer as protocol 2 does, at every
//     protocol: a class without a reduction of its own raises TypeError "cannot pickle '<class>'
//     object" unless a subclass asks for `__new__` arguments or has its own `__getstate__`;
//   - `__class__` assignment between two different bound classes (or their Python subclasses)
//     raises the host's TypeError "__class__ assignment: ... object layout differs from ...";
//     between a bound class and its own Python subclasses the host's own layout check decides, as
//     before;
//   - a second `__init__` rebuilds the object when its class allows that (allow_reinit), as a plain
//     class's `__init__` would, and raises TypeError "<class>.__init__() cannot run again on an
//     initialised object; make a new one" otherwise;
//   - the common base type itself refuses to make instances: TypeError "cannot create
//     'pybind11_object' instances";
//   - `__class__` set to a class made in Python straight on the common base type raises the same
//     layout TypeError.
// None of this costs a member read, a method call, a copy or a pickle anything: the checks sit
// where pybind11 would otherwise allocate a missing native part, in the type's layout record, and
// in `__init__`, which `cls(...)` reaches through the type's own init slot.
// Everything here needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark {
namespace py = pybind11;

// Declares that the native part of `cls` holds nothing but what the class's settable properties
// and its instances' __dict__ show. A second `__init__` on an initialised instance then builds a
// fresh instance of `cls` with the same arguments and takes its properties and __dict__ entries
// over (other __dict__ entries stay), as a plain class's `__init__` sets its attributes anew; bad
// arguments raise before anything changes. Call while the module defines the class.
void allow_reinit(py::handle cls);

// Makes the common base type of bound classes refuse to make instances of a type that has no
// bound class among its bases (once per process, whichever module comes first). Called by the
// module machinery before a module's definitions run, so every class made after it inherits it.
// The base type is shared with every other extension module of the process built with a
// compatible pybind11, and so are the classes made on it, whose constructor function the guard
// replaces too: all or nothing. On failure nothing is changed and ImportError is raised; a later
// import tries again from the same state.
void guard_common_base();

// Gives every bound class that module `m` defined (nested ones included; classes it took from
// other modules are left to theirs) the answers above. Called by the module machinery after the
// definitions ran and the text signatures were given; raises ImportError when a module binds more
// classes than the guard has room for.
void guard_native_classes(py::module_ m);

// The TypeError of a member used on an instance of `type` (a bound class) whose native part was
// never made.
[[noreturn]] void raise_not_initialised(PyTypeObject* type);

}  // namespace tollmark

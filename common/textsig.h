// Call signatures for the functions and methods a module defines, in the host's own form.
//
// pybind11's automatic signatures are off (they would change the help texts), so by itself a bound
// function shows as `name(...)` in help() and inspect.signature fails on it. The host reads a
// builtin's signature from its doc: a doc that begins with `name(params)\n--\n\n` yields
// `__text_signature__` `(params)` and `__doc__` the rest (None when the rest is empty).
// add_text_signatures puts that prefix in front of each function's doc, built from the parameter
// names and defaults the definitions declared, so `__doc__` stays exactly what the definitions gave.
//
// A default made anew for each call (a new list or dict, the time of the call) is declared as
// factory_default(), which the host's signatures show as `<factory>`, the way inspect shows a
// dataclass field's default_factory. A text signature carries only literals, and inspect refuses
// one that writes `<factory>`, so a function with such a default gets no text signature (help()
// shows `name(...)` for it, as for any builtin without one). A class whose constructor has such a
// default reads as a dataclass's does instead: its `__init__` entry is a constructor entry (below)
// whose `__signature__` is the whole call, `self` first, and the class gets the call without
// `self` as its `__signature__`; both show `<factory>` for those parameters, and binding them with
// apply_defaults builds what leaving the arguments out builds.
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
// function (no single signature), a function that already has a text signature and one with a
// factory_default() among its defaults (above) are left as they are; so are properties. Call it
// once, after the module's definitions ran; it raises only what the host raises while it reads the
// module's attributes.
//
// A class whose own constructor (one overload) has a factory_default() among its defaults, with
// parameters that make a valid inspect.Signature, gets two things in its dict:
//   - `__init__` becomes a constructor entry around the same function: it passes its calls
//     straight on to the function (on an instance it answers a bound method of itself; on the
//     class, itself; the host's method calls skip the binding, as for a builtin method). `cls(...)`
//     does not pass through it (the class guard's init slot calls the function). It answers
//     `__signature__` (the whole call, `self` first, each default the declared object itself),
//     `__name__`, `__qualname__`, `__module__`, `__doc__` (the function's), `__text_signature__`
//     None and `__annotations__` an empty dict (a new one on each read), as a Python function
//     without annotations does, so inspect, typing.get_type_hints and help() read it, also through
//     a decorator's `__wrapped__`; its `__call__` is the entry itself, so a mock made with autospec
//     from it takes the same signature. It does not pickle (nor did the instance method it replaces).
//   - `__signature__` (unless the class has one of its own): the constructor's parameters without
//     `self`. It answers on the class and on a subclass while the `__init__` they resolve is the
//     bound constructor (pybind11's function or the class guard's around it, as an instance method
//     or a constructor entry) and their `__new__` the class's; elsewhere (an instance, a subclass
//     with a constructor of its own, a class whose `__init__` was replaced, by a decorator or a
//     test's patch) it raises AttributeError, so inspect goes on as it would without it and reads
//     the other function, as for a plain class.
// Both signatures are made into inspect.Signature on first use (inspect is imported then, not at
// load: whoever reads them, inspect.signature or help, has inspect loaded already, so that import
// only finds it, while importing it at load would about double the load time of a module with such
// a class).
void add_text_signatures(py::module_ m);

// The function behind a method entry of a class's dict: an instance method's function, or the
// function a constructor entry calls; null for any other object. Borrowed.
PyObject* method_function(PyObject* entry);

// A new entry of the same kind as `entry` (one that method_function answers for) around another
// builtin function `function`: an instance method, or a constructor entry with the same signature,
// name and module. Raises (error_already_set) when the host cannot make it.
py::object method_entry_like(PyObject* entry, PyObject* function);

// The default of a parameter whose value is made anew for each call, as a dataclass field's
// default_factory: `py::arg("tags") = factory_default()`. The function takes it as "not given"
// (is_factory_default) and makes the value itself, so a signature bound with apply_defaults builds
// what leaving the argument out builds. Its repr is `<factory>`; copy and deepcopy give the object
// itself; its type makes no instances from Python, and it does not pickle. The shared layer is
// linked into each extension module, so each module has an object of its own.
py::object factory_default();
bool is_factory_default(py::handle value);

}  // namespace tollmark

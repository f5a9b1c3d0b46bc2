// Module initialisation shared by every extension module.
//
// TM_MODULE(name, m) { ... } replaces PYBIND11_MODULE. It uses multi-phase initialisation, so the
// definitions run with the module's own __name__ and __file__ already set, and it survives the
// same shared object being imported under a second name in one process (a package that is also
// imported as a top-level package): the second module shares the classes and functions of the
// first instead of registering its classes twice. Automatic signatures are off, so the help texts
// are exactly the ones given; after the body ran, every function and class of the module gets the
// host's text signature from its declared parameters (common/textsig.h), and then the answers to
// the plain statements the host allows on any class (an instance made by __new__ alone, pickle at
// any protocol, __class__ assignment, __init__ again): common/nativeclass.h.
//
// TM_SCRIPT_MODULE(name, m) { ... } runs its body on every load (programs that work when loaded);
// such a module must not register classes.
//
// Both load in the main interpreter only: a sub-interpreter's import fails at once with an
// ImportError that says so (module_slots below).
//
// A host error raised while the body runs (a missing module's import error, an error raised inside
// a module it imports) fails the load as that same error, as the plain imports would; any other
// C++ exception fails it as ImportError with the exception's text.
#pragma once

#include <pybind11/pybind11.h>

#include <array>

namespace tollmark {
namespace py = pybind11;

struct ModuleOnce {
    PyObject* first = nullptr;  // the first module object defined from this shared object
    bool run_every_load = false;
};

void run_module_exec(PyObject* pm, void (*define)(py::module_&), ModuleOnce& once);

// The slots of a module's definition: creation (pybind11's module object in the main interpreter;
// in a sub-interpreter, legacy or isolated, the import fails with ImportError "<module name> cannot
// be imported in a sub-interpreter: ..."), then `exec`; from 3.12 on also the declaration that the
// module does not support sub-interpreters, which makes the host refuse an isolated one's import
// with its own ImportError before creation. Nothing of pybind11 runs in a sub-interpreter: its
// set-up takes the main interpreter's GIL state (a wait for ever on 3.11), its class registry
// belongs to one interpreter (3.13 aborts the process at the first instance made in another), and
// a module's definitions are shared process-wide (ModuleOnce).
using ModuleSlots = std::array<PyModuleDef_Slot, 4>;
ModuleSlots module_slots(int (*exec)(PyObject*));

// What a module's PyInit_ function answers: `def`, ready for the host's multi-phase load, after
// pybind11's process-wide state is set up when the main interpreter is the active one (null with
// ImportError set when that fails).
PyObject* module_entry(PyModuleDef* def);

// `from <module> import <name>` as the host does it: the module's attribute, else an already
// imported submodule of that name, else the host's ImportError "cannot import name ..." (with the
// module's file, or "unknown location"). An error other than AttributeError passes unchanged.
py::object import_from(py::handle module, const char* name);

}  // namespace tollmark

#define TM_MODULE_IMPL(name, variable, every)                                                     \
    static void tm_define_##name(::pybind11::module_&);                                            \
    static ::tollmark::ModuleOnce tm_once_##name{nullptr, every};                                  \
    static int tm_exec_##name(PyObject* pm) {                                                      \
        try {                                                                                      \
            ::tollmark::run_module_exec(pm, &tm_define_##name, tm_once_##name);                    \
            return 0;                                                                              \
        }                                                                                          \
        catch (::pybind11::error_already_set & e) {                                                \
            e.restore(); /* the load fails with the host's own error, unwrapped */                 \
        }                                                                                          \
        catch (const std::exception& e) {                                                          \
            ::pybind11::set_error(PyExc_ImportError, e.what());                                    \
        }                                                                                          \
        return -1;                                                                                 \
    }                                                                                              \
    PYBIND11_PLUGIN_IMPL(name) {                                                                   \
        PYBIND11_CHECK_PYTHON_VERSION                                                              \
        static ::tollmark::ModuleSlots tm_slots = ::tollmark::module_slots(&tm_exec_##name);       \
        static PyModuleDef tm_def{PyModuleDef_HEAD_INIT, PYBIND11_TOSTRING(name), nullptr, 0,      \
                                  nullptr, tm_slots.data(), nullptr, nullptr, nullptr};            \
        return ::tollmark::module_entry(&tm_def);                                                  \
    }                                                                                              \
    void tm_define_##name(::pybind11::module_& variable)

#define TM_MODULE(name, variable) TM_MODULE_IMPL(name, variable, false)
#define TM_SCRIPT_MODULE(name, variable) TM_MODULE_IMPL(name, variable, true)

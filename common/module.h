// Module initialisation shared by every extension module.
//
// TM_MODULE(name, m) { ... } replaces PYBIND11_MODULE. It uses multi-phase initialisation, so the
// definitions run with the module's own __name__ and __file__ already set, and it survives the
// same shared object being imported under a second name in one process (a package that is also
// imported as a top-level package): the second module shares the classes and functions of the
// first instead of registering its classes twice. Automatic signatures are off, so the help texts
// are exactly the ones given; after the body ran, every function and class of the module gets the
// host's text signature from its declared parameters (common/textsig.h).
//
// TM_SCRIPT_MODULE(name, m) { ... } runs its body on every load (programs that work when loaded);
// such a module must not register classes.
//
// Both load in the main interpreter only: a sub-interpreter's import fails at once with an
// ImportError that says so (module_entry below).
//
// A host error raised while the body runs (a missing module's import error, an error raised inside
// a module it imports) fails the load as that same error, as the plain imports would; any other
// C++ exception fails it as ImportError with the exception's text.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark {
namespace py = pybind11;

struct ModuleOnce {
    PyObject* first = nullptr;  // the first module object defined from this shared object
    bool run_every_load = false;
};

void run_module_exec(PyObject* pm, void (*define)(py::module_&), ModuleOnce& once);

// The slots of a module's definition: pybind11's module creation, then `exec`; from 3.12 on also
// the declaration that the module does not support sub-interpreters.
using ModuleSlots = py::detail::slots_array;
ModuleSlots module_slots(int (*exec)(PyObject*));

// What a module's PyInit_ function answers. In the main interpreter: `def`, ready for the host's
// multi-phase load, once pybind11's process-wide state is set up (null with ImportError set when
// that fails). In any sub-interpreter (legacy or isolated): a definition whose creation fails the
// import with ImportError "<module name> cannot be imported in a sub-interpreter: ...", decided
// before anything of pybind11 runs, since pybind11's set-up takes the main interpreter's GIL state
// and would wait for ever (3.11) or leave classes that a sub-interpreter cannot instantiate (3.12
// on). `def` stays untouched then.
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

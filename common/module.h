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

// `from <module> import <name>` as the host does it: the module's attribute, else an already
// imported submodule of that name, else the host's ImportError "cannot import name ..." (with the
// module's file, or "unknown location"). An error other than AttributeError passes unchanged.
py::object import_from(py::handle module, const char* name);

}  // namespace tollmark

#define TM_MODULE_IMPL(name, variable, every)                                                     \
    static void tm_define_##name(::pybind11::module_&);                                            \
    static ::tollmark::ModuleOnce tm_once_##name{nullptr, every};                                        \
    PYBIND11_MODULE_PYINIT(name)                                                                   \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                                     \
        try {                                                                                      \
            ::tollmark::run_module_exec(pm, &tm_define_##name, tm_once_##name);                          \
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
    void tm_define_##name(::pybind11::module_& variable)

#define TM_MODULE(name, variable) TM_MODULE_IMPL(name, variable, false)
#define TM_SCRIPT_MODULE(name, variable) TM_MODULE_IMPL(name, variable, true)

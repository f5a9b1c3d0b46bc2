#include "module.h"

namespace tollmark {

void run_module_exec(PyObject* pm, void (*define)(py::module_&), ModuleOnce& once) {
    py::detail::ensure_internals();
    auto m = py::reinterpret_borrow<py::module_>(pm);
    if (once.first == nullptr || once.run_every_load) {
        py::options opts;
        opts.disable_function_signatures();
        opts.disable_enum_members_docstring();
        define(m);
        if (once.first == nullptr) {
            Py_INCREF(pm);  // kept for the life of the process, like the shared object itself
            once.first = pm;
        }
        return;
    }
    // A second name for the same shared object: take over the first module's definitions.
    static const char* own[] = {"__name__", "__file__", "__spec__", "__loader__", "__package__",
                                "__path__", "__cached__", "__builtins__"};
    py::dict src = py::reinterpret_borrow<py::module_>(once.first).attr("__dict__");
    py::dict dst = m.attr("__dict__");
    for (auto item : src) {
        py::str key = py::reinterpret_borrow<py::str>(item.first);
        bool skip = false;
        for (const char* k : own) skip = skip || key.equal(py::str(k));
        if (!skip) dst[key] = item.second;
    }
}

}  // namespace tollmark

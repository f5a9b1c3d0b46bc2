#include "hostmods.h"

#include <cstring>
#include <utility>
#include <vector>

namespace tollmark {

namespace {

// Few names per module, so a list searched in order; guarded by the GIL. Never freed: operations
// may still run while the interpreter tears its modules down.
std::vector<std::pair<const char*, PyObject*>>& table() {
    static auto* kept = new std::vector<std::pair<const char*, PyObject*>>();
    return *kept;
}

PyObject* find(const char* name) {
    for (const auto& [kept_name, module] : table())
        if (std::strcmp(kept_name, name) == 0) return module;
    return nullptr;
}

PyObject* import_and_keep(const char* name) {
    PyObject* module = PyImport_ImportModule(name);
    if (!module) throw py::error_already_set();
    table().emplace_back(name, module);  // the table owns the reference
    return module;
}

}  // namespace

void import_host_modules(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (!find(name)) import_and_keep(name);
}

py::module_ host_module(const char* name) {
    PyObject* module = find(name);
    if (!module) module = import_and_keep(name);
    return py::reinterpret_borrow<py::module_>(module);
}

py::object host_attr(const char* module, const char* name) { return host_module(module).attr(name); }

}  // namespace tollmark

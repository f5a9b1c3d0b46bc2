/*
 * Finds the classes a module defines itself: a depth-first walk over the module's dict and each
 * found class's dict, visiting a class before recursing into it. items_of hands each level a
 * snapshot, so a visit may add to the dict it came from without disturbing the walk.
 */
#include "ownclasses.h"

#include "attrs.h"

#include <unordered_set>

namespace tollmark {

namespace {

bool defined_in(py::handle type, py::handle module_name) {
    py::object own = optional_attr(type, "__module__");
    return own && PyUnicode_Check(own.ptr()) && own.equal(module_name);
}

void visit_classes_in(py::handle mapping, py::handle module_name, std::unordered_set<PyObject*>& seen,
                      const std::function<void(py::handle)>& visit) {
    for (py::handle item : items_of(mapping)) {
        py::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
        // The seen set skips a class met again under another name or through a nested alias, so
        // each class is visited once and a class reachable from itself cannot recurse forever.
        if (!PyType_Check(value.ptr()) || !defined_in(value, module_name) || !seen.insert(value.ptr()).second)
            continue;
        visit(value);
        visit_classes_in(value.attr("__dict__"), module_name, seen, visit);
    }
}

}  // namespace

py::list items_of(py::handle mapping) {
    PyObject* items = PyMapping_Items(mapping.ptr());
    if (items == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(items);
}

void for_each_own_class(py::module_ m, const std::function<void(py::handle cls)>& visit) {
    std::unordered_set<PyObject*> seen;
    visit_classes_in(m.attr("__dict__"), m.attr("__name__"), seen, visit);
}

}  // namespace tollmark

/*
 * Keeps one object per interpreter under `name` in the interpreter-state dict. When a capsule is
 * already there, its pointer is returned; otherwise make() builds the object, which is published
 * as a capsule with no destructor.
 */
#include "processwide.h"

#include "hostnames.h"

#include <pybind11/pybind11.h>

namespace tollmark {
namespace py = pybind11;

void* process_wide(const char* name, void* (*make)()) {
    PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!shared) throw py::error_already_set();
    PyObject* capsule = dict_item(shared, name);  // borrowed
    if (capsule) {
        void* found = PyCapsule_GetPointer(capsule, name);
        if (!found) throw py::error_already_set();
        return found;
    }
    void* made = make();
    // PyCapsule_New refuses a null pointer, so a make() answering null raises here and is never
    // published.
    py::object published = py::reinterpret_steal<py::object>(PyCapsule_New(made, name, nullptr));
    if (!published || PyDict_SetItemString(shared, name, published.ptr()) != 0) throw py::error_already_set();
    return made;
}

}  // namespace tollmark

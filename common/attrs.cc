/*
 * Turns pycompat::get_optional_attr into an object that is null when only AttributeError was
 * raised. Any other failure becomes error_already_set, and has_attr tests only whether that object
 * is null.
 */
#include "attrs.h"

#include "pycompat.h"

namespace tollmark {

py::object optional_attr(py::handle obj, py::handle name) {
    PyObject* found = nullptr;
    if (pycompat::get_optional_attr(obj.ptr(), name.ptr(), &found) < 0) throw py::error_already_set();
    // On a missing attribute `found` stays null, and stealing null gives an empty object.
    return py::reinterpret_steal<py::object>(found);
}

py::object optional_attr(py::handle obj, const char* name) {
    PyObject* key = PyUnicode_FromString(name);
    if (!key) throw py::error_already_set();
    // Owning the key releases it even when the look-up throws.
    py::object owned_key = py::reinterpret_steal<py::object>(key);
    return optional_attr(obj, owned_key);
}

// The cast tests the pointer, not the attribute's truth, so an attribute whose value is None or 0
// still counts as present.
bool has_attr(py::handle obj, py::handle name) { return static_cast<bool>(optional_attr(obj, name)); }

bool has_attr(py::handle obj, const char* name) { return static_cast<bool>(optional_attr(obj, name)); }

}  // namespace tollmark

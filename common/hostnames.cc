/*
 * Looks a C string up in a dict through a temporary key; null without an error set means missing.
 */
#include "hostnames.h"

namespace tollmark {

PyObject* dict_item(PyObject* dict, const char* name) {
    PyObject* key = PyUnicode_FromString(name);
    if (!key) throw py::error_already_set();
    PyObject* found = PyDict_GetItemWithError(dict, key);  // borrowed
    Py_DECREF(key);
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    return found;
}

}  // namespace tollmark

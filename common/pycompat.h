// The host's C API calls whose form differs between the interpreter versions we build for
// (CPython 3.11, 3.12, 3.13), and the few calls outside the host's public API that we rely on.
// Every module reaches them through here, so one file says which call each version gets.
//
// All functions need the GIL held, except where one says otherwise. None of them owns or changes
// what it is given.
#pragma once

#include <Python.h>

namespace tollmark::pycompat {

// Looks up attribute `name` of `obj` without raising when it is missing.
// Returns 1 and a new reference in *out when found; 0 and *out null when the look-up raised
// AttributeError (cleared); -1 and *out null with the error set for any other failure.
inline int get_optional_attr(PyObject* obj, PyObject* name, PyObject** out) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, out);
#else
    return _PyObject_LookupAttr(obj, name, out);
#endif
}

// A new empty dict with room for `expected` items without resizing; null with the error set on
// failure. Present with the same meaning in 3.11 to 3.13.
inline PyObject* new_presized_dict(Py_ssize_t expected) { return _PyDict_NewPresized(expected); }

// The attribute `name` as found along `type`'s method resolution order, without descriptors
// applied and without raising: a borrowed reference, or null when no class defines it.
// Present with the same meaning in 3.11 to 3.13.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

// The slot that holds `obj`'s instance dict, or null when its type has none. The slot itself may
// hold null (no dict made yet). Instances whose attributes live inline (3.11 on) get their dict
// made by this call; when that fails the answer is null with the error cleared. Present with the
// same meaning in 3.11 to 3.13.
inline PyObject** instance_dict_slot(PyObject* obj) { return _PyObject_GetDictPtr(obj); }

// Makes sure a str's canonical form exists before its data is read: 0 on success, -1 with the
// error set. From 3.12 on every str is always in that form.
inline int ready_text(PyObject* s) {
#if PY_VERSION_HEX >= 0x030C0000
    (void)s;
    return 0;
#else
    return PyUnicode_READY(s);
#endif
}

// True once the interpreter is finishing (Py_FinalizeEx past its exit hooks). An atomic read;
// callable from any thread, with or without the GIL.
inline bool is_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace tollmark::pycompat

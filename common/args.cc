/*
 * Checks caller arguments and converts them. Each helper either hands the argument back as a
 * Python object of the asked kind or sets the host's TypeError and throws error_already_set, so
 * pybind11 passes the exact text on unchanged. The str, list, dict and set checks compare exact
 * types, but the numeric ones accept any number the host can convert.
 */
#include "args.h"

#include <climits>

namespace tollmark {

std::string kind_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

void raise_arg_type(const char* name, const char* expected, py::handle got) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, expected, Py_TYPE(got.ptr())->tp_name);
    throw py::error_already_set();
}

void raise_expected(const char* expected, py::handle got) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected, Py_TYPE(got.ptr())->tp_name);
    throw py::error_already_set();
}

namespace {
template <typename T>
T exact_or_raise(py::handle v, const char* name, bool none_ok, PyTypeObject* type, const char* kind) {
    // Py_IS_TYPE compares the type pointer, so a subclass fails. With none_ok, None is returned
    // borrowed, so the typed result may actually hold None.
    if (Py_IS_TYPE(v.ptr(), type) || (none_ok && v.is_none())) return py::reinterpret_borrow<T>(v);
    // raise_arg_type never returns, so no return is needed after it.
    raise_arg_type(name, kind, v);
}
}  // namespace

py::str arg_str(py::handle v, const char* name, bool none_ok) {
    return exact_or_raise<py::str>(v, name, none_ok, &PyUnicode_Type, "str");
}
py::list arg_list(py::handle v, const char* name, bool none_ok) {
    return exact_or_raise<py::list>(v, name, none_ok, &PyList_Type, "list");
}
py::dict arg_dict(py::handle v, const char* name, bool none_ok) {
    return exact_or_raise<py::dict>(v, name, none_ok, &PyDict_Type, "dict");
}
py::set arg_set(py::handle v, const char* name, bool none_ok) {
    return exact_or_raise<py::set>(v, name, none_ok, &PySet_Type, "set");
}

py::int_ arg_int(py::handle v, const char* name, bool none_ok) {
    PyObject* o = v.ptr();
    if (PyLong_CheckExact(o)) return py::reinterpret_borrow<py::int_>(v);
    if (none_ok && o == Py_None) return py::reinterpret_borrow<py::int_>(v);
    // str, bytes and bytearray are refused even when a subclass defines a numeric method, so "3"
    // never becomes 3.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PyNumber_Check(o))
        raise_arg_type(name, "int", v);
    // For example 2.9 gives 2, -2.9 gives -2, and True (not an exact int) gives 1.
    PyObject* r = PyNumber_Long(o);  // truncates toward zero; NaN/inf raise the host's errors
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(r);
}

int64_t arg_int64(py::handle v, const char* name) {
    py::int_ i = arg_int(v, name);
    int overflow = 0;
    // When overflow is set, r is -1 and not used. For example 2**70 sets overflow to 1 and returns
    // INT64_MAX.
    long long r = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow > 0) return INT64_MAX;
    if (overflow < 0) return INT64_MIN;
    return r;
}

double arg_float(py::handle v, const char* name) {
    PyObject* o = v.ptr();
    double d;
    // PyLong_Check includes bool. An int too large for a double makes PyFloat_AsDouble raise
    // OverflowError, which is caught below.
    if (PyFloat_Check(o) || PyLong_Check(o)) {
        d = PyFloat_AsDouble(o);
    } else if (!PyUnicode_Check(o) && !PyBytes_Check(o) && !PyByteArray_Check(o) && PyNumber_Check(o)) {
        PyObject* f = PyNumber_Float(o);  // Fraction, Decimal, numpy scalars: the host's float()
        if (!f) throw py::error_already_set();
        d = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
    } else {
        raise_arg_type(name, "float", v);
    }
    // A result of -1.0 is also a real value, so only a pending error marks a failure. For example
    // arg_float(-1) returns -1.0.
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// No kind check is made here, so the conversion and its error text are the host's.
double arg_real(py::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

void expect_dict(py::handle v) {
    if (!PyDict_CheckExact(v.ptr()) && !v.is_none()) raise_expected("dict", v);
}
void expect_list(py::handle v) {
    if (!PyList_CheckExact(v.ptr()) && !v.is_none()) raise_expected("list", v);
}

bool truthy(py::handle v) {
    // PyObject_IsTrue answers -1 when __bool__ or __len__ raised.
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

}  // namespace tollmark

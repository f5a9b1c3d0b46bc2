/*
 * Orders two keys for the keyword trees. A pair of exact str is compared directly by code point.
 * Any other pair goes through the host's rich comparisons, and their errors are raised again.
 */
#include "text_order.h"

namespace tollmark::outline {

namespace {
bool both_text(py::handle a, py::handle b) {
    return PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr());
}

Order from_compare(int c) {
    // PyUnicode_Compare answers -1 both for "less" and for failure, so only a pending error tells
    // the two apart.
    if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
    return c < 0 ? Order::Before : (c > 0 ? Order::After : Order::Equal);
}

bool rich(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
}  // namespace

Order order_for_insert(py::handle key, py::handle other) {
    if (both_text(key, other)) return from_compare(PyUnicode_Compare(key.ptr(), other.ptr()));
    if (rich(key, other, Py_LT)) return Order::Before;
    if (rich(key, other, Py_GT)) return Order::After;
    return Order::Equal;
}

Order order_for_search(py::handle key, py::handle other) {
    if (both_text(key, other)) return from_compare(PyUnicode_Compare(key.ptr(), other.ptr()));
    // Equality is asked first, so a key counts as Equal only when == says so; a key that is
    // neither equal nor less goes After.
    if (rich(key, other, Py_EQ)) return Order::Equal;
    if (rich(key, other, Py_LT)) return Order::Before;
    return Order::After;
}

}  // namespace tollmark::outline

/*
 * QueryVector holds the query embedding once so each chunk vector can be scored by cosine
 * similarity against it. A query that cannot be turned into a list is marked unusable and every
 * score is 0.0. When every item is an exact float, the values and magnitude are kept as doubles.
 * Lists of exact floats are then scored in a native loop. Any other input goes through host
 * arithmetic on Python objects. Both paths take a zero magnitude as 1.0 and clamp non-positive
 * cosines to 0.0.
 */
#include "coding/retriever/vectorscore.h"

#include <cmath>

#include "common/args.h"
#include "common/hostmods.h"
#include "common/records.h"

namespace tollmark::seek {

QueryVector::QueryVector(py::handle vec) {
    // A falsy vector leaves every member at its default.
    if (!truthy(vec)) return;
    empty_ = false;
    try {
        items_ = as_list(vec);
    } catch (py::error_already_set& e) {
        // A conversion error that is swallowed here makes every later score 0.0.
        swallow_ordinary(e);
        unusable_ = true;
        return;
    }
    Py_ssize_t n = PyList_GET_SIZE(items_.ptr());
    floats_ = true;
    values_.reserve(static_cast<size_t>(n));
    double sq = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* x = PyList_GET_ITEM(items_.ptr(), i);
        // One non-float item sends every chunk to the host path, and the partial values_ are then
        // unused.
        if (!PyFloat_CheckExact(x)) { floats_ = false; break; }
        double d = PyFloat_AS_DOUBLE(x);
        values_.push_back(d);
        sq += d * d;
    }
    if (floats_) {
        magnitude_ = std::sqrt(sq);
        // Same rule as host_magnitude: an all-zero query gives a dot of 0, hence a cosine of 0,
        // instead of a division by zero.
        if (magnitude_ == 0.0) magnitude_ = 1.0;
    }
}

double QueryVector::score(py::handle chunk_vec) const {
    if (unusable_) return 0.0;
    if (floats_ && PyList_CheckExact(chunk_vec.ptr())) {
        bool ok = true;
        double s = native(chunk_vec.ptr(), ok);
        if (ok) return s;
    }
    return host(chunk_vec);
}

double QueryVector::native(PyObject* list, bool& ok) const {
    Py_ssize_t n = PyList_GET_SIZE(list);
    Py_ssize_t m = static_cast<Py_ssize_t>(values_.size());
    Py_ssize_t common = n < m ? n : m;
    PyObject** items = reinterpret_cast<PyListObject*>(list)->ob_item;
    double dot = 0.0, sq = 0.0;
    // As with zip, the dot uses only the common prefix, but each magnitude uses all of its own
    // items. A query of [1, 0] against a chunk of [1, 0, 1] gives dot 1, magnitudes 1 and √2, and
    // a cosine of about 0.707.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* x = items[i];
        // Partial sums are dropped, and score recomputes the whole chunk on the host path.
        if (!PyFloat_CheckExact(x)) { ok = false; return 0.0; }
        double c = PyFloat_AS_DOUBLE(x);
        if (i < common) dot += values_[static_cast<size_t>(i)] * c;
        sq += c * c;
    }
    double mag = std::sqrt(sq);
    if (mag == 0.0) mag = 1.0;
    double denom = magnitude_ * mag;
    if (denom == 0.0) return 0.0;  // the host's division raises here, and the error gives 0.0
    double cos = dot / denom;
    // A NaN fails this comparison and also gives 0.0.
    return cos > 0.0 ? cos : 0.0;
}

namespace {

// math.sqrt(sum of x*x for x in seq, from 0.0), a zero result taken as 1.0.
py::object host_magnitude(py::handle seq, py::handle sqrt) {
    py::object acc = py::float_(0.0);
    for_each_item(seq, [&](py::handle x) {
        acc = steal(PyNumber_Add(acc.ptr(), steal(PyNumber_Multiply(x.ptr(), x.ptr())).ptr()));
    });
    py::object mag = sqrt(acc);
    // The numeric comparison with int 0 also matches a 0.0 result.
    if (equal(mag, py::int_(0))) mag = py::float_(1.0);
    return mag;
}

}  // namespace

double QueryVector::host(py::handle chunk_vec) const {
    try {
        // Not a plain function-local static: the look-up can let another thread run, which would
        // then wait on the static's guard while holding the GIL.
        PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> sqrt_once;
        py::object* sqrt = &sqrt_once.call_once_and_store_result([] {
            return host_attr("math", "sqrt");
        }).get_stored();
        py::object dot = py::float_(0.0);
        py::object qi = steal(PyObject_GetIter(items_.ptr()));
        py::object ci = steal(PyObject_GetIter(chunk_vec.ptr()));
        while (true) {
            PyObject* a = PyIter_Next(qi.ptr());
            // The query item is pulled first, so iteration ends at the shorter sequence, as zip
            // does.
            if (!a) break;
            py::object av = py::reinterpret_steal<py::object>(a);
            PyObject* b = PyIter_Next(ci.ptr());
            if (!b) break;
            py::object bv = py::reinterpret_steal<py::object>(b);
            dot = steal(PyNumber_Add(dot.ptr(), steal(PyNumber_Multiply(av.ptr(), bv.ptr())).ptr()));
        }
        // PyIter_Next returns null both at the end and on error, so an iteration error only
        // surfaces here.
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object mq = host_magnitude(items_, *sqrt);
        py::object mc = host_magnitude(chunk_vec, *sqrt);
        py::object cos = steal(PyNumber_TrueDivide(dot.ptr(), steal(PyNumber_Multiply(mq.ptr(), mc.ptr())).ptr()));
        // Clamping before the conversion means any non-positive or NaN cosine gives 0.0.
        if (!greater(cos, py::float_(0.0))) return 0.0;
        double d = PyFloat_AsDouble(cos.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return d;
    } catch (py::error_already_set& e) {
        // Any error that is swallowed scores this chunk 0.0 instead of failing the search.
        swallow_ordinary(e);
        return 0.0;
    }
}

}  // namespace tollmark::seek

/*
 * Derives names from source paths and dotted call targets, and classifies chunk records by their
 * type. Exact str values take a direct C API or native route. Any other value goes through its own
 * host methods (split, startswith, posixpath.splitext), so it succeeds or fails as the host would.
 * ModuleTarget holds a module name with its dotted prefix, so reached_by can test many call
 * targets without rebuilding either.
 */
#include "coding/facade/modulenames.h"

#include "common/args.h"
#include "common/hostmods.h"
#include "common/paths.h"
#include "common/records.h"

namespace tollmark::facade {

namespace {

py::object host_path(const char* name) { return host_attr("posixpath", name); }

// The position of the first or last "." in a text, or -1.
Py_ssize_t find_dot(py::handle text, int direction) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t at = PyUnicode_FindChar(text.ptr(), '.', 0, n, direction);
    // The C API returns -2 on error and -1 for no dot, so only -2 raises the pending exception.
    if (at == -2) throw py::error_already_set();
    return at;
}

py::object slice(py::handle text, Py_ssize_t from, Py_ssize_t to) {
    return steal(PyUnicode_Substring(text.ptr(), from, to));
}

}  // namespace

py::object module_name(py::handle path) {
    // Only exact str takes the native route; a str subclass goes through the host's splitext, so
    // its overridden methods still apply.
    if (PyUnicode_CheckExact(path.ptr())) return text_of(splitext(basename(utf8_of(path))).first);
    // Allocated once and never freed, so no destructor touches the host object at program exit.
    static py::object* splitext_host = new py::object(host_path("splitext"));
    return (*splitext_host)(base_name(path))[py::int_(0)];
}

py::object short_name(py::handle dotted) {
    if (!PyUnicode_CheckExact(dotted.ptr())) {
        py::str dot(".");
        if (!contains(dotted, dot)) return py::reinterpret_borrow<py::object>(dotted);
        return dotted.attr("split")(dot)[py::int_(-1)];
    }
    // Searching backwards gives the last dot: "Parser.parse" has it at 6, so the slice 7..12 is
    // "parse".
    Py_ssize_t at = find_dot(dotted, -1);
    if (at < 0) return py::reinterpret_borrow<py::object>(dotted);
    return slice(dotted, at + 1, PyUnicode_GET_LENGTH(dotted.ptr()));
}

py::object first_part(py::handle dotted) {
    if (!PyUnicode_CheckExact(dotted.ptr())) return dotted.attr("split")(".")[py::int_(0)];
    // Searching forwards gives the first dot: ".utils" has it at 0, so the slice 0..0 is "".
    Py_ssize_t at = find_dot(dotted, 1);
    if (at < 0) return py::reinterpret_borrow<py::object>(dotted);
    return slice(dotted, 0, at);
}

// The prefix is built once, "pkg" -> "pkg.", so every reached_by call reuses it.
ModuleTarget::ModuleTarget(py::handle module)
    : name_(py::reinterpret_borrow<py::object>(module)), prefix_(add(module, py::str("."))) {}

bool ModuleTarget::reached_by(py::handle target) const {
    if (PyUnicode_CheckExact(target.ptr()) && PyUnicode_CheckExact(name_.ptr())) {
        int cmp = PyUnicode_Compare(target.ptr(), name_.ptr());
        // PyUnicode_Compare also returns -1 for "less than", so only a pending exception marks a
        // failure.
        if (cmp == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (cmp == 0) return true;
        // The trailing dot makes "pkg" reach "pkg.run" but not "pkgx.run".
        return starts_with(target, prefix_);
    }
    return equal(target, name_) || starts_with(target, prefix_);
}


bool starts_with(py::handle text, py::handle prefix) {
    if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_CheckExact(prefix.ptr())) {
        // Direction -1 matches at the start over the whole text, and the result is 1, 0 or -1 on
        // error.
        Py_ssize_t hit = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (hit < 0) throw py::error_already_set();
        return hit == 1;
    }
    return truthy(text.attr("startswith")(prefix));
}

bool defines_function(py::handle chunk) {
    static py::object* function_type = new py::str("function");
    static py::object* method_type = new py::str("method");
    // A chunk without "type" yields None, which equals neither name, so it defines no function.
    py::object type = rec_get(chunk, TM_KEY("type"), py::none());
    return equal(type, *function_type) || equal(type, *method_type);
}

}  // namespace tollmark::facade

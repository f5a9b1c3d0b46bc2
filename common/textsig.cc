#include "textsig.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_set>
#include <vector>

namespace tollmark {
namespace {

using py::detail::argument_record;
using py::detail::function_record;

constexpr const char* kMarker = ")\n--\n\n";  // ends a text signature, as the host reads it

// The host's rule for a doc that carries a signature: it begins with the name (its last dotted
// part) and "(", and the marker comes before any blank line.
bool has_text_signature(const char* name, const char* doc) {
    if (doc == nullptr) return false;
    if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
    const size_t n = std::strlen(name);
    if (std::strncmp(doc, name, n) != 0 || doc[n] != '(') return false;
    for (const char* p = doc + n; *p != '\0'; ++p) {
        if (std::strncmp(p, kMarker, std::strlen(kMarker)) == 0) return true;
        if (p[0] == '\n' && p[1] == '\n') return false;
    }
    return false;
}

bool is_literal(PyObject* o, int depth) {
    if (depth > 16) return false;
    if (o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyUnicode_CheckExact(o) ||
        PyBytes_CheckExact(o))
        return true;
    if (PyFloat_CheckExact(o)) return std::isfinite(PyFloat_AS_DOUBLE(o));
    if (PyTuple_CheckExact(o)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); ++i)
            if (!is_literal(PyTuple_GET_ITEM(o, i), depth + 1)) return false;
        return true;
    }
    if (PyList_CheckExact(o)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i)
            if (!is_literal(PyList_GET_ITEM(o, i), depth + 1)) return false;
        return true;
    }
    if (PyDict_CheckExact(o)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(o, &pos, &key, &value))
            if (!is_literal(key, depth + 1) || !is_literal(value, depth + 1)) return false;
        return true;
    }
    if (PySet_CheckExact(o) && PySet_GET_SIZE(o) > 0) {  // an empty set reads "set()", a call
        py::list items = py::reinterpret_steal<py::list>(PySequence_List(o));
        if (!items) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
            if (!is_literal(PyList_GET_ITEM(items.ptr(), i), depth + 1)) return false;
        return true;
    }
    return false;
}

// How a default is written in a text signature, in a form inspect reads back: its repr when that is
// a literal (None, bool, int, finite float, str, bytes, and tuples, lists and non-empty sets and
// dicts of those), else "..." (a default made anew on each call, for instance).
std::string default_text(py::handle value) {
    if (!is_literal(value.ptr(), 0)) return "...";
    PyObject* text = PyObject_Repr(value.ptr());
    if (text == nullptr) {  // an int too long for its decimal form, for instance
        PyErr_Clear();
        return "...";
    }
    py::str owned = py::reinterpret_steal<py::str>(text);
    return std::string(owned);
}

// Parameter `i` of `r` when the definition gave it no name: the names pybind11 itself uses.
std::string unnamed(const function_record& r, size_t i) {
    if (r.is_method && i == 0) return "self";
    if (r.has_args && i == r.nargs_pos) return "args";
    if (r.has_kwargs && i + 1 == r.nargs) return "kwargs";
    return "arg" + std::to_string(i - (r.is_method ? 1 : 0));
}

// "(a, b=1, *, c=None)" for the record's parameters; `skip_self` leaves out a method's first one
// (the signature of a class call).
std::string parameter_list(const function_record& r, bool skip_self) {
    const size_t n = r.nargs;
    const size_t first = (skip_self && r.is_method) ? 1 : 0;
    // Parameters without names cannot be passed by keyword; a lone `self` is shown as Python shows it.
    size_t positional_only = r.args.empty() ? r.nargs_pos : r.nargs_pos_only;
    if (r.is_method && positional_only == 1) positional_only = 0;
    std::vector<std::string> parts;
    bool star = false;  // "*" or "*args" written: what follows is keyword-only
    for (size_t i = 0; i < n; ++i) {
        const argument_record* a = i < r.args.size() ? &r.args[i] : nullptr;
        std::string name = (a != nullptr && a->name != nullptr && a->name[0] != '\0') ? a->name : unnamed(r, i);
        std::string text;
        if (r.has_args && i == r.nargs_pos) {
            text = "*" + name;
            star = true;
        } else if (r.has_kwargs && i + 1 == n) {
            text = "**" + name;
        } else {
            if (i >= r.nargs_pos && !star) {
                parts.emplace_back("*");
                star = true;
            }
            text = name;
            if (a != nullptr && a->value) text += "=" + default_text(a->value);
        }
        if (i >= first) parts.push_back(std::move(text));
        if (i + 1 == positional_only && i >= first) parts.emplace_back("/");
    }
    std::string out = "(";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += ", ";
        out += parts[i];
    }
    return out + ")";
}

function_record* record_of(PyObject* f) {
    if (f == nullptr || !PyCFunction_Check(f)) return nullptr;
    PyObject* self = PyCFunction_GET_SELF(f);
    return self != nullptr ? py::detail::function_record_ptr_from_PyObject(self) : nullptr;
}

// The function behind a class attribute: an instance method's, a static method's, or the function.
py::object function_in(PyObject* attr) {
    if (PyInstanceMethod_Check(attr)) return py::reinterpret_borrow<py::object>(PyInstanceMethod_GET_FUNCTION(attr));
    if (PyObject_TypeCheck(attr, &PyStaticMethod_Type)) return py::getattr(attr, "__func__");
    return py::reinterpret_borrow<py::object>(attr);
}

// The function's doc with its signature in front; `scope` is where the definition must belong.
void sign_function(PyObject* f, py::handle scope) {
    function_record* r = record_of(f);
    if (r == nullptr || r->next != nullptr || !r->scope.is(scope)) return;
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f)->m_ml;
    if (std::strncmp(def->ml_name, "_pybind11_", 10) == 0) return;  // pybind11's own plumbing
    const char* doc = def->ml_doc;
    if (has_text_signature(def->ml_name, doc)) return;
    std::string text = def->ml_name + parameter_list(*r, false) + "\n--\n\n" + (doc ? doc : "");
    // pybind11 owns the doc and frees it with free(), so the new one comes from malloc().
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, text.c_str(), text.size() + 1);
    def->ml_doc = copy;
    std::free(const_cast<char*>(doc));
}

py::list items_of(py::handle mapping) {
    PyObject* items = PyMapping_Items(mapping.ptr());
    if (items == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(items);
}

bool defined_in(py::handle type, py::handle module_name) {
    py::object own = py::getattr(type, "__module__", py::none());
    return PyUnicode_Check(own.ptr()) && own.equal(module_name);
}

void sign_class(py::handle type, py::handle module_name, std::unordered_set<PyObject*>& seen) {
    if (!seen.insert(type.ptr()).second) return;
    for (py::handle item : items_of(type.attr("__dict__"))) {
        py::handle value = item.cast<py::tuple>()[1];
        if (PyType_Check(value.ptr())) {
            if (defined_in(value, module_name)) sign_class(value, module_name, seen);
            continue;
        }
        py::object f = function_in(value.ptr());
        sign_function(f.ptr(), type);
    }
}

}  // namespace

void add_text_signatures(py::module_ m) {
    py::object module_name = m.attr("__name__");
    std::unordered_set<PyObject*> seen;
    for (py::handle item : items_of(m.attr("__dict__"))) {
        py::handle value = item.cast<py::tuple>()[1];
        if (PyCFunction_Check(value.ptr())) {
            sign_function(value.ptr(), m);
        } else if (PyType_Check(value.ptr()) && defined_in(value, module_name)) {
            sign_class(value, module_name, seen);
        }
    }
}

}  // namespace tollmark

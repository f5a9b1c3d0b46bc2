#include "json_writer.h"

#include "hostmods.h"
#include "json_buffer.h"
#include "json_escape.h"
#include "json_float.h"
#include "pycompat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace tollmark {
namespace {

constexpr const char* kWhere = " while encoding a JSON object";

// Nesting bound that keeps the C stack safe whatever recursion limit the interpreter is given.
constexpr std::size_t kMaxNesting = 10000;

// Code units escaped per step, so a long text never asks for more than a bounded room.
constexpr Py_ssize_t kStringBlock = 4096;

[[noreturn]] void raise_current() { throw py::error_already_set(); }

py::object steal_or_raise(PyObject* p) {
    if (!p) raise_current();
    return py::reinterpret_steal<py::object>(p);
}

// The short class name the host's messages use (o.__class__.__name__).
py::object class_name(PyObject* o) {
    py::object cls = steal_or_raise(PyObject_GetAttrString(o, "__class__"));
    return steal_or_raise(PyObject_GetAttrString(cls.ptr(), "__name__"));
}

// Code-point order of two str objects (the order sorted() gives them).
bool str_less(PyObject* a, PyObject* b) {
    const Py_ssize_t la = PyUnicode_GET_LENGTH(a), lb = PyUnicode_GET_LENGTH(b);
    const Py_ssize_t n = std::min(la, lb);
    const int ka = PyUnicode_KIND(a), kb = PyUnicode_KIND(b);
    const void* da = PyUnicode_DATA(a);
    const void* db = PyUnicode_DATA(b);
    if (ka == PyUnicode_1BYTE_KIND && kb == PyUnicode_1BYTE_KIND) {
        const int c = std::memcmp(da, db, static_cast<std::size_t>(n));
        return c < 0 || (c == 0 && la < lb);
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 ca = PyUnicode_READ(ka, da, i), cb = PyUnicode_READ(kb, db, i);
        if (ca != cb) return ca < cb;
    }
    return la < lb;
}

class RecursionGuard {
public:
    RecursionGuard() {
        if (Py_EnterRecursiveCall(kWhere)) raise_current();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

class Writer {
public:
    Writer(const JsonWriteOptions& opts, JsonBuffer::Sink sink) : opts_(opts), out_(sink, opts.expected_size) {}

    void value(PyObject* o);
    std::string result() { return out_.take_bytes(); }
    py::str result_text() {
        PyObject* text = out_.take_text();
        if (!text) raise_current();
        return py::reinterpret_steal<py::str>(text);
    }

private:
    // A container being written: guards recursion, refuses a container already open (a cycle),
    // and closes the scope on the way out.
    class Open {
    public:
        Open(Writer& w, PyObject* c) : w_(w) {
            for (PyObject* p : w.open_) {
                if (p == c) {
                    PyErr_SetString(PyExc_ValueError, "Circular reference detected");
                    raise_current();
                }
            }
            if (w.open_.size() >= kMaxNesting) {
                PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", kWhere);
                raise_current();
            }
            w.open_.push_back(c);
        }
        ~Open() { w_.open_.pop_back(); }
        Open(const Open&) = delete;
        Open& operator=(const Open&) = delete;

    private:
        Writer& w_;
        RecursionGuard guard_;
    };

    void string(PyObject* s);
    void integer(PyObject* o);
    void floating(double d);
    void list(PyObject* o);
    void dict(PyObject* o);
    void dict_items(PyObject* items);
    void member(PyObject* key, PyObject* value, bool first);
    void key(PyObject* k);
    [[noreturn]] void refuse_key(PyObject* k);
    void other(PyObject* o);

    void begin(char c);
    void item_separator();
    void end(char c);
    void newline();

    const JsonWriteOptions& opts_;
    JsonBuffer out_;
    std::vector<PyObject*> open_;
    int level_ = 0;
};

void Writer::value(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type) return string(o);
    if (o == Py_None) return out_.put("null");
    if (o == Py_True) return out_.put("true");
    if (o == Py_False) return out_.put("false");
    if (t == &PyLong_Type) return integer(o);
    if (t == &PyFloat_Type) return floating(PyFloat_AS_DOUBLE(o));
    if (t == &PyDict_Type) return dict(o);
    if (t == &PyList_Type || t == &PyTuple_Type) return list(o);
    // Subclasses are taken by their base kind, in the host's order of checks.
    if (PyUnicode_Check(o)) return string(o);
    if (PyLong_Check(o)) return integer(o);
    if (PyFloat_Check(o)) return floating(PyFloat_AS_DOUBLE(o));
    if (PyList_Check(o) || PyTuple_Check(o)) return list(o);
    if (PyDict_Check(o)) return dict(o);
    other(o);
}

void Writer::string(PyObject* s) {
    if (pycompat::ready_text(s) < 0) raise_current();
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const std::size_t unit = static_cast<std::size_t>(kind);
    // Quotes and text in one room while the text is short; a long text block by block.
    Py_ssize_t i = 0;
    do {
        const auto m = static_cast<std::size_t>(std::min(kStringBlock, n - i));
        char* w = out_.room(2 + m * json_escape_max(unit) + kJsonEscapeSlack);
        if (i == 0) *w++ = '"';
        switch (kind) {
            case PyUnicode_1BYTE_KIND:
                w = json_write_escaped(static_cast<const std::uint8_t*>(data) + i, m, w);
                break;
            case PyUnicode_2BYTE_KIND:
                w = json_write_escaped(static_cast<const std::uint16_t*>(data) + i, m, w);
                break;
            default:
                w = json_write_escaped(static_cast<const std::uint32_t*>(data) + i, m, w);
                break;
        }
        i += static_cast<Py_ssize_t>(m);
        if (i == n) *w++ = '"';
        out_.commit(w);
    } while (i < n);
}

void Writer::integer(PyObject* o) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow) {
        if (v == -1 && PyErr_Occurred()) raise_current();
        char* w = out_.room(24);
        out_.commit(std::to_chars(w, w + 24, v).ptr);
        return;
    }
    // Beyond 64 bits: int.__repr__ itself, with its digit limit and error.
    py::object text = steal_or_raise(PyLong_Type.tp_repr(o));
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) raise_current();
    out_.put(std::string_view(s, static_cast<std::size_t>(n)));
}

void Writer::floating(double d) {
    if (std::isnan(d)) return out_.put("NaN");
    if (std::isinf(d)) return out_.put(d > 0 ? "Infinity" : "-Infinity");
    char* w = out_.room(kFloatReprMax);
    out_.commit(w + float_repr(d, w));
}

void Writer::list(PyObject* o) {
    // Exact lists and tuples are read in place; subclasses through their own iteration.
    py::object copy;
    PyObject* seq = o;
    if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) {
        copy = steal_or_raise(PySequence_List(o));
        seq = copy.ptr();
    }
    const bool is_list = PyList_Check(seq);
    auto size = [&] { return is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq); };
    if (size() == 0) return out_.put("[]");

    Open scope(*this, o);
    begin('[');
    // The size is read again each step: str() of a value may change the list.
    for (Py_ssize_t i = 0; i < size(); ++i) {
        auto item = py::reinterpret_borrow<py::object>(is_list ? PyList_GET_ITEM(seq, i)
                                                               : PyTuple_GET_ITEM(seq, i));
        if (i) item_separator();
        value(item.ptr());
    }
    end(']');
}

void Writer::dict(PyObject* o) {
    if (PyDict_GET_SIZE(o) == 0) return out_.put("{}");
    Open scope(*this, o);
    begin('{');
    if (!PyDict_CheckExact(o)) {
        // A subclass is taken through its items(), as the host's encoder does.
        py::object items = steal_or_raise(PyMapping_Items(o));
        if (opts_.sort_keys && PyList_Sort(items.ptr()) < 0) raise_current();
        dict_items(items.ptr());
    } else if (!opts_.sort_keys) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        bool first = true;
        while (PyDict_Next(o, &pos, &k, &v)) {
            auto hk = py::reinterpret_borrow<py::object>(k);
            auto hv = py::reinterpret_borrow<py::object>(v);
            member(k, v, first);
            first = false;
        }
    } else {
        // Sorted: text keys are ordered here by code point; any other key kind goes through the
        // host's own sort of the (key, value) pairs, with its comparisons and errors.
        std::vector<std::pair<py::object, py::object>> pairs;
        pairs.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(o)));
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        bool all_str = true;
        while (PyDict_Next(o, &pos, &k, &v)) {
            if (!PyUnicode_CheckExact(k)) {
                all_str = false;
                break;
            }
            pairs.emplace_back(py::reinterpret_borrow<py::object>(k),
                               py::reinterpret_borrow<py::object>(v));
        }
        if (all_str) {
            std::sort(pairs.begin(), pairs.end(),
                      [](const auto& a, const auto& b) { return str_less(a.first.ptr(), b.first.ptr()); });
            bool first = true;
            for (const auto& [key_obj, value_obj] : pairs) {
                member(key_obj.ptr(), value_obj.ptr(), first);
                first = false;
            }
        } else {
            pairs.clear();
            py::object items = steal_or_raise(PyDict_Items(o));
            if (PyList_Sort(items.ptr()) < 0) raise_current();
            dict_items(items.ptr());
        }
    }
    end('}');
}

void Writer::dict_items(PyObject* items) {
    py::object it = steal_or_raise(PyObject_GetIter(items));
    bool first = true;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        auto item = py::reinterpret_steal<py::object>(raw);
        if (!PyTuple_Check(raw) || PyTuple_GET_SIZE(raw) != 2) {
            PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
            raise_current();
        }
        member(PyTuple_GET_ITEM(raw, 0), PyTuple_GET_ITEM(raw, 1), first);
        first = false;
    }
    if (PyErr_Occurred()) raise_current();
}

void Writer::member(PyObject* k, PyObject* v, bool first) {
    if (!first) item_separator();
    key(k);
    out_.put(": ");
    value(v);
}

void Writer::key(PyObject* k) {
    if (PyUnicode_Check(k)) return string(k);
    if (PyFloat_Check(k)) {
        out_.put('"');
        floating(PyFloat_AS_DOUBLE(k));
        return out_.put('"');
    }
    if (k == Py_True) return out_.put("\"true\"");
    if (k == Py_False) return out_.put("\"false\"");
    if (k == Py_None) return out_.put("\"null\"");
    if (PyLong_Check(k)) {
        out_.put('"');
        integer(k);
        return out_.put('"');
    }
    refuse_key(k);
}

void Writer::refuse_key(PyObject* k) {
    // The host's encoders word this error differently by version (the indenting one names the
    // type by its short name up to 3.12, in full from 3.13 on), so the running host's json words
    // it, from a dict of this one key. Where that gives no TypeError (a key that cannot go into a
    // dict, no room left below the recursion limit) the wording is our own, as up to 3.12: the
    // one-line encoder names the type in full, the indenting one by its short name.
    py::object probe = steal_or_raise(PyDict_New());
    if (PyDict_SetItem(probe.ptr(), k, Py_None) == 0) {
        py::object indent = opts_.indent < 0 ? py::none() : py::object(py::int_(opts_.indent));
        try {
            host_attr("json", "dumps")(probe, py::arg("indent") = indent);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_TypeError)) throw;
        }
    } else {
        PyErr_Clear();
    }
    if (opts_.indent < 0) {
        PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                     Py_TYPE(k)->tp_name);
    } else {
        py::object name = class_name(k);
        PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %S", name.ptr());
    }
    raise_current();
}

void Writer::other(PyObject* o) {
    if (!opts_.default_str) {
        py::object name = class_name(o);
        PyErr_Format(PyExc_TypeError, "Object of type %S is not JSON serializable", name.ptr());
        raise_current();
    }
    RecursionGuard guard;
    py::object text = steal_or_raise(PyObject_Str(o));
    string(text.ptr());
}

void Writer::begin(char c) {
    out_.put(c);
    if (opts_.indent >= 0) {
        ++level_;
        newline();
    }
}

void Writer::item_separator() {
    if (opts_.indent >= 0) {
        out_.put(',');
        newline();
    } else {
        out_.put(", ");
    }
}

void Writer::end(char c) {
    if (opts_.indent >= 0) {
        --level_;
        newline();
    }
    out_.put(c);
}

void Writer::newline() {
    const std::size_t n = static_cast<std::size_t>(opts_.indent) * static_cast<std::size_t>(level_);
    char* w = out_.room(n + 1);
    *w = '\n';
    std::memset(w + 1, ' ', n);
    out_.commit(w + 1 + n);
}

}  // namespace

std::string json_write(py::handle obj, const JsonWriteOptions& opts) {
    Writer w(opts, JsonBuffer::Sink::memory);
    w.value(obj.ptr());
    return w.result();
}

py::str json_write_text(py::handle obj, const JsonWriteOptions& opts) {
    // The output is ASCII (every other character is escaped), so it is written straight into
    // the characters of the str it becomes.
    Writer w(opts, JsonBuffer::Sink::text);
    w.value(obj.ptr());
    return w.result_text();
}

}  // namespace tollmark

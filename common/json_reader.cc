/*
 * Turns UTF-8 JSON text into Python objects. The text is parsed into a simdjson DOM with a
 * borrowed parser, and a parse failure returns a null object before anything is built. A Builder
 * then walks the DOM recursively, and each array or object level holds a RecursionGuard. One
 * KeyCache lives in each Builder, and so in each call, so repeated object keys of one document
 * share a str.
 */
#include "gcpause.h"
#include "json_reader.h"
#include "pycompat.h"
#include "thread_parser.h"

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace tollmark {
namespace {

namespace dom = simdjson::dom;

// simdjson's element counts saturate at this value.
constexpr std::size_t kSaturatedCount = 0xFFFFFF;

// Used only after a C-API call has failed, so a Python error is already set for error_already_set
// to capture.
[[noreturn]] void raise_current() { throw py::error_already_set(); }

py::object steal_or_raise(PyObject* p) {
    if (!p) raise_current();
    return py::reinterpret_steal<py::object>(p);
}

// ORs the text eight bytes at a time, then the tail byte by byte, and tests the high bit of every
// byte at once. Empty text counts as ASCII.
bool is_ascii(const char* s, std::size_t n) {
    std::size_t i = 0;
    std::uint64_t acc = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        acc |= w;
    }
    for (; i < n; ++i) acc |= static_cast<unsigned char>(s[i]);
    return (acc & 0x8080808080808080ull) == 0;
}

// ASCII text becomes a compact one-byte str with a plain copy, and anything else goes through the
// UTF-8 decoder. A null result is passed on, and the caller raises it through steal_or_raise.
PyObject* new_str(std::string_view s) {
    if (is_ascii(s.data(), s.size())) {
        PyObject* u = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
        if (u && !s.empty()) std::memcpy(PyUnicode_1BYTE_DATA(u), s.data(), s.size());
        return u;
    }
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
}

// Each array or object level enters the interpreter's recursion check once and leaves it on scope
// exit, including when an exception unwinds.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) raise_current();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Short ASCII keys seen in one document, so repeated keys share one str (and its cached hash).
// Direct-mapped: a colliding key replaces the slot's occupant.
class KeyCache {
public:
    KeyCache() { slots_.fill(nullptr); }
    ~KeyCache() {
        for (PyObject* p : slots_) Py_XDECREF(p);
    }
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;

    // A new reference to the str of s.
    py::object get(std::string_view s) {
        // Long and non-ASCII keys skip the cache, so every cached str is one-byte ASCII and its
        // data can be compared with memcmp.
        if (s.size() > kMaxKey || !is_ascii(s.data(), s.size())) return steal_or_raise(new_str(s));
        // 32-bit FNV-1a hash; the low bits select a slot.
        std::uint32_t h = 2166136261u;
        for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
        PyObject*& slot = slots_[h & (kSlots - 1)];
        if (slot && static_cast<std::size_t>(PyUnicode_GET_LENGTH(slot)) == s.size() &&
            std::memcmp(PyUnicode_1BYTE_DATA(slot), s.data(), s.size()) == 0) {
            return py::reinterpret_borrow<py::object>(slot);
        }
        py::object k = steal_or_raise(new_str(s));
        // The slot keeps its own reference, so the str handed back stays valid after a later key
        // replaces it.
        Py_XDECREF(slot);
        slot = Py_NewRef(k.ptr());
        return k;
    }

private:
    // Must stay a power of two, because the slot index is a mask.
    static constexpr std::size_t kSlots = 1024;
    static constexpr std::size_t kMaxKey = 64;
    std::array<PyObject*, kSlots> slots_;
};

class Builder {
public:
    py::object value(dom::element e);

private:
    py::object array(dom::array a);
    py::object object(dom::object o);

    KeyCache keys_;
};

// The type was checked first, so value_unsafe cannot fail here; null leaves the switch and becomes
// None.
py::object Builder::value(dom::element e) {
    switch (e.type()) {
        case dom::element_type::ARRAY:
            return array(e.get_array().value_unsafe());
        case dom::element_type::OBJECT:
            return object(e.get_object().value_unsafe());
        case dom::element_type::INT64:
            return steal_or_raise(PyLong_FromLongLong(e.get_int64().value_unsafe()));
        case dom::element_type::UINT64:
            return steal_or_raise(PyLong_FromUnsignedLongLong(e.get_uint64().value_unsafe()));
        case dom::element_type::DOUBLE:
            return steal_or_raise(PyFloat_FromDouble(e.get_double().value_unsafe()));
        case dom::element_type::STRING:
            return steal_or_raise(new_str(e.get_string().value_unsafe()));
        case dom::element_type::BOOL:
            return py::reinterpret_borrow<py::object>(e.get_bool().value_unsafe() ? Py_True : Py_False);
        case dom::element_type::NULL_VALUE:
            break;
    }
    return py::none();
}

py::object Builder::array(dom::array a) {
    RecursionGuard guard(" while decoding a JSON array from a unicode string");
    const std::size_t n = a.size();
    // A saturated size does not give the true count, so items are appended instead.
    if (n >= kSaturatedCount) {
        py::object list = steal_or_raise(PyList_New(0));
        for (dom::element child : a) {
            py::object item = value(child);
            if (PyList_Append(list.ptr(), item.ptr()) < 0) raise_current();
        }
        return list;
    }
    py::object list = steal_or_raise(PyList_New(static_cast<Py_ssize_t>(n)));
    Py_ssize_t i = 0;
    // PyList_SET_ITEM takes the reference released from each value; if a value throws, the slots
    // not yet filled are still NULL.
    for (dom::element child : a) PyList_SET_ITEM(list.ptr(), i++, value(child).release().ptr());
    return list;
}

py::object Builder::object(dom::object o) {
    RecursionGuard guard(" while decoding a JSON object from a unicode string");
    const std::size_t n = o.size();
    // The dict is presized only when the count is exact.
    py::object dict = steal_or_raise(pycompat::new_presized_dict(static_cast<Py_ssize_t>(n < kSaturatedCount ? n : 0)));
    for (dom::key_value_pair field : o) {
        py::object key = keys_.get(field.key);
        py::object item = value(field.value);
        // A repeated key keeps its first place and takes the last value, as in the host.
        if (PyDict_SetItem(dict.ptr(), key.ptr(), item.ptr()) < 0) raise_current();
    }
    return dict;
}

}  // namespace

py::object json_read_native(std::string_view text) {
    ParserLoan parser(text.size());
    dom::element root;
    // With realloc_if_needed set, simdjson copies the text into its own padded buffer.
    if (parser.get().parse(text.data(), text.size(), true).get(root) != simdjson::SUCCESS) return py::object();
    GcPause pause;
    Builder builder;
    return builder.value(root);
}

}  // namespace tollmark

// Names of the host's objects, made once and kept, and look-ups by name that tell a name that is
// missing from a name that could not be looked up (the key's own text could not be made).
//
// Any allocation can fail, the first making of a name's text object included: a name made at
// first use is kept only once it exists, so a failed first use raises MemoryError and the next use
// tries again (a static initialised with the unchecked result would keep a null for ever).
// Everything here needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark {
namespace py = pybind11;

// An interned text, made at its first successful use and kept for the life of the process.
class InternedName {
public:
    explicit constexpr InternedName(const char* text) : text_(text) {}
    InternedName(const InternedName&) = delete;
    InternedName& operator=(const InternedName&) = delete;

    // The interned text (borrowed: the process keeps it); null with the host's error set when it
    // cannot be made now.
    PyObject* get() noexcept {
        if (!name_) name_ = PyUnicode_InternFromString(text_);
        return name_;
    }

    // The same, raising the host's error (py::error_already_set) when it cannot be made now.
    PyObject* operator*() {
        PyObject* name = get();
        if (!name) throw py::error_already_set();
        return name;
    }

private:
    const char* text_;
    PyObject* name_ = nullptr;
};

// dict[name] for an exact dict, borrowed: null when the dict has no such key. Raises the host's
// error (py::error_already_set) when the look-up itself fails (the key's text cannot be made, a
// key's comparison raises); never swallows it as "missing".
PyObject* dict_item(PyObject* dict, const char* name);

}  // namespace tollmark

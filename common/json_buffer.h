// Growable byte buffer for the JSON writer: callers ask for room, write into it directly and
// commit what they wrote. Owns its memory; copies are deleted. Not thread-safe.
//
// The bytes live either in plain memory (taken out as a std::string) or, for ASCII output that
// ends up as a str object anyway, in the character data of a str object that grows with them
// (taken out as that object: no copy of the text). The str form needs the GIL throughout.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace tollmark {

class JsonBuffer {
public:
    enum class Sink { memory, text };

    explicit JsonBuffer(Sink sink = Sink::memory) : sink_(sink) { grow(4096); }
    ~JsonBuffer() {
        if (sink_ == Sink::text) Py_XDECREF(text_);
        else std::free(data_);
    }
    JsonBuffer(const JsonBuffer&) = delete;
    JsonBuffer& operator=(const JsonBuffer&) = delete;

    // A pointer to at least k writable bytes after what has been written; throws std::bad_alloc.
    [[gnu::always_inline]] char* room(std::size_t k) {
        if (cap_ - size_ < k) [[unlikely]] grow(k);
        return data_ + size_;
    }
    // Marks everything up to end (inside the last room) as written.
    [[gnu::always_inline]] void commit(const char* end) { size_ = static_cast<std::size_t>(end - data_); }

    [[gnu::always_inline]] void put(char c) {
        *room(1) = c;
        ++size_;
    }
    [[gnu::always_inline]] void put(std::string_view s) {
        std::memcpy(room(s.size()), s.data(), s.size());
        size_ += s.size();
    }

    std::size_t size() const { return size_; }

    // Memory form: a copy of what was written.
    std::string str() const { return std::string(data_, size_); }

    // Str form: what was written, as a new reference to an ASCII str (all written bytes must be
    // below 0x80); the buffer is left empty and unusable. Returns nullptr with a Python error set
    // if the final trim fails.
    PyObject* take_text() {
        PyObject* t = text_;
        const auto n = static_cast<Py_ssize_t>(size_);
        text_ = nullptr;
        data_ = nullptr;
        cap_ = size_ = 0;
        if (PyUnicode_Resize(&t, n) < 0) {
            Py_DECREF(t);
            return nullptr;
        }
        return t;
    }

private:
    [[gnu::noinline]] void grow(std::size_t k) {
        std::size_t cap = cap_ ? cap_ * 2 : k;
        if (cap < size_ + k) cap = size_ + k;
        if (sink_ == Sink::memory) {
            void* p = std::realloc(data_, cap);
            if (!p) throw std::bad_alloc();
            data_ = static_cast<char*>(p);
        } else if (!text_) {
            text_ = PyUnicode_New(static_cast<Py_ssize_t>(cap), 127);
            if (!text_) {
                PyErr_Clear();
                throw std::bad_alloc();
            }
            data_ = static_cast<char*>(PyUnicode_DATA(text_));
        } else {
            // A fresh str has one reference and no hash, so it is resized in place (realloc).
            // On failure it is left as it was, still ours.
            if (PyUnicode_Resize(&text_, static_cast<Py_ssize_t>(cap)) < 0) {
                PyErr_Clear();
                throw std::bad_alloc();
            }
            data_ = static_cast<char*>(PyUnicode_DATA(text_));
        }
        cap_ = cap;
    }

    Sink sink_;
    char* data_ = nullptr;
    PyObject* text_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

}  // namespace tollmark

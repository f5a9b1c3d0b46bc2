// Growable byte buffer for the JSON writer: callers ask for room, write into it directly and
// commit what they wrote. Owns its memory; copies are deleted. Not thread-safe.
//
// The bytes live either in a std::string (taken out as that string: no copy of a large text) or,
// for ASCII output that ends up as a str object anyway, in the character data of a str object
// that grows with them (taken out as that object: no copy of the text). The str form needs the
// GIL throughout. A caller that knows about how long the text will be (the size of the file it
// replaces, say) passes that as `expected`: the room is then made once instead of grown by copies
// (up to a bound: a wrong guess costs no more than that).
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace tollmark {

class JsonBuffer {
public:
    enum class Sink { memory, text };

    explicit JsonBuffer(Sink sink = Sink::memory, std::size_t expected = 0) : sink_(sink) {
        expected = std::min(expected, kMaxExpected);
        if (sink_ == Sink::text) grow(std::max<std::size_t>(expected, 4096));
        else if (expected) bytes_.reserve(expected);
    }
    ~JsonBuffer() {
        if (sink_ == Sink::text) Py_XDECREF(text_);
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

    // Memory form: what was written; the buffer is left empty and unusable. A small text, or one
    // with more than an eighth of spare room (a kept text then never holds much more memory than
    // its length), is handed over in an allocation of its own size.
    std::string take_bytes() {
        bytes_.resize(size_);
        if (size_ < kTightBelow || bytes_.capacity() > size_ + size_ / 8 + kTightBelow) bytes_.shrink_to_fit();
        data_ = nullptr;
        cap_ = size_ = 0;
        return std::move(bytes_);
    }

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
    // The most room made up front for `expected`. A size taken from a file may be anything (a
    // sparse or damaged file, one larger than this process may allocate); past this the room
    // grows with the text like any other.
    static constexpr std::size_t kMaxExpected = std::size_t{64} << 20;
    // Below this size a taken text is copied into a tight allocation (cheap, and the string kept by
    // a caller wastes no room); above it the text is handed over as it lies.
    static constexpr std::size_t kTightBelow = 64 * 1024;
    // Room of the memory form is made in steps that grow with the text up to this size: a string
    // cannot grow without filling the new part, and a fill just ahead of the writes stays cached.
    static constexpr std::size_t kMaxStep = 256 * 1024;

    [[gnu::noinline]] void grow(std::size_t k) {
        if (sink_ == Sink::memory) {
            // Past the reserved capacity, resize reallocates at least twice as large.
            const std::size_t step = std::clamp<std::size_t>(size_, 256, kMaxStep);
            bytes_.resize(size_ + std::max(k, step));
            data_ = bytes_.data();
            cap_ = bytes_.size();
            return;
        }
        std::size_t cap = cap_ ? cap_ * 2 : k;
        if (cap < size_ + k) cap = size_ + k;
        if (!text_) {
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
    std::string bytes_;  // memory form: [0, size_) written, [size_, cap_) room
    char* data_ = nullptr;
    PyObject* text_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

}  // namespace tollmark

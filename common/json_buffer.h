// Growable byte buffer for the JSON writer: callers ask for room, write into it directly and
// commit what they wrote. Owns its memory; copies are deleted. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace tollmark {

class JsonBuffer {
public:
    JsonBuffer() { grow(4096); }
    ~JsonBuffer() { std::free(data_); }
    JsonBuffer(const JsonBuffer&) = delete;
    JsonBuffer& operator=(const JsonBuffer&) = delete;

    // A pointer to at least k writable bytes after what has been written; throws std::bad_alloc.
    char* room(std::size_t k) {
        if (cap_ - size_ < k) [[unlikely]] grow(k);
        return data_ + size_;
    }
    // Marks everything up to end (inside the last room) as written.
    void commit(const char* end) { size_ = static_cast<std::size_t>(end - data_); }

    [[gnu::always_inline]] void put(char c) {
        *room(1) = c;
        ++size_;
    }
    [[gnu::always_inline]] void put(std::string_view s) {
        std::memcpy(room(s.size()), s.data(), s.size());
        size_ += s.size();
    }

    std::string str() const { return std::string(data_, size_); }

private:
    [[gnu::noinline]] void grow(std::size_t k) {
        std::size_t cap = cap_ ? cap_ * 2 : k;
        if (cap < size_ + k) cap = size_ + k;
        void* p = std::realloc(data_, cap);
        if (!p) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
        cap_ = cap;
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

}  // namespace tollmark

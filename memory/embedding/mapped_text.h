// A growable byte buffer in pages mapped for it alone.
//
// For a large text that is built once and then dropped (the embedding cache's file image): its
// pages come straight from the system and go back to it when the buffer is destroyed, so building
// it on a short-lived thread leaves nothing behind in that thread's allocator arena. Growing it
// remaps the pages (no copy where the system can extend them in place).
// Not thread-safe; one owner at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace tollmark::embedding {

class MappedText {
public:
    MappedText() = default;
    ~MappedText();
    MappedText(const MappedText&) = delete;
    MappedText& operator=(const MappedText&) = delete;

    // Appends `bytes`. Throws std::bad_alloc when the pages cannot be had; the text so far stays.
    void append(std::string_view bytes);
    std::string_view view() const { return {data_, size_}; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;  // bytes mapped at data_, a whole number of pages
};

}  // namespace tollmark::embedding

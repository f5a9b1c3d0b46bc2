/*
 * Grows the buffer through anonymous private mappings. The first growth maps at least 1 MiB, and
 * each later one at least doubles the capacity through mremap, which may move the pages. The
 * destructor unmaps the whole capacity.
 */
#include "mapped_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace tollmark::embedding {

namespace {

constexpr std::size_t kFirstMapping = std::size_t{1} << 20;

std::size_t whole_pages(std::size_t bytes) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

}  // namespace

MappedText::~MappedText() {
    if (data_) ::munmap(data_, capacity_);
}

void MappedText::append(std::string_view bytes) {
    if (bytes.size() > capacity_ - size_) {
        if (bytes.size() > SIZE_MAX / 2 - size_) throw std::bad_alloc();
        std::size_t want = size_ + bytes.size();
        std::size_t grown = capacity_ ? capacity_ * 2 : kFirstMapping;
        // With 4096-byte pages, 10 bytes into an empty buffer map 1 MiB. Appending 3 MiB to a full
        // 1 MiB buffer gives want 4 MiB over grown 2 MiB, so 4 MiB are mapped.
        std::size_t capacity = whole_pages(want > grown ? want : grown);
        void* p = data_ ? ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE)
                        : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
        capacity_ = capacity;
    }
    if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

}  // namespace tollmark::embedding

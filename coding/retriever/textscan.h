// Text and number kernels of the retriever that need no Python: ASCII punctuation stripping, the
// word and identifier-part scanners, substring tests and the host's round(x, 3).
//
// Texts are UTF-8 (lone surrogates encoded as three bytes, as the shared layer does). Every
// character these scanners look at is ASCII and UTF-8 never puts an ASCII byte inside a longer
// character, so byte-level scanning gives the same matches as the host's code-point scanning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tollmark::seek {

// One of the 32 printable ASCII characters that are neither letters, digits nor the blank.
bool is_ascii_punct(unsigned char c);
// s with every leading and trailing ASCII punctuation character removed.
std::string_view strip_punct(std::string_view s);
// s with leading and trailing characters removed that the host's str.strip() removes, for ASCII
// text (tab, line feed, vertical tab, form feed, carriage return, 0x1c-0x1f and the blank).
std::string_view strip_ascii_space(std::string_view s);
// True when every byte of s is ASCII.
bool is_ascii(std::string_view s);
// Appends s with A-Z turned into a-z (the host's lower() on ASCII text).
void append_ascii_lower(std::string_view s, std::string& out);
// The number of characters (code points) of UTF-8 text.
size_t char_count(std::string_view s);

// Calls f(word) for every match, left to right, of [a-z0-9_]+ in s.
template <typename F>
void for_each_word(std::string_view s, F&& f) {
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool w = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!w) { ++p; continue; }
        const char* start = p;
        do {
            ++p;
            if (p == end) break;
            c = static_cast<unsigned char>(*p);
        } while ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
        f(std::string_view(start, static_cast<size_t>(p - start)));
    }
}

// Calls f(part) for every match, left to right, of the identifier-part pattern
// "[a-z]+|[A-Z][a-z]*|[A-Z]+(?=[A-Z][a-z]|$)". The third alternative is never reached: at a
// capital the second one always matches, so a part is a run of lower-case letters or one capital
// with the lower-case letters behind it.
template <typename F>
void for_each_ident_part(std::string_view s, F&& f) {
    size_t i = 0, n = s.size();
    auto low = [&](size_t k) { return k < n && s[k] >= 'a' && s[k] <= 'z'; };
    while (i < n) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') {
            size_t j = i + 1;
            while (low(j)) ++j;
            f(s.substr(i, j - i));
            i = j;
        } else if (low(i)) {
            size_t j = i + 1;
            while (low(j)) ++j;
            f(s.substr(i, j - i));
            i = j;
        } else {
            ++i;
        }
    }
}

// The 256-bit set of byte values present in s; a needle can only occur in a haystack whose set
// holds every byte of the needle's.
struct ByteSet {
    uint64_t bits[4] = {0, 0, 0, 0};
    static ByteSet of(std::string_view s);
    bool within(const ByteSet& other) const {
        return !(bits[0] & ~other.bits[0]) && !(bits[1] & ~other.bits[1]) &&
               !(bits[2] & ~other.bits[2]) && !(bits[3] & ~other.bits[3]);
    }
};

// A 64-bit hash of a short text (FNV-1a, with the high bits folded in for power-of-two tables).
inline uint64_t hash_text(std::string_view s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h ^ (h >> 29);
}

inline bool contains_text(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

// The host's round(x, 3) for 0.001 <= |x| < 1e9 (finite): the exact binary value rounded to the
// nearest multiple of 0.001, ties to the even last digit, then the double nearest that decimal.
// Returns false (out untouched) outside that range, where the caller asks the host.
bool round3(double x, double& out);

}  // namespace tollmark::seek

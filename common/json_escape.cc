#include "json_escape.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tollmark {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The written form of every code point below 0x100, padded to 8 bytes, and its length: one
// escape is an 8-byte copy and an advance by the length, without a branch per kind.
struct ByteForms {
    char text[256][8];
    unsigned char size[256];
};

constexpr ByteForms make_byte_forms() {
    ByteForms f{};
    for (int c = 0; c < 256; ++c) {
        char* t = f.text[c];
        char letter = 0;
        switch (c) {
            case '"': letter = '"'; break;
            case '\\': letter = '\\'; break;
            case '\n': letter = 'n'; break;
            case '\r': letter = 'r'; break;
            case '\t': letter = 't'; break;
            case '\b': letter = 'b'; break;
            case '\f': letter = 'f'; break;
            default: break;
        }
        if (letter) {
            t[0] = '\\';
            t[1] = letter;
            f.size[c] = 2;
        } else if (c >= 0x20 && c <= 0x7e) {
            t[0] = static_cast<char>(c);
            f.size[c] = 1;
        } else {
            t[0] = '\\';
            t[1] = 'u';
            t[2] = '0';
            t[3] = '0';
            t[4] = kHex[c >> 4];
            t[5] = kHex[c & 0xf];
            f.size[c] = 6;
        }
    }
    return f;
}
constexpr ByteForms kForms = make_byte_forms();

// Writes the form of c < 0x100; stores 8 bytes, which the slack of the caller's room covers.
inline char* put_byte(char* w, unsigned c) {
    std::memcpy(w, kForms.text[c], 8);
    return w + kForms.size[c];
}

inline char* put_u(char* w, std::uint32_t c) {
    w[0] = '\\';
    w[1] = 'u';
    w[2] = kHex[(c >> 12) & 0xf];
    w[3] = kHex[(c >> 8) & 0xf];
    w[4] = kHex[(c >> 4) & 0xf];
    w[5] = kHex[c & 0xf];
    return w + 6;
}

inline char* put_one(char* w, std::uint32_t c) {
    if (c < 0x100) return put_byte(w, c);
    if (c < 0x10000) return put_u(w, c);
    const std::uint32_t v = c - 0x10000;
    w = put_u(w, 0xd800 | (v >> 10));
    return put_u(w, 0xdc00 | (v & 0x3ff));
}

#if defined(__SSE2__)

// 16 code units narrowed to 16 bytes such that a unit is plain (0x20..0x7e, not '"' or '\\')
// exactly when its byte is: units past 0xff saturate to 0xff, which is never plain.
[[gnu::always_inline]] inline __m128i load16(const std::uint8_t* s) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
}
[[gnu::always_inline]] inline __m128i load16(const std::uint16_t* s) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8));
    return _mm_packus_epi16(a, b);
}
[[gnu::always_inline]] inline __m128i load16(const std::uint32_t* s) {
    // Code points are below 0x110000, so the signed narrowing to 16 bits saturates at 0x7fff.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 12));
    return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
}

// One bit per byte that is not written as itself.
[[gnu::always_inline]] inline unsigned special_mask(__m128i v) {
    const __m128i below = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));  // signed: also 0x80..0xff
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(below, quote), _mm_or_si128(slash, del))));
}

// Whether 16 units can be loaded from s without touching the next page: a short tail is then
// loaded in place, its bytes past the text masked off (they are read, never used). Otherwise it
// goes through a padded copy.
template <typename Unit>
[[gnu::always_inline]] inline bool block_within_page(const Unit* s) {
    return (reinterpret_cast<std::uintptr_t>(s) & 4095) <= 4096 - 16 * sizeof(Unit);
}

// The in-page tail load reads past the text on purpose (never past its page); address checkers
// cannot tell that from a real overrun, so this one load is left out of their instrumentation.
template <typename Unit>
__attribute__((no_sanitize_address, noinline)) __m128i load_in_page(const Unit* s) {
    return load16(s);
}

template <typename Unit>
[[gnu::noinline]] __m128i load_padded(const Unit* s, std::size_t left) {
    Unit pad[16] = {};
    std::memcpy(pad, s, left * sizeof(Unit));
    return load16(pad);
}

// The narrowed form of 64 units stored at w.
template <typename Unit>
[[gnu::always_inline]] inline void copy64(char* w, const Unit* s) {
    for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 16 * k), load16(s + 16 * k));
}

// The output is stitched from plain runs and escapes: each plain run is stored whole from the
// text (its excess overwritten by what follows), each special unit is written as its escape, and
// the write position advances by plain lengths and escape lengths without rescanning.
//
// A long text goes 64 units at a time while 128 are left, so every run loaded stays inside the
// text; a block without special units is one test and four stores. The rest goes 16 units at a
// time; its runs are loaded again from the text while 32 units are left, and near the end from a
// copy of the block on the stack (a load there that straddles the copy's store waits for it, so
// it is kept out of the common case).
template <typename Unit>
char* escape_units(const Unit* s, std::size_t n, char* w) {
    const Unit* const end = s + n;
    while (end - s >= 128) {
        const __m128i v0 = load16(s), v1 = load16(s + 16), v2 = load16(s + 32), v3 = load16(s + 48);
        std::uint64_t mask = std::uint64_t{special_mask(v0)} | std::uint64_t{special_mask(v1)} << 16 |
                             std::uint64_t{special_mask(v2)} << 32 | std::uint64_t{special_mask(v3)} << 48;
        if (mask == 0) [[likely]] {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v0);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 16), v1);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 32), v2);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 48), v3);
            s += 64;
            w += 64;
            continue;
        }
        unsigned pos = 0;
        do {
            const unsigned at = static_cast<unsigned>(__builtin_ctzll(mask));
            if (at != pos) {
                copy64(w, s + pos);
                w += at - pos;
            }
            w = put_one(w, s[at]);
            pos = at + 1;
            mask &= mask - 1;
        } while (mask);
        copy64(w, s + pos);
        w += 64 - pos;
        s += 64;
    }
    while (s != end) {
        const std::size_t left = static_cast<std::size_t>(end - s);
        unsigned count = 16;
        __m128i v;
        unsigned mask;
        if (left >= 16) [[likely]] {
            v = load16(s);
            mask = special_mask(v);
        } else {
            count = static_cast<unsigned>(left);
            v = block_within_page(s) ? load_in_page(s) : load_padded(s, left);
            mask = special_mask(v) & ((1u << count) - 1);
        }
        if (mask == 0) [[likely]] {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
            s += count;
            w += count;
            continue;
        }
        unsigned pos = 0;
        if (left >= 32) {
            __m128i run = v;
            do {
                const unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(w), run);
                w += at - pos;
                w = put_one(w, s[at]);
                pos = at + 1;
                run = load16(s + pos);
                mask &= mask - 1;
            } while (mask);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w), run);
        } else {
            alignas(16) char block[32];
            _mm_store_si128(reinterpret_cast<__m128i*>(block), v);
            do {
                const unsigned at = static_cast<unsigned>(__builtin_ctz(mask));
                std::memcpy(w, block + pos, 16);
                w += at - pos;
                w = put_one(w, s[at]);
                pos = at + 1;
                mask &= mask - 1;
            } while (mask);
            std::memcpy(w, block + pos, 16);
        }
        w += count - pos;
        s += count;
    }
    return w;
}

#else

template <typename Unit>
char* escape_units(const Unit* s, std::size_t n, char* w) {
    for (std::size_t i = 0; i < n; ++i) w = put_one(w, s[i]);
    return w;
}

#endif

}  // namespace

char* json_write_escaped(const std::uint8_t* s, std::size_t n, char* w) { return escape_units(s, n, w); }
char* json_write_escaped(const std::uint16_t* s, std::size_t n, char* w) { return escape_units(s, n, w); }
char* json_write_escaped(const std::uint32_t* s, std::size_t n, char* w) { return escape_units(s, n, w); }

}  // namespace tollmark

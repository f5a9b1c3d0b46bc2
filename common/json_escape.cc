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

// 16 code units (sizeof(Unit) lanes of 16 bytes) narrowed to 16 bytes such that a unit is plain
// (0x20..0x7e, not '"' or '\\') exactly when its byte is: units past 0xff saturate to 0xff, which
// is never plain.
[[gnu::always_inline]] inline __m128i narrow(const __m128i (&l)[1]) { return l[0]; }
[[gnu::always_inline]] inline __m128i narrow(const __m128i (&l)[2]) { return _mm_packus_epi16(l[0], l[1]); }
[[gnu::always_inline]] inline __m128i narrow(const __m128i (&l)[4]) {
    // Code points are below 0x110000, so the signed narrowing to 16 bits saturates at 0x7fff.
    return _mm_packus_epi16(_mm_packs_epi32(l[0], l[1]), _mm_packs_epi32(l[2], l[3]));
}

template <typename Unit>
[[gnu::always_inline]] inline __m128i load16(const Unit* s) {
    __m128i lanes[sizeof(Unit)];
    for (std::size_t k = 0; k < sizeof(Unit); ++k)
        lanes[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s) + k);
    return narrow(lanes);
}

// Read in place of the whole lanes that a short text does not have: a select, not a branch.
alignas(16) constexpr unsigned char kZeros[16] = {};

// The m bytes at p (0 < m < 16) in the low bytes of a lane, zeros above. Reads those bytes and
// no others: two loads of the widest size that fits, overlapping in the middle.
[[gnu::always_inline]] inline __m128i load_short_lane(const unsigned char* p, std::size_t m) {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    if (m >= 8) {
        std::memcpy(&lo, p, 8);
        std::memcpy(&hi, p + m - 8, 8);
        hi = hi >> (8 * (16 - m) - 1) >> 1;  // drops the bytes that lo already holds
    } else if (m >= 4) {
        std::uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + m - 4, 4);
        lo = a | std::uint64_t{b} << (8 * (m - 4));
    } else if (m > 0) {
        lo = p[0] | std::uint64_t{p[m / 2]} << (8 * (m / 2)) | std::uint64_t{p[m - 1]} << (8 * (m - 1));
    }
    return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

// load16 of a text of left < 16 units, read without touching anything past its end: whole lanes
// from the text (or kZeros past it), the last part lane gathered. The places of the missing
// units hold zero bytes, which the caller masks off.
template <typename Unit>
[[gnu::always_inline]] inline __m128i load_short(const Unit* s, std::size_t left) {
    if (left >= 16) __builtin_unreachable();
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    const std::size_t bytes = left * sizeof(Unit);
    const std::size_t whole = bytes / 16;
    const __m128i part = load_short_lane(p + 16 * whole, bytes % 16);
    __m128i lanes[sizeof(Unit)];
    for (std::size_t k = 0; k < sizeof(Unit); ++k) {
        const unsigned char* from = k < whole ? p + 16 * k : kZeros;
        const __m128i keep = _mm_set1_epi8(k == whole ? -1 : 0);
        lanes[k] = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)),
                                _mm_and_si128(part, keep));
    }
    return narrow(lanes);
}

// The bytes of v moved k places down (0 < k < 16), zeros coming in at the top.
[[gnu::always_inline]] inline __m128i bytes_down(__m128i v, unsigned k) {
    const auto lo = static_cast<std::uint64_t>(_mm_cvtsi128_si64(v));
    const auto hi = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
    const unsigned __int128 x = (static_cast<unsigned __int128>(hi) << 64 | lo) >> (8 * k);
    return _mm_set_epi64x(static_cast<long long>(static_cast<std::uint64_t>(x >> 64)),
                          static_cast<long long>(static_cast<std::uint64_t>(x)));
}

// load16 of the last `left` units of a text (0 < left < 16) that starts at begin, read without
// touching anything past its end; the places of the missing units hold zero bytes, which the
// caller masks off. A text of 16 units or more is read as its last 16 units, moved down.
template <typename Unit>
[[gnu::always_inline]] inline __m128i load_tail(const Unit* begin, const Unit* s, std::size_t left) {
    if (s + left - begin >= 16) [[likely]]
        return bytes_down(load16(s + left - 16), 16 - static_cast<unsigned>(left));
    return load_short(s, left);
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
// copy of the block on the stack. A last block shorter than 16 units is gathered from the text
// without reading past its end. Nothing is ever loaded from outside the text.
template <typename Unit>
char* escape_units(const Unit* s, std::size_t n, char* w) {
    const Unit* const begin = s;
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
            v = load_tail(begin, s, left);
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

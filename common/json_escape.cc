#include "json_escape.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tollmark {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The written form of every code point below 0x100, padded to 8 bytes, and its length: the
// escaping loop copies 8 bytes and advances by the length, without a branch per character.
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

inline char* bytes_run(const std::uint8_t* s, std::size_t n, char* w) {
    for (std::size_t i = 0; i < n; ++i) w = put_byte(w, s[i]);
    return w;
}

template <typename Unit>
char* units_run(const Unit* s, std::size_t n, char* w) {
    for (std::size_t i = 0; i < n; ++i) w = put_one(w, s[i]);
    return w;
}

}  // namespace

// The vector loops copy whole blocks of plain characters (16 bytes, or 8 two-byte units) at once;
// a block holding any character to escape goes through the table instead.
char* json_write_escaped(const std::uint8_t* s, std::size_t n, char* w) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i below = _mm_set1_epi8(0x20);  // signed compare: also catches 0x80..0xff
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i del = _mm_set1_epi8(0x7f);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i bad = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpeq_epi8(v, quote)),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, slash), _mm_cmpeq_epi8(v, del)));
        if (_mm_movemask_epi8(bad) == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
            w += 16;
        } else {
            w = bytes_run(s + i, 16, w);
        }
    }
#endif
    return bytes_run(s + i, n - i, w);
}

char* json_write_escaped(const std::uint16_t* s, std::size_t n, char* w) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i top = _mm_set1_epi16(0x7e);
    const __m128i floor = _mm_set1_epi16(0x20);
    const __m128i quote = _mm_set1_epi16('"');
    const __m128i slash = _mm_set1_epi16('\\');
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        // Out of the plain range when v > 0x7e or v < 0x20 (unsigned saturating differences).
        const __m128i out_of_range = _mm_or_si128(_mm_subs_epu16(v, top), _mm_subs_epu16(floor, v));
        const __m128i bad = _mm_or_si128(_mm_cmpeq_epi16(_mm_cmpeq_epi16(out_of_range, zero), zero),
                                         _mm_or_si128(_mm_cmpeq_epi16(v, quote), _mm_cmpeq_epi16(v, slash)));
        if (_mm_movemask_epi8(bad) == 0) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_packus_epi16(v, v));
            w += 8;
        } else {
            w = units_run(s + i, 8, w);
        }
    }
#endif
    return units_run(s + i, n - i, w);
}

char* json_write_escaped(const std::uint32_t* s, std::size_t n, char* w) { return units_run(s, n, w); }

}  // namespace tollmark

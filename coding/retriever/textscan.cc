/*
 * Byte-level helpers for UTF-8 text: ASCII punctuation and whitespace trimming, lower-casing,
 * code-point counting, byte-presence sets and an exactly rounded three-place rounding.
 */
#include "coding/retriever/textscan.h"

#include <cmath>

namespace tollmark::seek {

bool is_ascii_punct(unsigned char c) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

std::string_view strip_punct(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_ascii_punct(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && is_ascii_punct(static_cast<unsigned char>(s[e - 1]))) --e;
    // An all-punctuation input gives an empty view, and the result still points into s.
    return s.substr(b, e - b);
}

namespace {
bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13) || (c >= 0x1c && c <= 0x1f); }
}  // namespace

std::string_view strip_ascii_space(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_ascii_space(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && is_ascii_space(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

void append_ascii_lower(std::string_view s, std::string& out) {
    size_t at = out.size();
    // Existing contents of out are kept, and bytes of 0x80 and above are copied unchanged.
    out.resize(at + s.size());
    char* d = out.data() + at;
    for (char c : s) *d++ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

size_t char_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

ByteSet ByteSet::of(std::string_view s) {
    ByteSet b;
    // c >> 6 picks the word and c & 63 the bit: 'a' (97) sets bit 33 of word 1.
    for (unsigned char c : s) b.bits[c >> 6] |= uint64_t{1} << (c & 63);
    return b;
}

bool round3(double x, double& out) {
    double a = std::fabs(x);
    // The negated test also rejects NaN, which fails both comparisons.
    if (!(a >= 0.001 && a < 1e9)) return false;
    // x * 1000 = p + e exactly; p is within 1e12, so its fraction is a multiple of 2^-12 at most
    // and f - 0.5 below is exact.
    double p = x * 1000.0;
    // fma yields the exact rounding error of x * 1000, letting ties be judged on the true product.
    double e = std::fma(x, 1000.0, -p);
    double n0 = std::floor(p);
    double f = p - n0;
    double n;
    if (f == 0.0) {
        n = n0;  // |e| < 0.5: the nearest integer is p itself
    } else {
        double d = f - 0.5;  // |d| >= ulp(p) > |e| unless d is zero
        // When f is exactly 0.5, the sign of e says whether the true value lay above or below the
        // half.
        int side = d != 0.0 ? (d > 0.0 ? 1 : -1) : (e > 0.0 ? 1 : (e < 0.0 ? -1 : 0));
        if (side > 0) n = n0 + 1.0;
        else if (side < 0) n = n0;
        else n = std::fmod(n0, 2.0) == 0.0 ? n0 : n0 + 1.0;
    }
    out = n / 1000.0;
    if (out == 0.0) out = std::copysign(0.0, x);
    return true;
}

}  // namespace tollmark::seek

/*
 * Produces the text repr gives a finite double. std::to_chars in scientific form supplies the
 * shortest round-trip digits and the exponent. The digits go into a buffer without their point,
 * and the exponent is parsed back to an int. One of four layouts, chosen by where the decimal
 * point falls, then writes the result to out.
 */
#include "json_float.h"

#include <charconv>
#include <cstring>

namespace tollmark {

std::size_t float_repr(double x, char* out) {
    // Shortest round-trip digits from the standard library, in d.ddde±X form.
    char sci[kFloatReprMax];
    char* end = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;

    const char* p = sci;
    char* w = out;
    if (*p == '-') *w++ = *p++;

    char digits[20];
    std::size_t n = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[n++] = *p;
    int exp10 = 0;
    bool neg_exp = false;
    for (++p; p < end; ++p) {
        if (*p == '-') neg_exp = true;
        else if (*p != '+') exp10 = exp10 * 10 + (*p - '0');
    }
    if (neg_exp) exp10 = -exp10;

    // decpt: the decimal point sits after this many digits (value = 0.DIGITS * 10^decpt).
    const int decpt = exp10 + 1;
    // 1e16 gives digits "1" and exp10 16, so decpt 17 exceeds 16 and "1e+16" is written; 1e-05
    // gives decpt -4, so it is written "1e-05".
    if (decpt <= -4 || decpt > 16) {
        *w++ = digits[0];
        if (n > 1) {
            *w++ = '.';
            std::memcpy(w, digits + 1, n - 1);
            w += n - 1;
        }
        *w++ = 'e';
        int e = decpt - 1;
        *w++ = e < 0 ? '-' : '+';
        if (e < 0) e = -e;
        // Pads the exponent to at least two digits, as in "e-05".
        if (e < 10) *w++ = '0';
        w = std::to_chars(w, out + kFloatReprMax, e).ptr;
    } else if (decpt <= 0) {
        *w++ = '0';
        *w++ = '.';
        // 0.0001 gives exp10 -4 and decpt -3, so three zeros follow "0." and then the digit:
        // "0.0001".
        for (int i = decpt; i < 0; ++i) *w++ = '0';
        std::memcpy(w, digits, n);
        w += n;
    } else if (static_cast<std::size_t>(decpt) >= n) {
        std::memcpy(w, digits, n);
        w += n;
        for (std::size_t i = n; i < static_cast<std::size_t>(decpt); ++i) *w++ = '0';
        *w++ = '.';
        *w++ = '0';
    } else {
        std::memcpy(w, digits, decpt);
        w += decpt;
        *w++ = '.';
        std::memcpy(w, digits + decpt, n - decpt);
        w += n - decpt;
    }
    return static_cast<std::size_t>(w - out);
}

}  // namespace tollmark

// Shortest round-trip text of a double, as the host's float.__repr__ writes it.
//
// Plain C++, no Python: the digits are the shortest decimal that reads back to the same double
// (the nearest such when there are several); the layout follows repr: positional when the
// decimal point falls within 16 digits of the first digit and no more than 4 zeros follow the
// point ("1e-05", "0.0001", "1e+16", "1000000000000000.0"), ".0" on whole values, exponents
// with a sign and at least two digits.
#pragma once

#include <cstddef>

namespace tollmark {

// Longest text float_repr writes ("-2.2250738585072014e-308" is 24 characters).
constexpr std::size_t kFloatReprMax = 32;

// Writes repr(x) for a finite x to out (room for kFloatReprMax characters, no terminator) and
// returns the number of characters written. NaN and infinities are the caller's to spell.
std::size_t float_repr(double x, char* out);

}  // namespace tollmark

// Case-insensitive matching as the host computes it with str.lower(), `in` and `==`, without
// making lower-cased copies of ASCII texts.
//
// A query is lower-cased by the host once. When the query is ASCII, an exact-str ASCII text is
// folded here (the host's lower() maps only A-Z in ASCII text, and an ASCII text can only hold
// or equal an ASCII query); every other text goes through the host's lower(), with its errors.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tollmark::ctx {
namespace py = pybind11;

struct LoweredQuery {
    py::object text;   // query.lower()
    bool ascii;
    std::string bytes;  // the lower-cased query when ascii
    explicit LoweredQuery(py::handle query);
};

// One text lower-cased for matching against a query.
class FoldedText {
public:
    // Folds `value` (value.lower() for a non-ASCII or non-str value, raising what it raises).
    void fold(py::handle value, const LoweredQuery& query);
    bool contains(const LoweredQuery& query) const;     // query in text
    bool within(const LoweredQuery& query) const;       // text in query
    bool equals(const LoweredQuery& query) const;       // query == text

private:
    bool ascii_ = false;
    std::string bytes_;
    py::object lowered_;
};

// True when fold() of `value` cannot raise and may be left undone (an exact str).
bool folds_without_error(py::handle value);

}  // namespace tollmark::ctx

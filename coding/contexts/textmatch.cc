/*
 * Implements the case-insensitive match helpers. LoweredQuery lower-cases the query once through
 * the host and keeps its bytes when the result is ASCII. FoldedText::fold either folds an exact
 * ASCII str byte by byte or keeps the host's lower() result, and contains, within and equals
 * compare whichever form the last fold() chose.
 */
#include "coding/contexts/textmatch.h"

#include "common/records.h"

namespace tollmark::ctx {

namespace {
bool ascii_str(PyObject* o) { return PyUnicode_CheckExact(o) && PyUnicode_IS_ASCII(o); }
}  // namespace

LoweredQuery::LoweredQuery(py::handle query) : text(lower(query)), ascii(ascii_str(text.ptr())) {
    if (ascii) bytes.assign(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text.ptr())),
                            static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
}

void FoldedText::fold(py::handle value, const LoweredQuery& query) {
    PyObject* o = value.ptr();
    // The byte path is used only when both the query and the text are ASCII. Any other text goes
    // through lower(), which may raise.
    ascii_ = query.ascii && ascii_str(o);
    if (!ascii_) {
        lowered_ = lower(value);
        return;
    }
    bytes_.assign(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(o)), static_cast<size_t>(PyUnicode_GET_LENGTH(o)));
    for (char& c : bytes_) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
}

bool FoldedText::contains(const LoweredQuery& query) const {
    // On the ASCII path both sides are already lower-case bytes, so find() gives the host's `in`
    // answer. An empty query matches any text.
    if (ascii_) return bytes_.find(query.bytes) != std::string::npos;
    return tollmark::contains(lowered_, query.text);
}

bool FoldedText::within(const LoweredQuery& query) const {
    if (ascii_) return query.bytes.find(bytes_) != std::string::npos;
    return tollmark::contains(query.text, lowered_);
}

bool FoldedText::equals(const LoweredQuery& query) const {
    // An ASCII text can equal only an ASCII query, so a byte comparison is enough here.
    if (ascii_) return bytes_ == query.bytes;
    return equal(query.text, lowered_);
}

bool folds_without_error(py::handle value) { return PyUnicode_CheckExact(value.ptr()); }

}  // namespace tollmark::ctx

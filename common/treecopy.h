// Copies of decoded JSON trees: what a module hands out of a parse cache it keeps, and what the
// coding store keeps of a list it has just written.
//
// Both need the GIL. Neither calls back into Python code: they walk exact dicts and lists only.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark {
namespace py = pybind11;

// A copy the caller owns: every exact dict and list, at any depth, is a new container with the
// same keys (same order) and values; every other value (text, numbers, None, and any other kind)
// is shared, not copied. Raises only MemoryError (and RecursionError beyond the host's limit).
py::object owned_copy(py::handle value);

// The value json.loads would give back for the text the store writes for `value`, built as an
// owned copy, or a null object when that cannot be known without decoding: `value` holds a kind
// the writer changes (a tuple, a str or int subclass, a non-text key, a value written as its
// text) or nests deeper than the reader is sure to take.
py::object decoded_form_copy(py::handle value);

}  // namespace tollmark

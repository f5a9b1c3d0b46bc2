// Native JSON reader: the fast path of json_loads (see json.h).
//
// json_read_native parses UTF-8 text with simdjson and builds what the host's json.loads builds
// from it: dicts in first-seen key order with the last duplicate's value, int for numbers without
// fraction or exponent (exact within 64 bits), float for the rest (correctly rounded), str with
// escapes resolved (surrogate-pair escapes combined). Objects of one call share key strings.
//
// It returns a null object, having built nothing, for any text it does not take exactly: text
// simdjson refuses (malformed JSON, invalid UTF-8, a byte-order mark, NaN/Infinity, integers
// beyond 64 bits, numbers beyond the double range, lone surrogate escapes, nesting beyond 1024,
// text over 4 GiB); the caller then hands the text to the host, whose result or error is the
// answer. It raises RecursionError (the host's scanner messages) when nesting goes beyond the
// interpreter's recursion bound, as the host's scanner does (sys.getrecursionlimit() on 3.11, a
// C-stack bound from 3.12 on), and MemoryError. Holds the GIL throughout; re-entrant (a read made
// while another is building on the same thread parses with a parser of its own). What a thread
// keeps between calls is its one parser, shared by every module of the process and bounded by
// the largest document it reuses the parser for (about 0.7 MiB), whatever it has read and
// whatever modules it read through (common/thread_parser.h).
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace tollmark {
namespace py = pybind11;

py::object json_read_native(std::string_view text);

}  // namespace tollmark

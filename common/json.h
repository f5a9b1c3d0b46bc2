// JSON codec over live Python objects.
//
// json_dumps writes byte for byte what the host's json.dumps writes for the same call
// (ensure_ascii=True, allow_nan=True, check_circular=True); json_loads builds the same objects
// as the host's json.loads and raises the host's json.JSONDecodeError on malformed text.
// Both hold the GIL: they touch Python objects throughout. The writer is native (json_writer.h);
// the reader is native for what it takes exactly and the host's json.loads otherwise
// (json_reader.h). Both reach the host's json (json_loads for what its reader leaves to it,
// json_dumps for the wording of a refused key): a module that calls either names "json" to
// import_host_modules (hostmods.h) when it loads.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tollmark {
namespace py = pybind11;

struct JsonWriteOptions {
    int indent = -1;          // < 0: one line with ", " and ": "; >= 0: that many blanks per level
    bool sort_keys = false;   // keys sorted by code point at every depth
    bool default_str = false; // default=str: a value the encoder cannot take is written as str(value)
    std::size_t expected_size = 0;  // about how long the text will be, when known (room is made
                                    // for it up front); any value gives the same text
};

// The host's json.dumps(obj, indent=..., sort_keys=..., default=str if default_str else None).
// Raises the host's TypeError / ValueError for unserialisable values and circular structures.
std::string json_dumps(py::handle obj, const JsonWriteOptions& opts = {});

// The same text as a str, written in place without an intermediate copy: the faster choice when
// the caller wants a str anyway.
py::str json_dumps_str(py::handle obj, const JsonWriteOptions& opts = {});

// The host's json.loads(text) for UTF-8 text.
py::object json_loads(std::string_view text);

}  // namespace tollmark

// SHA-256 (OpenSSL) and the two content hashes of the system.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace tollmark {
namespace py = pybind11;

// Lower-case hex SHA-256 of the bytes: all 64 digits, or the first `hex_digits`. Needs no GIL.
std::string sha256_hex(std::string_view data, size_t hex_digits = 64);

// Source text as the system reads files: bytes decoded as UTF-8 with the host's 'replace' rules
// (one U+FFFD per maximal ill-formed subsequence), "\r\n" and "\r" folded to "\n". Returns the
// UTF-8 encoding of that text.
std::string source_text_utf8(std::string_view raw);

// SHA-256 hex of source_text_utf8(raw): the file text hash.
std::string file_text_hash(std::string_view raw);

// Chunk hash id: SHA-256 hex of the UTF-8 of " ".join(content.split()) (host whitespace rules).
std::string chunk_hash_id(py::handle content);

}  // namespace tollmark

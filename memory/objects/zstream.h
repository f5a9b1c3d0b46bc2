// Whole-buffer zlib streams (RFC 1950) for object files. Plain C++: no Python, no GIL needed.
#pragma once

#include <string>
#include <string_view>

namespace tollmark::blobvault {

// One zlib stream of `data` at zlib's default level (Z_DEFAULT_COMPRESSION), byte for byte what
// the host's zlib.compress(data) gives. Throws std::bad_alloc when zlib runs out of memory.
std::string zlib_compress(std::string_view data);

// Inflates the one zlib stream at the start of `data` into `out`; bytes after the stream's end
// are ignored, as the host's zlib.decompress ignores them. Returns false, with `out` unspecified,
// when `data` is not one whole stream (a bad header or checksum, corrupt deflate data, an empty or
// truncated input); the caller decides how to report it.
bool zlib_decompress(std::string_view data, std::string& out);

}  // namespace tollmark::blobvault

// JSON string literals with ASCII-only output, as the host's json module writes them by default.
//
// Plain C++, no Python. Each code point is written as itself when it is printable ASCII other
// than '"' and '\\' (0x20..0x7e); as \" \\ \n \r \t \b \f for those seven; as \u00xx for other
// control characters, DEL and Latin-1; as \uxxxx (lower-case hex) for the rest of the BMP, lone
// surrogates included; and as a \uxxxx\uxxxx surrogate pair beyond the BMP.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tollmark {

// The most characters one code unit of the given width can expand to.
constexpr std::size_t json_escape_max(std::size_t unit_bytes) { return unit_bytes == 4 ? 12 : 6; }

// Scratch room the writer may use past the escaped text (whole-block and 8-byte stores).
constexpr std::size_t kJsonEscapeSlack = 16;

// Writes the escaped form of n code points (the literal without its quotes) to out, which must
// have room for n * json_escape_max(sizeof(unit)) + kJsonEscapeSlack characters; returns the end
// of the escaped text. Bytes past that end, within the room, may have been overwritten.
char* json_write_escaped(const std::uint8_t* s, std::size_t n, char* out);
char* json_write_escaped(const std::uint16_t* s, std::size_t n, char* out);
char* json_write_escaped(const std::uint32_t* s, std::size_t n, char* out);

}  // namespace tollmark

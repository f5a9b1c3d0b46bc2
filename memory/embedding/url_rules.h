// Rules over endpoint addresses, kept free of Python and of the network.
#pragma once

#include <string>
#include <string_view>

namespace tollmark::embedding {

// The default endpoint: "https://" + the build's TOLLMARK_EMBEDDING_HOST + "/gradio_api/call/embed_dense".
std::string default_api_url();

// The address as it may be printed: user information ("user:pass@") becomes "***@" and every query
// value becomes "***" (a bare query item, which may itself be a key, too). An address with neither
// comes back unchanged, byte for byte.
std::string mask_url(std::string_view url);

// True when the address starts with an explicit scheme ("<letter><letters, digits, + - .>://").
// libcurl guesses a scheme for an address without one (plain http for most hosts), which would
// send the text and the key unencrypted, so such an address is refused before it reaches libcurl.
bool has_explicit_scheme(std::string_view url);

// True when `id` can be appended to an address as one path segment without changing the path's
// meaning: non-empty, only unreserved characters (A-Z a-z 0-9 - . _ ~), and not "." or "..".
bool is_safe_path_segment(std::string_view id);

}  // namespace tollmark::embedding

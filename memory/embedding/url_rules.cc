/*
 * Builds the default embedding endpoint and checks or rewrites URLs and ids as text, with no
 * parsing library. mask_url hides user information and query values before a URL is shown;
 * has_explicit_scheme and is_safe_path_segment are independent checks on caller input.
 */
#include "url_rules.h"

#ifndef TOLLMARK_EMBEDDING_HOST
#define TOLLMARK_EMBEDDING_HOST "embedding.invalid"
#endif

namespace tollmark::embedding {

std::string default_api_url() {
    return std::string("https://") + TOLLMARK_EMBEDDING_HOST + "/gradio_api/call/embed_dense";
}

std::string mask_url(std::string_view url) {
    std::string out;
    out.reserve(url.size());
    size_t pos = 0;
    // Authority: after "scheme://" up to the first "/", "?" or "#". User information ends at the
    // last "@" inside it (a password may itself hold "@" only percent-encoded, but be lenient).
    size_t scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos) {
        size_t auth_start = scheme_end + 3;
        size_t auth_end = url.find_first_of("/?#", auth_start);
        if (auth_end == std::string_view::npos) auth_end = url.size();
        std::string_view authority = url.substr(auth_start, auth_end - auth_start);
        // The last "@" is used, so an unencoded "@" inside a password is still hidden rather than
        // leaking into the shown host.
        size_t at = authority.rfind('@');
        out.append(url.substr(0, auth_start));
        if (at != std::string_view::npos) {
            out.append("***@");
            out.append(authority.substr(at + 1));
        } else {
            out.append(authority);
        }
        pos = auth_end;
    }
    // Without "://", pos stays 0 and everything before the "?" is copied unmasked.
    size_t q = url.find('?', pos);
    if (q == std::string_view::npos) {
        out.append(url.substr(pos));
        return out;
    }
    out.append(url.substr(pos, q + 1 - pos));
    size_t frag = url.find('#', q);
    size_t query_end = frag == std::string_view::npos ? url.size() : frag;
    std::string_view query = url.substr(q + 1, query_end - q - 1);
    size_t start = 0;
    // Using <= makes an empty query or a trailing "&" yield one empty item, which appends nothing,
    // so "?a=1&" keeps its "&".
    while (start <= query.size()) {
        size_t amp = query.find('&', start);
        size_t end = amp == std::string_view::npos ? query.size() : amp;
        std::string_view item = query.substr(start, end - start);
        size_t eq = item.find('=');
        if (eq != std::string_view::npos) {
            out.append(item.substr(0, eq + 1));
            // An empty value stays empty, showing that the key had none.
            if (eq + 1 < item.size()) out.append("***");
        } else if (!item.empty()) {
            out.append("***");
        }
        if (amp == std::string_view::npos) break;
        out.push_back('&');
        start = amp + 1;
    }
    out.append(url.substr(query_end));
    return out;
}

bool has_explicit_scheme(std::string_view url) {
    size_t sep = url.find("://");
    // A scheme needs at least one character before "://", so "://x" is rejected.
    if (sep == std::string_view::npos || sep == 0) return false;
    auto alpha = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!alpha(static_cast<unsigned char>(url[0]))) return false;
    for (size_t i = 1; i < sep; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

bool is_safe_path_segment(std::string_view id) {
    // Only unreserved characters pass, so the id needs no percent-encoding, and "." and ".." are
    // refused so that it cannot name another path level.
    if (id.empty() || id == "." || id == "..") return false;
    for (unsigned char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_' || c == '~';
        if (!ok) return false;
    }
    return true;
}

}  // namespace tollmark::embedding

/*
 * Computes lower-case hex SHA-256 digests and the two content hashes built on them. file_text_hash
 * first passes raw bytes through the host's UTF-8 decoder with replacement, folds line endings,
 * then hashes. chunk_hash_id collapses whitespace with the host's split and join before hashing
 * the UTF-8 bytes. Both host paths need the GIL; sha256_hex alone does not.
 */
#include "hashing.h"

#include <openssl/evp.h>

#include <algorithm>

namespace tollmark {

std::string sha256_hex(std::string_view data, size_t hex_digits) {
    // The digest is fetched once, not looked up by every call as EVP_sha256() would have it.
    static const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    const EVP_MD* md = fetched ? fetched : EVP_sha256();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, md, nullptr);
    static const char* hex = "0123456789abcdef";
    size_t digits = std::min<size_t>(hex_digits, 2 * len);
    std::string out(digits, '0');
    // Even positions take a byte's high nibble and odd positions its low one, so digest byte 0xab
    // writes 'a' then 'b'.
    for (size_t i = 0; i < digits; ++i) out[i] = hex[i % 2 ? digest[i / 2] & 15 : digest[i / 2] >> 4];
    return out;
}

std::string source_text_utf8(std::string_view raw) {
    PyObject* s = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "replace");
    if (!s) throw py::error_already_set();
    py::object holder = py::reinterpret_steal<py::object>(s);
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(s, &n);
    if (!u) throw py::error_already_set();
    std::string out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        char c = u[i];
        if (c == '\r') {
            out += '\n';
            // A '\n' right after '\r' is skipped, so "\r\n" yields one '\n'; '\r' never occurs
            // inside a multi-byte UTF-8 sequence.
            if (i + 1 < n && u[i + 1] == '\n') ++i;
        } else {
            out += c;
        }
    }
    return out;
}

std::string file_text_hash(std::string_view raw) { return sha256_hex(source_text_utf8(raw)); }

std::string chunk_hash_id(py::handle content) {
    py::object joined = py::str(" ").attr("join")(content.attr("split")());
    PyObject* b = PyUnicode_AsUTF8String(joined.ptr());
    if (!b) throw py::error_already_set();
    py::object holder = py::reinterpret_steal<py::object>(b);
    return sha256_hex(std::string_view(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b))));
}

}  // namespace tollmark

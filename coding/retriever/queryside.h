// The retriever's module state and its query-analysis operations: splitting identifiers into
// parts, line numbers named in a query, one-level keyword expansion and the query's intent.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "coding/retriever/textscan.h"

namespace tollmark::seek {
namespace py = pybind11;

// Remembers the module whose globals the operations read at call time (the first load).
void set_module(py::handle module);
// The module's current global `name`; NameError when it has none.
py::object module_global(const char* name);

// The functions the class defines for its static helpers, so that a caller can tell whether
// an object or the class still has them or a replacement.
struct Originals {
    PyObject* cls = nullptr;
    PyObject* decompose = nullptr;  // _decompose_compound
    PyObject* text_bag = nullptr;   // _get_chunk_text_bag
};
Originals& originals();

// string.punctuation as a host text (for str.strip calls on query tokens).
py::handle punctuation();

// value.lower() written into `out` as UTF-8; the value must lower to a text ("expected string
// or bytes-like object" otherwise, as the host's pattern search says). An exact ASCII text is
// lowered here; everything else by the host.
void lower_into(py::handle value, std::string& out);
// The host's s.lower() and s.lower().strip() of UTF-8 text, appended to / written into out.
void host_lower(std::string_view s, std::string& out);
void host_lower_strip(std::string_view s, std::string& out);

// The identifier parts of `token` (UTF-8), each handed to emit(std::string_view) once per
// occurrence, in the order: "_" segments, pattern parts, the whole cleaned token lowered.
template <typename Emit>
void decompose_into(std::string_view token, Emit&& emit) {
    std::string_view clean = strip_punct(token);
    if (clean.empty()) return;
    std::string buf;
    if (clean.find('_') != std::string_view::npos) {
        size_t at = 0;
        while (true) {
            size_t us = clean.find('_', at);
            std::string_view seg = clean.substr(at, us == std::string_view::npos ? std::string_view::npos : us - at);
            buf.clear();
            if (is_ascii(seg)) {
                append_ascii_lower(seg, buf);
                std::string_view s = strip_ascii_space(buf);
                if (s.size() >= 2) emit(s);
            } else {
                host_lower_strip(seg, buf);
                if (char_count(buf) >= 2) emit(std::string_view(buf));
            }
            if (us == std::string_view::npos) break;
            at = us + 1;
        }
    }
    for_each_ident_part(clean, [&](std::string_view part) {
        if (part.size() < 2) return;
        buf.clear();
        append_ascii_lower(part, buf);
        emit(std::string_view(buf));
    });
    buf.clear();
    if (is_ascii(clean)) append_ascii_lower(clean, buf);
    else host_lower(clean, buf);
    emit(std::string_view(buf));
}

// The static and object operations as the class exposes them.
py::set decompose_compound(py::handle token);
py::list extract_line_numbers(py::handle query);
py::str detect_query_intent(py::handle query);
py::set expand_concepts(py::handle self, py::handle keywords);

}  // namespace tollmark::seek

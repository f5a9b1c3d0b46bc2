// A flat, lower-cased copy of the texts the symbol query matches, built once per cached file.
//
// The symbol query lower-cases every chunk's name, keywords and content and tests them against the
// lower-cased symbol. For an ASCII symbol and ASCII texts that is byte work (textmatch.h); this
// table keeps those bytes of one cached list together, in list order, so that a query reads them
// instead of walking and folding every record again. It is derived from a cached value, which
// never changes, so it stays valid for the life of its cache entry.
//
// The table covers the records in order up to the first place where the query's own walk could
// raise or would call into the host (a record or chunk that is not a dict, a path, name, keyword
// or content that is not text, chunks or keywords that are not a list): the walk takes over
// there. A chunk with a non-ASCII text is listed as such and matched by the walk's own rules.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tollmark::ctx {
namespace py = pybind11;

struct CachedFile;

struct SymbolScan {
    struct Text {
        size_t offset = 0, size = 0;
    };
    struct Chunk {
        PyObject* chunk;        // borrowed: the cached list holds it
        bool ascii;             // every text is ASCII and below is folded
        Text name, content;
        size_t keywords_begin, keywords_end;  // into `keywords`
    };
    struct Record {
        py::object stored;      // "file_path" as stored ("" when absent)
        py::object normalized;  // its normalised form
        size_t chunks_begin, chunks_end;  // into `chunks`
    };

    std::string folded;  // the lower-cased ASCII texts, back to back
    std::vector<Text> keywords;
    std::vector<Chunk> chunks;
    std::vector<Record> records;
    // Where the table ends: records [0, records.size()) are listed, the last one possibly only up
    // to its chunk `stop_chunk`; the walk resumes at record `stop_record`, chunk `stop_chunk`.
    // stop_record equals the list's length when the table covers it all.
    size_t stop_record = 0, stop_chunk = 0;

    std::string_view text(const Text& t) const { return std::string_view(folded).substr(t.offset, t.size); }
};

// The table of a cached list of file contexts (an exact list), built on first use. The caller
// holds its own reference, so a table built meanwhile by another thread cannot pull it away.
std::shared_ptr<const SymbolScan> symbol_scan(const CachedFile& file);

}  // namespace tollmark::ctx

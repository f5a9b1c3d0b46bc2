// One walk over a chunk record's text fields: the words under which the chunk counts as holding a
// query term. The same walk builds the host-visible text bag (a set) and, during a search, marks
// which query keywords a chunk holds and where, without building per-chunk sets.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tollmark::seek {
namespace py = pybind11;

// The defaults of absent record fields: the empty text and an empty list (made once, only read).
py::handle empty_text();
py::handle no_items();

// Where a word of a chunk came from.
enum Source : uint8_t {
    kKeyword = 1,        // a "keywords" entry, lower-cased whole
    kSummary = 2,        // a word of the lower-cased "summary"
    kContent = 4,        // a word of the lower-cased "content"
    kName = 8,           // the lower-cased "name" (only when not empty)
    kNamePart = 16,      // a part of the lower-cased name, by the class's _decompose_compound
    kKeywordPart = 32,   // a part of a "keywords" entry as given (only when asked)
    kNamePartOwn = 64,   // a part of the lower-cased name by the object's own _decompose_compound
};

// The lower-cased texts of the chunk last walked (UTF-8), kept for substring tests.
struct ChunkTexts {
    std::string summary, content, name, scratch;
};

// Receives each word of a chunk: add(word, source).
class WordSink {
public:
    virtual void add(std::string_view word, uint8_t source) = 0;

protected:
    ~WordSink() = default;
};

// Walks `chunk` (read with .get and the defaults "keywords" [], "summary"/"content"/"name" "")
// in this order: each keyword entry lowered; the words of the summary; the words of the content;
// the name and, through `name_decompose`, its parts (when the name is not empty). With
// `keyword_parts`, also each keyword entry's parts by the built-in splitting (an entry that is
// not exactly a text raises the argument error naming "token"). `name_decompose` null means the
// built-in splitting; otherwise the host callable is called on the lowered name and each text of
// its answer counts. Errors of reading the fields pass to the caller, as the host raises them.
void walk_chunk(py::handle chunk, PyObject* name_decompose, bool keyword_parts, ChunkTexts& texts,
                WordSink& sink);

// Hands each text member of a host decomposition answer to the sink.
void add_parts(py::handle parts, uint8_t source, WordSink& sink);

// The host-visible _get_chunk_text_bag(chunk).
py::set chunk_text_bag(py::handle chunk);

}  // namespace tollmark::seek

// Word analysis of an agent's chunks kept between searches.
//
// The package's store hands out its parsed file contexts as one shared list that nobody changes
// (a changed file gives a new list). For such a list the retriever walks every chunk once, keeps
// which words each chunk holds and where, and its lower-cased name, type, summary and content;
// later searches over the same list object read that instead of walking the chunks again. The
// analysis is made on the second search over a list: a list that is searched once (the store's
// list changes after every write) costs only that search's own walk over its candidates. The
// cache holds a reference to each list it describes, so a list's identity cannot be reused while
// its entry lives. A list whose walk raises anywhere is marked unusable, and searches over it walk
// the chunks themselves (and raise where the walk of a candidate raises).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tollmark::seek {
namespace py = pybind11;

struct Span {
    uint32_t at = 0, len = 0;
};

// Numbers the distinct words of a corpus: open addressing over one text arena.
class WordIds {
public:
    // The word's number, numbering it now when it is new.
    uint32_t intern(std::string_view word);
    // The word's number, or -1.
    int64_t find(std::string_view word) const;
    size_t size() const { return count_; }
    void clear();

private:
    static constexpr uint32_t kEmpty = 0xffffffffu;
    struct Slot {
        uint64_t hash = 0;
        uint32_t at = 0, len = 0, id = kEmpty;
    };
    void grow();

    std::vector<Slot> slots_;
    std::string arena_;
    size_t count_ = 0;
};

struct CorpusEntry {
    struct Chunk {
        PyObject* chunk = nullptr;  // borrowed: the list keeps it
        uint32_t begin = 0, end = 0;  // its (word, sources) marks
        Span name, type, summary, content;
    };
    py::object contexts;
    bool built = false;   // the analysis was attempted
    bool usable = false;  // and succeeded
    std::vector<uint32_t> context_begin;  // first chunk of each context; one more at the end
    std::vector<Chunk> chunks;
    std::vector<std::pair<uint32_t, uint8_t>> marks;
    WordIds word_ids;
    std::string text;  // the lower-cased texts the spans point into

    std::string_view view(Span s) const { return std::string_view(text).substr(s.at, s.len); }
};

class CorpusCache {
public:
    // The entry for `contexts`: on the first request a mark without analysis, on the second the
    // analysis, made then. The caller's reference keeps the entry alive while another search (on
    // another thread, between two host calls) replaces it.
    std::shared_ptr<const CorpusEntry> get(py::handle contexts);

private:
    static constexpr size_t kEntries = 4;
    std::deque<std::shared_ptr<CorpusEntry>> entries_;  // most recently used last
};

// The C++ side of a CtxSeeker object: only the cache (its fields live in the instance dict).
struct SeekerCore {
    CorpusCache cache;
};

}  // namespace tollmark::seek

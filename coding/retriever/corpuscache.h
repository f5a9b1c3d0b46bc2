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
//
// An analysis owns every context record, chunk list and chunk it describes, so nothing it points
// at can be freed under it. Before an analysis is used again it is checked against the list: when
// the list no longer holds the same contexts, each with the same chunk list holding the same
// chunks (a caller changed the list it was handed), the analysis is dropped and the list counts
// as seen for the first time.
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
        py::object chunk;  // the chunk record analysed
        uint32_t begin = 0, end = 0;  // its (word, sources) marks
        Span name, type, summary, content;
    };
    py::object contexts;  // the list described
    bool built = false;   // the analysis was attempted
    bool usable = false;  // and succeeded
    py::object kept_contexts;              // a list of the context records analysed, in order
    std::vector<py::object> chunk_lists;   // each context's "chunks" list (null when it has none)
    std::vector<uint32_t> context_begin;  // first chunk of each context; one more at the end
    std::vector<Chunk> chunks;
    std::vector<std::pair<uint32_t, uint8_t>> marks;
    WordIds word_ids;
    std::string text;  // the lower-cased texts the spans point into

    std::string_view view(Span s) const { return std::string_view(text).substr(s.at, s.len); }

    // Whether `ctx` is the analysed context at position `at` of the list, with its analysed chunk
    // list holding exactly the analysed chunks (by identity and length). Runs no host code except
    // the key comparisons of the context's "chunks" look-up; their errors are raised.
    bool holds(size_t at, PyObject* ctx) const;
    // Whether `list` holds exactly the analysed contexts, each as holds() says.
    bool describes(py::handle list) const;

    // Hands every host object the entry holds to each(py::object&), for the cyclic collector.
    template <typename Each>
    void visit(Each&& each) {
        each(contexts);
        each(kept_contexts);
        for (py::object& l : chunk_lists) each(l);
        for (Chunk& c : chunks) each(c.chunk);
    }
};

class CorpusCache {
public:
    // The entry for `contexts`: on the first request a mark without analysis, on the second the
    // analysis, made then. The caller's reference keeps the entry alive while another search (on
    // another thread, between two host calls) replaces it.
    std::shared_ptr<const CorpusEntry> get(py::handle contexts);

    template <typename Each>
    void visit(Each&& each) {
        for (auto& e : entries_) e->visit(each);
    }

private:
    static constexpr size_t kEntries = 4;
    void keep(std::shared_ptr<CorpusEntry> e);
    std::deque<std::shared_ptr<CorpusEntry>> entries_;  // most recently used last
};

// The C++ side of a CtxSeeker object: only the cache (its fields live in the instance dict). The
// class takes part in the cyclic collector through the cache's visit.
struct SeekerCore {
    CorpusCache cache;
};

}  // namespace tollmark::seek

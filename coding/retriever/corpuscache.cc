/*
 * Caches one analysis per contexts list for searches. The first get for a list object stores only
 * a mark; the next get builds a new entry. That entry interns every chunk word in WordIds and
 * keeps, per chunk, (word id, Source bits) marks plus its lowered name, summary, content and type
 * as spans of one text buffer. Entries are matched by list identity. A usable entry is checked
 * against the live list with describes(), which compares each context, its chunks list and each
 * chunk by identity; any change drops the entry. A failed build leaves an emptied, unusable entry
 * that later gets return as is.
 */
#include "coding/retriever/corpuscache.h"

#include <stdexcept>

#include "coding/retriever/chunkscan.h"
#include "coding/retriever/queryside.h"
#include "coding/retriever/textscan.h"
#include "common/records.h"

namespace tollmark::seek {

namespace {

// Appends s to the shared buffer and answers where it starts and how long it is: with 5 bytes
// held, "abc" gives {5, 3}.
Span keep_text(std::string& text, std::string_view s) {
    Span span{static_cast<uint32_t>(text.size()), static_cast<uint32_t>(s.size())};
    text += s;
    return span;
}

// Numbers each distinct word and collects one chunk's marks.
class IdSink final : public WordSink {
public:
    explicit IdSink(CorpusEntry& e) : entry_(e) {}
    void add(std::string_view word, uint8_t source) override {
        uint32_t id = entry_.word_ids.intern(word);
        // One sink serves one entry, so a new word's id equals flags_.size(), and one slot is
        // appended for it.
        if (id == flags_.size()) flags_.push_back(0);
        // touched_ lists each word of the current chunk once. take() therefore writes one mark per
        // distinct word, with all its sources ORed (keyword and content give 1|4 = 5), and resets
        // only those flags.
        if (!flags_[id]) touched_.push_back(id);
        flags_[id] |= source;
    }
    void take() {
        for (uint32_t id : touched_) {
            entry_.marks.emplace_back(id, flags_[id]);
            flags_[id] = 0;
        }
        touched_.clear();
    }

private:
    CorpusEntry& entry_;
    std::vector<uint8_t> flags_;
    std::vector<uint32_t> touched_;
};

// The value of a context's "chunks", or null when it has none.
py::object chunks_of(PyObject* ctx) {
    PyObject* v = PyDict_GetItemWithError(ctx, TM_KEY("chunks"));
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v);
}

// Analyses a private copy of the list, so that what host code called during the walk (a text's
// lower()) does to the list changes neither the walk nor what the analysis owns.
void build(CorpusEntry& e) {
    // invalid_argument signals a wrong shape; get() catches it and leaves the entry unusable.
    if (!PyList_CheckExact(e.contexts.ptr())) throw std::invalid_argument("contexts");
    e.kept_contexts = steal(PyList_GetSlice(e.contexts.ptr(), 0, PY_SSIZE_T_MAX));
    IdSink sink(e);
    ChunkTexts texts;
    for_each_item(e.kept_contexts, [&](py::handle ctx) {
        if (!PyDict_CheckExact(ctx.ptr())) throw std::invalid_argument("context");
        // context_begin[i] is the first chunk index of context i. The push after the loop makes
        // context i's chunks end at context_begin[i+1].
        e.context_begin.push_back(static_cast<uint32_t>(e.chunks.size()));
        py::object list = chunks_of(ctx.ptr());
        if (list && !PyList_CheckExact(list.ptr())) throw std::invalid_argument("chunks");
        e.chunk_lists.push_back(list);
        // A context without "chunks" is recorded with a null list and no chunks.
        if (!list) return;
        for_each_item(list, [&](py::handle chunk) {
            if (!PyDict_CheckExact(chunk.ptr())) throw std::invalid_argument("chunk");
            CorpusEntry::Chunk c;
            c.chunk = py::reinterpret_borrow<py::object>(chunk);
            // Built-in splitting and keyword parts, unlike the host-visible bag.
            walk_chunk(chunk, nullptr, true, texts, sink);
            c.begin = static_cast<uint32_t>(e.marks.size());
            sink.take();
            c.end = static_cast<uint32_t>(e.marks.size());
            c.name = keep_text(e.text, texts.name);
            c.summary = keep_text(e.text, texts.summary);
            c.content = keep_text(e.text, texts.content);
            // type is lowered only after the walk, because walk_chunk also writes keyword entries
            // into scratch.
            lower_into(rec_get(chunk, TM_KEY("type"), empty_text()), texts.scratch);
            c.type = keep_text(e.text, texts.scratch);
            e.chunks.push_back(std::move(c));
        });
    });
    e.context_begin.push_back(static_cast<uint32_t>(e.chunks.size()));
    // Host code run by the walk may have changed the list or a chunk list under it.
    if (!e.describes(e.contexts)) throw std::invalid_argument("changed");
}

std::shared_ptr<CorpusEntry> mark_of(py::handle contexts) {
    auto e = std::make_shared<CorpusEntry>();
    e->contexts = py::reinterpret_borrow<py::object>(contexts);
    return e;
}

}  // namespace

uint32_t WordIds::intern(std::string_view word) {
    // The table is kept at most half full. The first word creates 1024 slots; with 1024 slots, the
    // 513th word doubles the table before it is added.
    if ((count_ + 1) * 2 > slots_.size()) grow();
    uint64_t h = hash_text(word);
    size_t mask = slots_.size() - 1;
    // Linear probing from the hash's low bits; the size is a power of two, so the mask wraps, and
    // the half-full rule guarantees an empty slot ends the search.
    for (size_t at = h & mask;; at = (at + 1) & mask) {
        Slot& s = slots_[at];
        if (s.id == kEmpty) {
            s.hash = h;
            s.at = static_cast<uint32_t>(arena_.size());
            s.len = static_cast<uint32_t>(word.size());
            s.id = static_cast<uint32_t>(count_++);
            arena_ += word;
            return s.id;
        }
        // The stored hash is compared first, and the arena bytes only when the hashes match.
        if (s.hash == h && std::string_view(arena_).substr(s.at, s.len) == word) return s.id;
    }
}

int64_t WordIds::find(std::string_view word) const {
    // Before the first intern there is no table; -1 means absent.
    if (slots_.empty()) return -1;
    uint64_t h = hash_text(word);
    size_t mask = slots_.size() - 1;
    for (size_t at = h & mask;; at = (at + 1) & mask) {
        const Slot& s = slots_[at];
        if (s.id == kEmpty) return -1;
        if (s.hash == h && std::string_view(arena_).substr(s.at, s.len) == word) return s.id;
    }
}

void WordIds::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    size_t mask = slots_.size() - 1;
    // Rehashing reuses the stored hashes and arena offsets, so ids and the arena stay unchanged.
    for (const Slot& s : old) {
        if (s.id == kEmpty) continue;
        size_t at = s.hash & mask;
        while (slots_[at].id != kEmpty) at = (at + 1) & mask;
        slots_[at] = s;
    }
}

void WordIds::clear() {
    slots_.clear();
    arena_.clear();
    count_ = 0;
}

bool CorpusEntry::holds(size_t at, PyObject* ctx) const {
    PyObject* kept = kept_contexts.ptr();
    // Any shape build() did not complete, such as an entry cleared after a failed build, describes
    // nothing.
    if (!kept || !PyList_CheckExact(kept) || chunk_lists.size() + 1 != context_begin.size() ||
        at >= chunk_lists.size() || static_cast<size_t>(PyList_GET_SIZE(kept)) != chunk_lists.size())
        return false;
    if (PyList_GET_ITEM(kept, static_cast<Py_ssize_t>(at)) != ctx) return false;
    // `ctx` is alive from here on: the copy holds it.
    py::object now = chunks_of(ctx);
    const py::object& was = chunk_lists[at];
    // The context's "chunks" value must be the very object it was when analysed.
    if (now.ptr() != was.ptr()) return false;
    if (!was) return true;
    uint32_t begin = context_begin[at], end = context_begin[at + 1];
    if (!PyList_CheckExact(was.ptr()) || PyList_GET_SIZE(was.ptr()) != static_cast<Py_ssize_t>(end - begin))
        return false;
    // Each chunk must be the same object, at the same position.
    for (uint32_t c = begin; c < end; ++c)
        if (PyList_GET_ITEM(was.ptr(), c - begin) != chunks[c].chunk.ptr()) return false;
    return true;
}

bool CorpusEntry::describes(py::handle list) const {
    PyObject* live = list.ptr();
    if (!PyList_CheckExact(live)) return false;
    Py_ssize_t n = static_cast<Py_ssize_t>(chunk_lists.size());
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Read again for every context: the look-up in holds() may run host code.
        if (PyList_GET_SIZE(live) != n) return false;
        py::object ctx = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(live, i));
        if (!holds(static_cast<size_t>(i), ctx.ptr())) return false;
    }
    return PyList_GET_SIZE(live) == n;
}

void CorpusCache::keep(std::shared_ptr<CorpusEntry> e) {
    while (entries_.size() >= kEntries) entries_.pop_front();
    entries_.push_back(std::move(e));
}

std::shared_ptr<const CorpusEntry> CorpusCache::get(py::handle contexts) {
    std::shared_ptr<CorpusEntry> e;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        // Matched by identity: an equal but distinct list starts as a new mark.
        if ((*it)->contexts.ptr() != contexts.ptr()) continue;
        e = std::move(*it);
        entries_.erase(it);
        break;
    }
    if (e && e->usable && !e->describes(contexts)) e.reset();  // changed since: seen anew
    if (!e) {
        e = mark_of(contexts);
        keep(e);
        return e;
    }
    if (e->built) {
        keep(e);
        return e;
    }
    // Analysed into a new entry, so that a search holding the mark sees it unchanged.
    auto made = mark_of(e->contexts);
    e = made;
    e->built = true;
    try {
        build(*e);
        e->usable = true;
    } catch (py::error_already_set& err) {
        // Host errors raised during the build end it here; whatever happens to them, the entry
        // stays unusable.
        swallow_ordinary(err);
    } catch (const std::invalid_argument&) {
    }
    if (!e->usable) {  // keep only the mark, not a half-made analysis
        e->chunks.clear();
        e->marks.clear();
        e->word_ids.clear();
        e->text.clear();
        e->context_begin.clear();
        e->chunk_lists.clear();
        e->kept_contexts = py::object();
    }
    keep(e);
    return e;
}

}  // namespace tollmark::seek

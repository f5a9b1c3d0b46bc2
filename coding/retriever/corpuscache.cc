#include "coding/retriever/corpuscache.h"

#include <stdexcept>

#include "coding/retriever/chunkscan.h"
#include "coding/retriever/queryside.h"
#include "coding/retriever/textscan.h"
#include "common/records.h"

namespace tollmark::seek {

namespace {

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
        if (id == flags_.size()) flags_.push_back(0);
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

void build(CorpusEntry& e) {
    IdSink sink(e);
    ChunkTexts texts;
    for_each_item(e.contexts, [&](py::handle ctx) {
        e.context_begin.push_back(static_cast<uint32_t>(e.chunks.size()));
        for_each_item(rec_get(ctx, TM_KEY("chunks"), no_items()), [&](py::handle chunk) {
            if (!PyDict_CheckExact(chunk.ptr())) throw std::invalid_argument("chunk");
            CorpusEntry::Chunk c;
            c.chunk = chunk.ptr();
            walk_chunk(chunk, nullptr, true, texts, sink);
            c.begin = static_cast<uint32_t>(e.marks.size());
            sink.take();
            c.end = static_cast<uint32_t>(e.marks.size());
            c.name = keep_text(e.text, texts.name);
            c.summary = keep_text(e.text, texts.summary);
            c.content = keep_text(e.text, texts.content);
            lower_into(rec_get(chunk, TM_KEY("type"), empty_text()), texts.scratch);
            c.type = keep_text(e.text, texts.scratch);
            e.chunks.push_back(c);
        });
    });
    e.context_begin.push_back(static_cast<uint32_t>(e.chunks.size()));
}

}  // namespace

uint32_t WordIds::intern(std::string_view word) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    uint64_t h = hash_text(word);
    size_t mask = slots_.size() - 1;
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
        if (s.hash == h && std::string_view(arena_).substr(s.at, s.len) == word) return s.id;
    }
}

int64_t WordIds::find(std::string_view word) const {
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

std::shared_ptr<const CorpusEntry> CorpusCache::get(py::handle contexts) {
    std::shared_ptr<CorpusEntry> e;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if ((*it)->contexts.ptr() != contexts.ptr()) continue;
        e = std::move(*it);
        entries_.erase(it);
        break;
    }
    if (!e) {
        e = std::make_shared<CorpusEntry>();
        e->contexts = py::reinterpret_borrow<py::object>(contexts);
        if (entries_.size() == kEntries) entries_.pop_front();
        entries_.push_back(e);
        return e;
    }
    if (e->built) {
        entries_.push_back(e);
        return e;
    }
    // Analysed into a new entry, so that a search holding the mark sees it unchanged.
    auto made = std::make_shared<CorpusEntry>();
    made->contexts = e->contexts;
    e = made;
    e->built = true;
    try {
        build(*e);
        e->usable = true;
    } catch (py::error_already_set& err) {
        swallow_ordinary(err);
    } catch (const std::invalid_argument&) {
    }
    if (!e->usable) {  // keep only the mark, not a half-made analysis
        e->chunks.clear();
        e->marks.clear();
        e->word_ids.clear();
        e->text.clear();
        e->context_begin.clear();
    }
    if (entries_.size() == kEntries) entries_.pop_front();
    entries_.push_back(e);
    return e;
}

}  // namespace tollmark::seek

/*
 * Builds the query's keyword table. add() gathers keywords and merges the flags of repeats, and
 * finish() sorts them by byte order, which for UTF-8 is code-point order. finish() then fills an
 * open-addressing slot array that find() probes. Two bit filters, on word length and on first
 * byte, turn most non-keywords away before any hash is computed. finish() must run after the last
 * add() and before any find(), and the numbers find() returns are positions in the sorted list.
 */
#include "coding/retriever/kwtable.h"

#include <algorithm>

namespace tollmark::seek {

// A repeated keyword only ORs its flags into the entry it already has. A word added once as a
// query keyword and once as an original one therefore ends up with both flags set. The scan is
// linear over all entries.
void KeywordTable::add(std::string_view text, bool in_query, bool original) {
    for (Keyword& k : words_) {
        if (k.text == text) {
            k.in_query |= in_query;
            k.original |= original;
            return;
        }
    }
    Keyword k;
    k.text = std::string(text);
    k.in_query = in_query;
    k.original = original;
    k.chars = char_count(text);
    k.bytes = ByteSet::of(text);
    words_.push_back(std::move(k));
}

void KeywordTable::finish() {
    std::sort(words_.begin(), words_.end(), [](const Keyword& a, const Keyword& b) { return a.text < b.text; });
    // The table size is the smallest power of two, at least 16, that is at least four times the
    // keyword count. For example, 5 words give 32 slots. The mask then works as a modulus, and an
    // empty slot always ends a probe.
    size_t cap = 16;
    while (cap < words_.size() * 4) cap <<= 1;
    slots_.assign(cap, -1);
    mask_ = cap - 1;
    for (size_t i = 0; i < words_.size(); ++i) {
        const std::string& t = words_[i].text;
        uint64_t at = hash_text(t) & mask_;
        while (slots_[at] >= 0) at = (at + 1) & mask_;
        slots_[at] = static_cast<int32_t>(i);
        // Every length of 63 bytes or more shares bit 63, so that bit only says some long keyword
        // may match.
        lengths_ |= uint64_t{1} << std::min<size_t>(t.size(), 63);
        // The first byte picks one bit of a 256-bit set held in four 64-bit words: its top two
        // bits choose the word and its low six bits the bit.
        if (!t.empty()) first_bytes_.bits[static_cast<unsigned char>(t[0]) >> 6] |= uint64_t{1} << (t[0] & 63);
    }
}

int KeywordTable::find(std::string_view word) const {
    if (words_.empty()) return -1;
    // A word whose length bit is unset cannot be a keyword. The empty word skips the first-byte
    // test and relies on bit 0 alone.
    if (!(lengths_ >> std::min<size_t>(word.size(), 63) & 1)) return -1;
    if (!word.empty()) {
        unsigned char c = static_cast<unsigned char>(word[0]);
        if (!(first_bytes_.bits[c >> 6] >> (c & 63) & 1)) return -1;
    }
    uint64_t at = hash_text(word) & mask_;
    // Linear probing from the hash slot stops at an empty slot (-1) or at an exact text match. It
    // always stops, since at most a quarter of the slots are filled.
    while (true) {
        int32_t i = slots_[at];
        if (i < 0) return -1;
        if (words_[static_cast<size_t>(i)].text == word) return i;
        at = (at + 1) & mask_;
    }
}

}  // namespace tollmark::seek

// The query's keyword table: every keyword of the query (after expansion, with route segments)
// and every original keyword, numbered in code-point order, with a byte-level look-up that a
// chunk's words are checked against.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "coding/retriever/textscan.h"

namespace tollmark::seek {

struct Keyword {
    std::string text;       // UTF-8
    bool in_query = false;  // a member of the scored keyword set
    bool original = false;  // a member of the query's own keywords (before expansion)
    size_t chars = 0;       // length in characters
    ByteSet bytes;
};

class KeywordTable {
public:
    // Adds or marks a keyword; call finish() once all are in.
    void add(std::string_view text, bool in_query, bool original);
    // Sorts the keywords by text (code-point order) and builds the look-up.
    void finish();
    // The keyword's number, or -1.
    int find(std::string_view word) const;

    const std::vector<Keyword>& words() const { return words_; }
    size_t size() const { return words_.size(); }

private:
    std::vector<Keyword> words_;
    std::vector<int32_t> slots_;  // open addressing, -1 empty
    uint64_t mask_ = 0;
    uint64_t lengths_ = 0;  // bit n: some keyword has n bytes (63: 63 or more)
    ByteSet first_bytes_;
};

}  // namespace tollmark::seek

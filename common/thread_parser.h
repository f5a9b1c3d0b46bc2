// The JSON parser a thread reuses, one per thread for the whole process.
//
// A simdjson parser keeps its buffers between documents, sized to the largest it has read: about
// 15 bytes per byte of text (tape 8, structural indexes 4, string buffer 5/3, the text's padded
// copy 1). Reusing one saves a fresh parser's allocations on every read, which is what keeps small
// documents fast. Each module links its own copy of the shared layer, so a parser kept in a
// thread_local of that copy would give a thread one parser per module it reads through (the memory
// DAG, the context store, the embedding client, both vaults). The thread's parser lives instead in
// a place every module of the process shares (attach_thread_parsers() points this copy at it): a
// pthread key whose value is the thread's parser, made at the thread's first read of a document
// of at most kReusedParserBytes and deleted when the thread ends.
//
// What a thread keeps between reads, whatever modules it read through and whatever it read: that
// one parser, sized for at most kReusedParserBytes of text (about 0.7 MiB). A larger document is
// read with a parser of its own, freed when the read ends.
//
// Fork: nothing here is locked. A child made by fork() keeps the forking thread's parser (and the
// copied, never freed, parsers of the parent's other threads, as any thread-local memory).
#pragma once

#include <cstddef>
#include <memory>

namespace simdjson::dom {
class parser;
}

namespace tollmark {

// Documents up to this size are read with the thread's reused parser.
inline constexpr std::size_t kReusedParserBytes = std::size_t{48} << 10;

// The parser for one read of `bytes` of text, for the life of the loan: the thread's parser when
// the text is at most kReusedParserBytes and the thread's parser is not already lent (a finaliser
// that reads JSON while a document is being built: nested reads never share a parser); otherwise
// a parser of its own, freed with the loan. Called with the GIL held; throws std::bad_alloc when
// memory is short. A loan belongs to the thread that made it.
class ParserLoan {
public:
    explicit ParserLoan(std::size_t bytes);
    ~ParserLoan();
    ParserLoan(const ParserLoan&) = delete;
    ParserLoan& operator=(const ParserLoan&) = delete;

    simdjson::dom::parser& get() noexcept { return *parser_; }

private:
    simdjson::dom::parser* parser_ = nullptr;
    std::unique_ptr<simdjson::dom::parser> own_;
    bool* busy_ = nullptr;  // the thread parser's mark while it is lent
};

// Points this module's copy at the process-wide place of the threads' parsers, making it when this
// is the first module to ask. Called once per module load, with the GIL held; raises what
// process_wide() raises (common/processwide.h).
void attach_thread_parsers();

}  // namespace tollmark

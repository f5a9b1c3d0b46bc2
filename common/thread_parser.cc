#include "thread_parser.h"

#include "processwide.h"

#include <pthread.h>
#include <simdjson.h>

#include <new>

namespace tollmark {
namespace {

// Published for every module of the process (common/processwide.h). The layout of ThreadParser
// is part of the name's version: every module of one build shares it.
constexpr const char* kPlaceName = "tollmark_mcp.thread_parsers.v1";

struct ThreadParser {
    simdjson::dom::parser parser;
    bool busy = false;
};

struct Place {
    pthread_key_t key;  // the thread's ThreadParser, or null before its first small read
};

void thread_ended(void* tp) { delete static_cast<ThreadParser*>(tp); }

Place* make_place() {
    auto* p = new Place();  // lives as long as the process
    if (pthread_key_create(&p->key, thread_ended) != 0) {
        delete p;
        throw std::bad_alloc();
    }
    return p;
}

Place* g_place = nullptr;  // the place this module uses

Place& place() {
    // Without attach_thread_parsers() (C++ code running without the host) this module's own place.
    if (!g_place) g_place = make_place();
    return *g_place;
}

// The calling thread's parser, made on first use.
ThreadParser& thread_parser() {
    const pthread_key_t key = place().key;
    if (auto* tp = static_cast<ThreadParser*>(pthread_getspecific(key))) return *tp;
    auto made = std::make_unique<ThreadParser>();
    if (pthread_setspecific(key, made.get()) != 0) throw std::bad_alloc();
    return *made.release();
}

}  // namespace

ParserLoan::ParserLoan(std::size_t bytes) {
    if (bytes <= kReusedParserBytes) {
        ThreadParser& tp = thread_parser();
        if (!tp.busy) {
            tp.busy = true;
            busy_ = &tp.busy;
            parser_ = &tp.parser;
            return;
        }
    }
    own_ = std::make_unique<simdjson::dom::parser>();
    parser_ = own_.get();
}

ParserLoan::~ParserLoan() {
    if (busy_) *busy_ = false;
}

void attach_thread_parsers() {
    if (g_place) return;
    g_place = static_cast<Place*>(process_wide(kPlaceName, [] { return static_cast<void*>(make_place()); }));
}

}  // namespace tollmark

#include "gcpause.h"

#include "processwide.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace tollmark {

namespace {

// Published for every module of the process (common/processwide.h).
constexpr const char* kPlaceName = "tollmark_mcp.gcpauses.v1";

std::atomic<int>* g_holding = nullptr;  // the count this module uses

std::atomic<int>& holding() noexcept {
    // Without attach_gc_pauses() (C++ code running without the host) this module's own count.
    static std::atomic<int> own{0};
    return g_holding ? *g_holding : own;
}

thread_local gcpause_detail::ThreadPauses t_pauses;

}  // namespace

namespace gcpause_detail {

ThreadPauses& thread_pauses() noexcept { return t_pauses; }

void hold_off(ThreadPauses& t) noexcept {
    t.holding_off = PyGC_Disable() == 1;
    if (t.holding_off) holding().fetch_add(1, std::memory_order_relaxed);
}

void let_on(ThreadPauses& t) noexcept {
    if (!t.holding_off) return;
    t.holding_off = false;
    holding().fetch_sub(1, std::memory_order_relaxed);
    PyGC_Enable();
}

}  // namespace gcpause_detail

void PauseLift::gil_let_go_in_pause(const char* where) noexcept {
#ifdef TOLLMARK_TESTING
    static const char head[] = "tollmark_mcp: the GIL was let go inside a collector pause (";
    static const char tail[] = "): another thread could see the collector's switch\n";
    (void)!::write(2, head, sizeof head - 1);
    (void)!::write(2, where, std::strlen(where));
    (void)!::write(2, tail, sizeof tail - 1);
    std::abort();
#else
    (void)where;  // lifted like any pause: the switch is never seen off
#endif
}

int pauses_holding_collector_off() noexcept { return holding().load(std::memory_order_relaxed); }

void attach_gc_pauses() {
    if (g_holding) return;
    g_holding = static_cast<std::atomic<int>*>(
        process_wide(kPlaceName, [] { return static_cast<void*>(new std::atomic<int>(0)); }));
}

}  // namespace tollmark

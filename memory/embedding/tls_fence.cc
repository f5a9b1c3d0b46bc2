#include "tls_fence.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tollmark::embedding {

namespace {

constexpr int kSlots = 128;                       // threads inside a making at once that a fork sees
constexpr long long kForkWaitLimitNs = 1000000000;  // kForkWaitLimit: 1 s
constexpr long kSampleGapNs = 50000;              // 50 microseconds between two looks at a thread
constexpr int kQuietLooks = 2;                    // looks in a row that find a thread waiting

// The kernel's ids of the threads inside a making (their outermost one), 0 where free. Read by the
// fork handler, which may run in any thread and allocates nothing.
std::atomic<pid_t> g_slots[kSlots];
// Makings of threads that found no free slot: a fork cannot see them.
std::atomic<int> g_unseen{0};

thread_local size_t t_making = 0;  // this thread's makings under way, nested ones included
thread_local int t_slot = -1;      // the slot its outermost making holds, -1 when none

pid_t kernel_thread_id() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void enter_making() noexcept {
    if (t_making++ > 0) return;
    pid_t self = kernel_thread_id();
    for (int i = 0; i < kSlots; ++i) {
        pid_t free_slot = 0;
        if (g_slots[i].compare_exchange_strong(free_slot, self, std::memory_order_acq_rel)) {
            t_slot = i;
            return;
        }
    }
    g_unseen.fetch_add(1, std::memory_order_relaxed);
}

void leave_making() noexcept {
    if (--t_making > 0) return;
    if (t_slot >= 0)
        g_slots[t_slot].store(0, std::memory_order_release);
    else
        g_unseen.fetch_sub(1, std::memory_order_relaxed);
    t_slot = -1;
}

class Making {
public:
    Making() noexcept { enter_making(); }
    ~Making() { leave_making(); }
    Making(const Making&) = delete;
    Making& operator=(const Making&) = delete;
};

long long monotonic_ns() noexcept {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Whether thread `tid` of this process is on a processor or about to be (the kernel's state 'R'),
// or in an uninterruptible wait that ends on its own ('D', a file read). A thread that is gone, or
// whose state cannot be read (no /proc, no descriptor left), counts as waiting: the fork goes on.
// Only calls that are safe inside fork().
bool at_work(pid_t tid) noexcept {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    const char* close_paren = std::strrchr(buf, ')');  // the thread's name may hold any character
    if (!close_paren || close_paren[1] != ' ') return false;
    char state = close_paren[2];
    return state == 'R' || state == 'D';
}

// The C library's prepare handler, in the forking thread inside fork(), after the host's fork
// hooks: waits, up to the bound, until every other thread inside a making is seen waiting.
void before_fork() noexcept {
    int saved_errno = errno;
    pid_t self = kernel_thread_id();
    pid_t tids[kSlots];
    int quiet[kSlots];
    int n = 0;
    for (int i = 0; i < kSlots; ++i) {
        pid_t tid = g_slots[i].load(std::memory_order_acquire);
        if (tid != 0 && tid != self) {
            tids[n] = tid;
            quiet[n++] = 0;
        }
    }
    long long deadline = n ? monotonic_ns() + kForkWaitLimitNs : 0;
    while (n > 0) {
        bool all_quiet = true;
        for (int k = 0; k < n; ++k) {
            if (quiet[k] >= kQuietLooks) continue;
            quiet[k] = at_work(tids[k]) ? 0 : quiet[k] + 1;
            if (quiet[k] < kQuietLooks) all_quiet = false;
        }
        if (all_quiet || monotonic_ns() >= deadline) break;
        struct timespec gap = {0, kSampleGapNs};
        ::nanosleep(&gap, nullptr);
    }
    errno = saved_errno;
}

// The C library's child handler: only the forking thread lives on, with its own makings.
void after_fork_in_child() noexcept {
    for (auto& slot : g_slots) slot.store(0, std::memory_order_relaxed);
    g_unseen.store(0, std::memory_order_relaxed);
    if (t_making == 0) return;
    if (t_slot >= 0) {
        t_slot = 0;
        g_slots[0].store(kernel_thread_id(), std::memory_order_release);
    } else {
        g_unseen.store(1, std::memory_order_relaxed);
    }
}

std::mutex g_install_mu;  // held only to register once
bool g_installed = false;

}  // namespace

void install_tls_fence() {
    std::lock_guard<std::mutex> lock(g_install_mu);
    if (g_installed) return;
    int err = ::pthread_atfork(&before_fork, nullptr, &after_fork_in_child);
    g_installed = err == 0;
    if (err != 0) {
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
}

py::object make_inside_tls_fence(py::handle make) {
    Making inside;
    PyObject* context = PyObject_CallNoArgs(make.ptr());
    if (!context) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(context);
}

}  // namespace tollmark::embedding

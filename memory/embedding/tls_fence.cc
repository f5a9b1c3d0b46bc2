#include "tls_fence.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>

#include "common/forkreset.h"
#include "common/hostmods.h"
#include "common/nogil.h"
#include "common/pycompat.h"

namespace tollmark::embedding {

namespace {

struct Fence {
    std::mutex mu;                // guards what follows; held only for moments, never across a wait for the GIL
    std::condition_variable cv;   // a making ended while a fork waits, or a fork ended
    size_t making = 0;            // makings under way on every thread, nested ones included
    size_t forks = 0;             // forks under way: their before hook ran, their after hook not yet
    size_t forkers_making = 0;    // of `making`, those of the threads that are forking now
};

// Never destroyed: a thread may still wait in it while the process exits. A forked child builds a
// fresh one in the same place, as the parent's mutex may be held by a thread the child lacks.
alignas(Fence) unsigned char g_storage[sizeof(Fence)];
Fence* g_fence = new (g_storage) Fence();

thread_local size_t t_making = 0;   // this thread's makings under way
thread_local size_t t_forking = 0;  // this thread's forks under way

bool g_installed = false;  // under the GIL

// Runs step() (bookkeeping, nothing that waits) with the mutex held: taken at once while the GIL is
// held when it is free, else with the GIL let go for the wait and the step, and taken back once the
// mutex is free again. Then wakes the waiters when `wake`.
template <class Step>
void with_fence(Step step, bool wake) {
    Fence& f = *g_fence;
    {
        std::unique_lock<std::mutex> lk(f.mu, std::try_to_lock);
        if (lk.owns_lock()) {
            step(f);
        } else {
            NoGil released;
            lk.lock();
            step(f);
            lk.unlock();
        }
    }
    if (wake) f.cv.notify_all();
}

// Counts a making of this thread in (or out) and, while the thread forks, among the forkers'.
void count_making(Fence& f, bool in) {
    if (in) {
        ++f.making;
        if (t_forking) ++f.forkers_making;
    } else {
        --f.making;
        if (t_forking) --f.forkers_making;
    }
}

void enter_making() {
    Fence& f = *g_fence;
    // A thread inside a making or a fork of its own never waits: the fork it would wait for is its own,
    // or waits for it.
    bool may_wait = t_making == 0 && t_forking == 0;
    bool entered = false;
    {
        std::unique_lock<std::mutex> lk(f.mu, std::try_to_lock);
        if (lk.owns_lock() && (!may_wait || f.forks == 0)) {
            count_making(f, true);
            entered = true;
        }
    }
    if (!entered) {
        NoGil released;
        std::unique_lock<std::mutex> lk(f.mu);
        if (may_wait) f.cv.wait(lk, [&f] { return f.forks == 0; });
        count_making(f, true);
    }
    ++t_making;
}

void leave_making() noexcept {
    --t_making;
    bool forking_elsewhere = false;
    with_fence([&](Fence& f) {
        count_making(f, false);
        forking_elsewhere = f.forks > t_forking;
    }, false);
    if (forking_elsewhere) g_fence->cv.notify_all();
}

class Making {
public:
    Making() { enter_making(); }
    ~Making() { leave_making(); }
    Making(const Making&) = delete;
    Making& operator=(const Making&) = delete;
};

// The host's before-fork hook, on the forking thread with the GIL held: counts the fork in, then
// waits until no thread but a forking one is inside a making.
void before_fork() {
    bool outermost = t_forking++ == 0;
    // While the interpreter is finishing, a making thread that asks for the GIL is parked for good:
    // waiting for it would hang the fork.
    bool wait = !pycompat::is_finalizing();
    Fence& f = *g_fence;
    auto count_in = [&f, outermost] {
        ++f.forks;
        if (outermost) f.forkers_making += t_making;
    };
    auto none_making = [&f] { return f.making <= f.forkers_making; };
    bool counted = false;
    {
        std::unique_lock<std::mutex> lk(f.mu, std::try_to_lock);
        if (lk.owns_lock()) {
            count_in();
            counted = true;
            if (!wait || none_making()) return;  // the common case: nothing is being made
        }
    }
    NoGil released;
    std::unique_lock<std::mutex> lk(f.mu);  // let go before the GIL is asked for
    if (!counted) count_in();
    if (wait) f.cv.wait(lk, none_making);
}

// The host's after-fork hook in the parent, the fork made or failed: new makings may start.
void after_fork_in_parent() {
    if (t_forking == 0) return;  // the fence was installed during this fork: nothing counted
    bool outermost = --t_forking == 0;
    with_fence([outermost](Fence& f) {
        --f.forks;
        if (outermost) f.forkers_making -= t_making;
    }, true);
}

// The host's after-fork hook in the child: only the forking thread lives on, with its own makings.
void after_fork_in_child() {
    g_fence = new (g_storage) Fence();
    g_fence->making = t_making;
    t_forking = 0;
}

}  // namespace

void install_tls_fence() {
    if (g_installed) return;
    // The host runs the before-fork hooks registered later first. logging's takes its module lock
    // for the fork: registered before ours, it takes it only once our wait is over, so a making
    // thread that logs meanwhile (a finalizer run there) never waits on a lock the fork holds.
    import_host_modules({"os", "logging"});
    run_around_fork(py::cpp_function([] { before_fork(); }), py::cpp_function([] { after_fork_in_parent(); }),
                    py::cpp_function([] { after_fork_in_child(); }));
    g_installed = true;
}

py::object make_inside_tls_fence(py::handle make) {
    Making inside;
    PyObject* context = PyObject_CallNoArgs(make.ptr());
    if (!context) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(context);
}

}  // namespace tollmark::embedding

#include "holds.h"

#include "processwide.h"

#include <pybind11/pybind11.h>
#include <pthread.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>
#include <utility>

namespace tollmark {
namespace py = pybind11;

namespace {

// Published for every module of the process (common/processwide.h).
constexpr const char* kPlaceName = "tollmark_mcp.holds.v2";

using Waiting = std::deque<std::function<void()>>;

// What a thread keeps: its hold depth (the value of `depth`, as an integer, so a mark never
// allocates) and its waiting calls (a deque made on first use). Every thread's deque is also
// listed in `all`, under `lock` (a thread's end changes the list without the GIL).
struct Place {
    pthread_key_t depth;
    pthread_key_t waiting;
    std::mutex lock;
    std::unordered_set<Waiting*> all;
    std::size_t lost = 0;  // calls left waiting in threads that ended
};

Place* g_place = nullptr;  // the place this module uses

Place& place();

// A thread that ends with calls still waiting (an operation that never settled, which the package
// does not do) cannot release them without the GIL: they are left to the process, and counted.
void thread_ended(void* waiting) {
    auto* w = static_cast<Waiting*>(waiting);
    Place& p = place();
    std::lock_guard<std::mutex> listed(p.lock);
    p.all.erase(w);
    if (w->empty()) delete w;
    else p.lost += w->size();
}

// The place whose list a fork must find free: its lock is taken around fork() and let go on both
// sides, so a child never inherits it held by a thread that does not exist there.
Place* g_made = nullptr;
void lock_list() { g_made->lock.lock(); }
void unlock_list() { g_made->lock.unlock(); }

Place* make_place() {
    auto* p = new Place();  // lives as long as the process
    if (pthread_key_create(&p->depth, nullptr) != 0 || pthread_key_create(&p->waiting, thread_ended) != 0)
        throw std::bad_alloc();
    g_made = p;
    if (pthread_atfork(lock_list, unlock_list, unlock_list) != 0) throw std::bad_alloc();
    return p;
}

Place& place() {
    // Without attach_holds() (C++ code running without the host) this module's own place.
    if (!g_place) g_place = make_place();
    return *g_place;
}

intptr_t depth_now() noexcept { return reinterpret_cast<intptr_t>(pthread_getspecific(place().depth)); }

void set_depth(intptr_t d) noexcept { pthread_setspecific(place().depth, reinterpret_cast<void*>(d)); }

Waiting* waiting_of_thread(bool make) {
    auto* w = static_cast<Waiting*>(pthread_getspecific(place().waiting));
    if (!w && make) {
        auto made = std::make_unique<Waiting>();
        Place& p = place();
        std::lock_guard<std::mutex> listed(p.lock);
        p.all.insert(made.get());
        if (pthread_setspecific(p.waiting, made.get()) != 0) {
            p.all.erase(made.get());
            throw std::bad_alloc();
        }
        w = made.release();
    }
    return w;
}

// Runs the waiting calls in order; each error goes to `failed` (which keeps the first).
template <class Failed>
void run_all(Failed&& failed) {
    Waiting* w = waiting_of_thread(false);
    if (!w) return;
    // A call may run an operation of ours that settles its own calls from the same list: each call
    // is taken off before it runs.
    while (!w->empty() && depth_now() == 0) {
        std::function<void()> call = std::move(w->front());
        w->pop_front();
        try {
            call();
        } catch (...) {
            failed(std::current_exception());
        }
    }
}

}  // namespace

InsideHold::InsideHold() noexcept { set_depth(depth_now() + 1); }

InsideHold::~InsideHold() { set_depth(depth_now() - 1); }

bool inside_hold() noexcept { return depth_now() > 0; }

void run_outside_holds(std::function<void()> call) {
    if (depth_now() > 0) {
        waiting_of_thread(true)->push_back(std::move(call));
        return;
    }
    Waiting* w = waiting_of_thread(false);
    if (!w || w->empty()) return call();
    w->push_back(std::move(call));  // after what still waits
    run_waiting_calls();
}

void run_waiting_calls() {
    if (depth_now() > 0) return;
    std::exception_ptr first;
    run_all([&](std::exception_ptr e) {
        if (!first) first = std::move(e);
    });
    if (first) std::rethrow_exception(first);
}

void run_waiting_calls_quietly() noexcept {
    if (depth_now() > 0) return;
    // The error already under way stays the one reported: park the host's error indicator (a
    // C++ exception may be unwinding with it set) while the calls run.
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
        run_all([](std::exception_ptr) {});
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_Restore(type, value, trace);
}

PyObject* settle_answer(PyObject* answer) noexcept {
    if (depth_now() > 0) return answer;
    Waiting* w = waiting_of_thread(false);
    if (!w || w->empty()) return answer;
    if (!answer) {
        run_waiting_calls_quietly();
        return nullptr;
    }
    try {
        run_waiting_calls();
        return answer;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    Py_DECREF(answer);
    return nullptr;
}

std::size_t calls_waiting_anywhere() {
    Place& p = place();
    std::lock_guard<std::mutex> listed(p.lock);
    std::size_t n = p.lost;
    for (const Waiting* w : p.all) n += w->size();
    return n;
}

void attach_holds() {
    if (g_place) return;
    g_place = static_cast<Place*>(process_wide(kPlaceName, [] { return static_cast<void*>(make_place()); }));
}

}  // namespace tollmark

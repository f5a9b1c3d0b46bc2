#include "holds.h"

#include "forkreset.h"
#include "processwide.h"

#include <pybind11/pybind11.h>
#include <pthread.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <atomic>
#include <new>
#include <utility>

namespace tollmark {
namespace py = pybind11;

namespace {

// Published for every module of the process (common/processwide.h).
constexpr const char* kPlaceName = "tollmark_mcp.holds.v2";

using Waiting = std::deque<std::function<void()>>;

// What a thread keeps: its hold depth (the value of `depth`, as an integer, so a mark never
// allocates) and its waiting calls (a deque made on first use). `waiting_calls` counts the calls
// kept in every thread and not run yet; it changes only under the GIL.
struct Place {
    pthread_key_t depth;
    pthread_key_t waiting;
    std::atomic<std::size_t> waiting_calls{0};
};

// A thread that ends with calls still waiting (an operation that never settled, which the package
// does not do) cannot release them without the GIL: they are left to the process, and stay
// counted.
void thread_ended(void* waiting) {
    auto* w = static_cast<Waiting*>(waiting);
    if (w->empty()) delete w;
}

Place* make_place() {
    auto* p = new Place();  // lives as long as the process
    if (pthread_key_create(&p->depth, nullptr) != 0 || pthread_key_create(&p->waiting, thread_ended) != 0)
        throw std::bad_alloc();
    return p;
}

Place* g_place = nullptr;  // the place this module uses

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
        w = new Waiting();
        if (pthread_setspecific(place().waiting, w) != 0) {
            delete w;
            throw std::bad_alloc();
        }
    }
    return w;
}

// Keeps `call` at the end of the thread's waiting calls.
void keep_waiting(Waiting* w, std::function<void()> call) {
    w->push_back(std::move(call));
    place().waiting_calls.fetch_add(1, std::memory_order_relaxed);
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
        place().waiting_calls.fetch_sub(1, std::memory_order_relaxed);
        try {
            call();
        } catch (...) {
            failed(std::current_exception());
        }
    }
}

// In a child made by fork() only the forking thread lives on, with its marks and its waiting calls;
// the calls that waited in the other threads of the parent are gone with those threads. The child's
// count starts from the forking thread's own calls.
void count_in_forked_child(Place* p) {
    auto* w = static_cast<Waiting*>(pthread_getspecific(p->waiting));
    p->waiting_calls.store(w ? w->size() : 0, std::memory_order_relaxed);
}

// The process-wide place, whose count every forked child starts afresh (made once per process, so
// the child's count is set once, whatever number of modules share it).
Place* make_shared_place() {
    Place* p = make_place();
    run_in_forked_child(py::cpp_function([p] { count_in_forked_child(p); }));
    return p;
}

}  // namespace

InsideHold::InsideHold() noexcept { set_depth(depth_now() + 1); }

InsideHold::~InsideHold() { set_depth(depth_now() - 1); }

bool inside_hold() noexcept { return depth_now() > 0; }

void run_outside_holds(std::function<void()> call) {
    if (depth_now() > 0) {
        keep_waiting(waiting_of_thread(true), std::move(call));
        return;
    }
    Waiting* w = waiting_of_thread(false);
    if (!w || w->empty()) return call();
    keep_waiting(w, std::move(call));  // after what still waits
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
    // The usual case, and the one every bound call pays for: nothing waits in any thread. The count
    // changes only under the GIL, which this thread holds, so it is exact here.
    if (place().waiting_calls.load(std::memory_order_relaxed) == 0) return answer;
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

std::size_t calls_waiting_anywhere() { return place().waiting_calls.load(std::memory_order_relaxed); }

void attach_holds() {
    if (g_place) return;
    g_place = static_cast<Place*>(process_wide(kPlaceName, [] { return static_cast<void*>(make_shared_place()); }));
}

}  // namespace tollmark

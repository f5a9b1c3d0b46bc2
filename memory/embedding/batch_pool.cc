#include "batch_pool.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "common/nogil.h"
#include "common/pycompat.h"

namespace tollmark::embedding {

namespace {

struct Batch {
    explicit Batch(size_t n) : results(n), errors(n), done(new std::atomic<int>[n]) {
        for (size_t i = 0; i < n; ++i) done[i].store(0, std::memory_order_relaxed);
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> cancelled{false};
    std::vector<py::object> results;                          // slot i written by one worker
    std::vector<std::optional<py::error_already_set>> errors;  // likewise
    std::unique_ptr<std::atomic<int>[]> done;                  // 1 once slot i is final
};

// A worker that the interpreter ends as it takes the GIL (it is finishing) is parked for good
// (common/nogil.h); its items are never done, so the batch's caller waits until the process ends.
void worker(Batch& b, const py::object& fn, const std::vector<py::object>& items) {
    std::optional<py::gil_scoped_acquire> gil;
    or_park([&gil] { gil.emplace(); });
    while (!b.cancelled.load()) {
        size_t i = b.next.fetch_add(1);
        if (i >= items.size()) break;
        try {
            PyObject* r = or_park([&] { return PyObject_CallOneArg(fn.ptr(), items[i].ptr()); });
            if (!r) throw py::error_already_set();
            b.results[i] = py::reinterpret_steal<py::object>(r);
        } catch (...) {
            py::detail::try_translate_exceptions();
            b.errors[i].emplace();
        }
        b.done[i].store(1, std::memory_order_release);
        b.done[i].notify_all();
    }
}

// The batch on the calling thread, in order; raises the first error.
py::list run_here(const py::object& fn, const std::vector<py::object>& items) {
    py::list out(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        PyObject* r = PyObject_CallOneArg(fn.ptr(), items[i].ptr());
        if (!r) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), i, r);
    }
    return out;
}

}  // namespace

py::list run_ordered(py::object fn, const std::vector<py::object>& items, int64_t max_workers) {
    if (pycompat::is_finalizing()) return run_here(fn, items);
    size_t n = items.size();
    auto batch = std::make_shared<Batch>(n);
    size_t want = static_cast<size_t>(std::min<int64_t>(max_workers, static_cast<int64_t>(n)));
    std::vector<std::thread> threads;
    threads.reserve(want);
    std::optional<size_t> failed;
    {
        NoGil nogil;
        for (size_t t = 0; t < want; ++t) {
            try {
                threads.emplace_back(worker, std::ref(*batch), std::cref(fn), std::cref(items));
            } catch (const std::system_error&) {
                break;  // run with the threads that did start
            }
        }
        if (!threads.empty()) {
            for (size_t i = 0; i < n; ++i) {
                batch->done[i].wait(0, std::memory_order_acquire);
                if (batch->errors[i]) {
                    failed = i;
                    batch->cancelled.store(true);
                    break;
                }
            }
        }
        for (auto& th : threads) th.join();
    }
    if (threads.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "can't start new thread");
        throw py::error_already_set();
    }
    if (failed) throw *batch->errors[*failed];
    py::list out(n);
    for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, batch->results[i].release().ptr());
    return out;
}

}  // namespace tollmark::embedding

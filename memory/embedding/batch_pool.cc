#include "batch_pool.h"

#include <atomic>
#include <memory>
#include <optional>

#include "common/hostmods.h"
#include "common/nogil.h"
#include "common/pycompat.h"

namespace tollmark::embedding {

namespace {

// One batch, shared by the caller and its workers (each worker's function holds it).
struct Batch {
    Batch(py::object f, std::vector<py::object> in)
        : fn(std::move(f)), items(std::move(in)), results(items.size()), errors(items.size()),
          done(new std::atomic<int>[items.size()]) {
        for (size_t i = 0; i < items.size(); ++i) done[i].store(0, std::memory_order_relaxed);
    }
    py::object fn;
    std::vector<py::object> items;
    std::atomic<size_t> next{0};
    std::atomic<bool> cancelled{false};
    std::atomic<size_t> working{0};                           // workers inside work()
    std::vector<py::object> results;                          // slot i written by one worker
    std::vector<std::optional<py::error_already_set>> errors;  // likewise
    std::unique_ptr<std::atomic<int>[]> done;                  // 1 once slot i is final
};

// A worker's loop, on a thread of the host's with the GIL held. A worker that the interpreter ends
// as it takes the GIL back (it is finishing) is parked for good (common/nogil.h); its items are never
// done, so the batch's caller waits until the process ends.
//
// A worker counts itself in as it starts and out as it ends: the caller cannot count its starts, as
// the host may start a thread and still raise (the thread's id cannot be made). One that comes in
// after the caller stopped waiting finds nothing left to start and leaves.
void work(Batch& b) {
    b.working.fetch_add(1, std::memory_order_acq_rel);
    while (!b.cancelled.load()) {
        size_t i = b.next.fetch_add(1);
        if (i >= b.items.size()) break;
        try {
            PyObject* r = or_park([&] { return PyObject_CallOneArg(b.fn.ptr(), b.items[i].ptr()); });
            if (!r) throw py::error_already_set();
            b.results[i] = py::reinterpret_steal<py::object>(r);
        } catch (...) {
            py::detail::try_translate_exceptions();
            b.errors[i].emplace();
        }
        b.done[i].store(1, std::memory_order_release);
        b.done[i].notify_all();
    }
    b.working.fetch_sub(1, std::memory_order_release);
    b.working.notify_all();
}

// What a worker thread calls: a builtin function whose `self` is a capsule holding the batch, so
// that the call itself allocates nothing on the new thread (where a failure would end the thread
// before the batch learned of it, and its caller would wait for ever).
constexpr const char* kBatchCapsule = "tollmark batch";

PyObject* worker_entry(PyObject* self, PyObject*) {
    auto* held = static_cast<std::shared_ptr<Batch>*>(PyCapsule_GetPointer(self, kBatchCapsule));
    if (held) work(**held);
    return held ? Py_NewRef(Py_None) : nullptr;
}

PyMethodDef g_worker_def{"embedding_batch_worker", &worker_entry, METH_NOARGS, nullptr};

void free_batch(PyObject* capsule) {
    delete static_cast<std::shared_ptr<Batch>*>(PyCapsule_GetPointer(capsule, kBatchCapsule));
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

// The workers are the host's own threads (_thread.start_new_thread), which make each thread's state
// on the starting thread and raise MemoryError there when it cannot be made. A native thread would
// make its state itself as it first takes the GIL, where the host does not check the allocation
// (3.11 ends the process) and there is no caller to raise to.
py::list run_ordered(py::object fn, const std::vector<py::object>& items, int64_t max_workers) {
    if (pycompat::is_finalizing()) return run_here(fn, items);
    size_t n = items.size();
    auto batch = std::make_shared<Batch>(fn, items);
    size_t want = static_cast<size_t>(std::min<int64_t>(max_workers, static_cast<int64_t>(n)));
    py::object start = host_attr("_thread", "start_new_thread");
    auto* held = new std::shared_ptr<Batch>(batch);
    py::object capsule = py::reinterpret_steal<py::object>(PyCapsule_New(held, kBatchCapsule, &free_batch));
    if (!capsule) {
        delete held;
        throw py::error_already_set();
    }
    py::object body = py::reinterpret_steal<py::object>(PyCFunction_New(&g_worker_def, capsule.ptr()));
    if (!body) throw py::error_already_set();
    py::tuple no_args(0);
    size_t started = 0;
    std::optional<py::error_already_set> refused;
    for (; started < want; ++started) {
        PyObject* r = PyObject_CallFunctionObjArgs(start.ptr(), body.ptr(), no_args.ptr(), nullptr);
        if (!r) {
            refused.emplace();  // run with the threads that did start
            break;
        }
        Py_DECREF(r);
    }
    if (started == 0) throw *refused;  // MemoryError, or the host's RuntimeError "can't start new thread"
    std::optional<size_t> failed;
    {
        NoGil nogil;
        for (size_t i = 0; i < n; ++i) {
            batch->done[i].wait(0, std::memory_order_acquire);
            if (batch->errors[i]) {
                failed = i;
                batch->cancelled.store(true);
                break;
            }
        }
        for (size_t left = batch->working.load(std::memory_order_acquire); left != 0;
             left = batch->working.load(std::memory_order_acquire))
            batch->working.wait(left, std::memory_order_acquire);
    }
    if (failed) throw *batch->errors[*failed];
    py::list out(n);
    for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, batch->results[i].release().ptr());
    return out;
}

}  // namespace tollmark::embedding

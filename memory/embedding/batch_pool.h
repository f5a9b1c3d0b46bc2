// A worker pool for one batch: runs a Python callable over a list of items on threads of the host.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace tollmark::embedding {
namespace py = pybind11;

// Calls fn(item) for every item on min(max_workers, items.size()) threads (max_workers >= 1; fewer
// when the host cannot start them all, and MemoryError or the host's RuntimeError when it can start none),
// each taking the next item not yet started. Results are returned in the order of `items`. The
// calling thread waits for them in that order with the GIL released; at the first item (in that
// order) whose call raised, items not yet started are cancelled, the calls still running are
// waited for, and that error is raised. Each worker holds the GIL only while it runs Python code
// (fn releases it during its own I/O), so calls that wait on the network overlap.
//
// While the interpreter is finishing (an object freed as it tears its modules down), no thread is
// started: the host would end each one as it takes the GIL, and the batch would wait for them for
// ever. The calls then run on the calling thread, one item after another, with the same results
// and the same first error (items after it are not started).
py::list run_ordered(py::object fn, const std::vector<py::object>& items, int64_t max_workers);

}  // namespace tollmark::embedding

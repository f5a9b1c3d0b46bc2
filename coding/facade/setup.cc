// Construction, the timing table and the report forwarders.
#include <sys/stat.h>

#include "coding/facade/globals.h"
#include "coding/facade/operations.h"
#include "common/args.h"
#include "common/records.h"
#include "common/nogil.h"
#include "common/owned.h"

namespace tollmark::facade {

namespace {

// Every counter starts at the int 0; record_perf adds each duration onto these entries.
py::dict fresh_timing_entry() {
    py::dict e;
    e["total_ms"] = 0;
    e["count"] = 0;
    e["last_ms"] = 0;
    return e;
}

}  // namespace

void init_facade(py::handle self, py::handle root_path) {
    arg_str(root_path, "root_path");
    // builder, retriever and foldermap read self.store and self.embedvault back, so those two must
    // be assigned before they are built.
    self.attr("store") = module_global("CodingContextStore")(py::arg("root_path") = root_path);
    self.attr("embedvault") = module_global("CtxVault")(py::arg("root_path") = root_path);
    self.attr("builder") = module_global("CodingMemoryBuilder")(self.attr("store"), self.attr("embedvault"));
    self.attr("retriever") = module_global("CtxSeeker")(self.attr("store"), self.attr("embedvault"));
    self.attr("foldermap") = module_global("CodingFolderMap")(self.attr("store"));
    py::dict tracker;
    // Only these four ops are tracked; record_perf ignores any other name rather than adding it.
    for (const char* op : {"indexing", "retrieval", "search", "embedding"}) tracker[op] = fresh_timing_entry();
    self.attr("_perf_tracker") = tracker;
}

void record_perf(py::handle self, py::handle op, py::handle elapsed_ms) {
    arg_str(op, "op");
    // Converted to float, so total_ms becomes a float after the first recorded duration.
    py::float_ ms(arg_real(elapsed_ms));
    py::object tracker = self.attr("_perf_tracker");
    if (!contains(tracker, op)) return;
    py::object entry = tracker[op];
    entry["total_ms"] = add(entry["total_ms"], ms);
    entry["count"] = add(entry["count"], py::int_(1));
    // Only last_ms is rounded. total_ms keeps full precision, so the average is not skewed by
    // earlier rounding.
    entry["last_ms"] = round_to(ms, 1);
}

py::object performance_profile(py::handle self, py::handle agent_id) {
    arg_str(agent_id, "agent_id");
    py::object tracker = self.attr("_perf_tracker");
    py::dict profile;
    py::int_ zero(0);
    // An exact dict (the table init_facade makes) is walked as it stands now: the walk allocates,
    // and a finalizer run there may add an entry. Another mapping is walked through its own items().
    py::object items = PyDict_CheckExact(tracker.ptr()) ? snapshot_items(tracker)
                                                        : steal(PyObject_CallMethod(tracker.ptr(), "items", nullptr));
    for (auto item : items) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object entry = pair[1];
        py::object count = entry["count"];
        py::object avg = zero;
        // A count of 0 keeps avg at 0 and avoids dividing by zero; total 30.0 over count 4 gives
        // 7.5.
        if (greater(count, zero)) {
            avg = round_to(steal(PyNumber_TrueDivide(py::object(entry["total_ms"]).ptr(), count.ptr())), 1);
        }
        py::dict e;
        e["avg_ms"] = avg;
        e["count"] = count;
        profile[pair[0]] = e;
    }
    py::dict out;
    out["status"] = "ok";
    out["profile"] = profile;
    return out;
}

py::object store_report(py::handle self, const char* method, py::handle agent_id) {
    arg_str(agent_id, "agent_id");
    py::object answer = self.attr("store").attr(method)(agent_id);
    // The store's answer is checked here, whichever report method the caller named.
    expect_dict(answer);
    return answer;
}

py::object estimate_file_tokens(py::handle, py::handle file_path) {
    arg_str(file_path, "file_path");
    PyObject* raw = PyUnicode_EncodeFSDefault(file_path.ptr());
    if (!raw) {  // a path the file system cannot name does not exist; memory short is the caller's
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
        PyErr_Clear();
        return py::int_(0);
    }
    py::object bytes = py::reinterpret_steal<py::object>(raw);
    const char* p = PyBytes_AS_STRING(raw);
    // An embedded NUL makes strlen shorter than the encoded size. stat would see a different path,
    // so the estimate is 0.
    if (static_cast<Py_ssize_t>(strlen(p)) != PyBytes_GET_SIZE(raw)) return py::int_(0);
    struct stat st;
    int rc;
    {
        // The GIL is released while stat may block. p stays valid because bytes still owns the
        // buffer.
        NoGil nogil;
        rc = ::stat(p, &st);
    }
    if (rc != 0) return py::int_(0);
    // PyLong_FromDouble truncates toward zero, so a 1023-byte file gives 255.
    return steal(PyLong_FromDouble(static_cast<double>(st.st_size) * 0.25));
}

}  // namespace tollmark::facade

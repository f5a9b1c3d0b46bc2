// What the suite checks around every test, from inside the process: that no Python code runs while
// a collector pause of the package holds the switch off (a profile hook on every thread sees each
// Python call, a finalizer's included), and that no operation left calls waiting in any thread.
#include "guards.h"

#include <frameobject.h>

#include <string>
#include <vector>

#include "common/gcpause.h"
#include "common/holds.h"
#include "common/nogil.h"

#include <chrono>
#include <thread>

namespace {

namespace py = pybind11;

// What the hook saw since the last take (the GIL guards both).
std::vector<std::string> g_offences;
constexpr std::size_t kKept = 5;
std::size_t g_count = 0;

void note(PyFrameObject* frame) {
    ++g_count;
    if (g_offences.size() >= kKept) return;
    PyCodeObject* code = PyFrame_GetCode(frame);
    const char* name = PyUnicode_AsUTF8(code->co_qualname);
    const char* file = PyUnicode_AsUTF8(code->co_filename);
    std::string where = std::string(name ? name : "?") + " (" + (file ? file : "?") + ":" +
                        std::to_string(PyFrame_GetLineNumber(frame)) + ")";
    if (PyErr_Occurred()) PyErr_Clear();
    Py_DECREF(code);
    g_offences.push_back(where);
}

int hook(PyObject*, PyFrameObject* frame, int what, PyObject*) {
    if (what == PyTrace_CALL && tollmark::pauses_holding_collector_off() > 0 && !PyGC_IsEnabled()) {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        note(frame);
        PyErr_Restore(type, value, trace);
    }
    return 0;
}

// leave_call_waiting(call): keeps `call` waiting in the calling thread, as a call made inside a hold
// waits, and returns without running it, as an operation that never settled would: the next call
// that settles runs it. A plain C function of the host's kind, so no settling dispatcher runs after
// it (common/settlecalls.h changes pybind11's functions only).
PyObject* leave_call_waiting(PyObject*, PyObject* call) {
    try {
        tollmark::InsideHold hold;
        tollmark::run_outside_holds([call = py::reinterpret_borrow<py::object>(call)] { call(); });
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef g_leave_call_waiting{
    "leave_call_waiting", &leave_call_waiting, METH_O,
    "Keeps call(), taking no arguments, waiting in this thread until the next call that settles."};

}  // namespace

void define_guards(py::module_& m) {
    // threading.setprofile() gives each thread started later this function; its first call puts
    // the hook in its place on that thread.
    m.def("_gc_guard_thread_start", [](py::handle frame, py::handle event, py::handle) {
        PyEval_SetProfile(hook, nullptr);
        if (py::str("call").equal(event) && PyFrame_Check(frame.ptr()))
            hook(nullptr, reinterpret_cast<PyFrameObject*>(frame.ptr()), PyTrace_CALL, nullptr);
    });
    m.def("gc_guard_install", [m]() {
        PyEval_SetProfile(hook, nullptr);
#if PY_VERSION_HEX >= 0x030C0000
        PyEval_SetProfileAllThreads(hook, nullptr);
#endif
        py::module_::import("threading").attr("setprofile")(m.attr("_gc_guard_thread_start"));
    }, "Puts the collector guard on this thread, every running thread (3.12 on) and every thread started later.");
    m.def("gc_guard_remove", [] {
        py::module_::import("threading").attr("setprofile")(py::none());
#if PY_VERSION_HEX >= 0x030C0000
        PyEval_SetProfileAllThreads(nullptr, nullptr);
#endif
        PyEval_SetProfile(nullptr, nullptr);
    });
    m.def("gc_guard_take", [] {
        py::list seen;
        for (const std::string& s : g_offences) seen.append(py::str(s));
        std::size_t n = g_count;
        g_offences.clear();
        g_count = 0;
        return py::make_tuple(n, seen);
    }, "(count, first few places) of the Python calls made while a pause held the collector off, since the last take.");
    // Calls `fn` inside a pause: the guard must see it (the suite's guard checked itself).
    m.def("call_inside_pause", [](py::object fn) {
        tollmark::GcPause pause;
        fn();
    });
    // Lets go of the GIL for `ms` milliseconds inside a pause of the kind named: "building" (a
    // fault, which a test build ends the process for) or "under_gil" (lifted meanwhile).
    m.def("let_gil_go_inside_pause", [](const std::string& kind, int ms) {
        auto wait = [ms] {
            tollmark::NoGil nogil;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        };
        if (kind == "building") {
            tollmark::GcPause pause;
            wait();
        } else {
            tollmark::GcPauseUnderGil pause;
            wait();
        }
    });
    m.def("pauses_holding_collector_off", [] { return tollmark::pauses_holding_collector_off(); });
    m.def("calls_waiting_anywhere", [] { return tollmark::calls_waiting_anywhere(); });
    py::object leave = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(&g_leave_call_waiting, nullptr, m.attr("__name__").ptr()));
    if (!leave) throw py::error_already_set();
    m.attr("leave_call_waiting") = leave;
}

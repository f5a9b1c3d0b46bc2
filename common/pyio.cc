#include "pyio.h"

#include <string>
#include <utility>

#include "holds.h"
#include "hostnames.h"

namespace tollmark {

namespace {

const char* sys_name(StdStream which) { return which == StdStream::kStdout ? "stdout" : "stderr"; }

// The sys module's dictionary (the host keeps it for the life of the interpreter), found when a
// module loads (attach_streams): a first diagnostic may come while the interpreter is finishing,
// when there is no import system left to find it with.
PyObject* g_sys_dict = nullptr;

PyObject* sys_dict() {
    if (!g_sys_dict) attach_streams();
    return g_sys_dict;
}

// sys.<stream> now, held; an empty object when it is None or (with `lost_is_error` false) missing.
// The look-up allocates nothing once the names exist; when it cannot be made, its error raises.
py::object stream_now(StdStream which, bool lost_is_error) {
    const char* name = sys_name(which);
    static InternedName out{"stdout"}, err{"stderr"};
    PyObject* key = which == StdStream::kStdout ? *out : *err;
    PyObject* f = PyDict_GetItemWithError(sys_dict(), key);  // borrowed
    if (!f && PyErr_Occurred()) throw py::error_already_set();
    if (!f) {
        if (!lost_is_error) return py::object();
        PyErr_Format(PyExc_RuntimeError, "lost sys.%s", name);
        throw py::error_already_set();
    }
    if (f == Py_None) return py::object();
    return py::reinterpret_borrow<py::object>(f);
}

// After a diagnostic's call on the stream failed: the stream's failure (an Exception) is dropped
// and false answered, so nothing more is tried on the stream; anything else propagates.
bool dropped() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// Calls f.<name>(arg...) for a diagnostic: true when it answered, false when it failed and that
// failure was dropped.
bool call_on_stream(PyObject* f, const char* name, PyObject* arg) {
    py::object method = py::reinterpret_steal<py::object>(PyObject_GetAttrString(f, name));
    if (!method) return dropped();
    PyObject* done = arg ? PyObject_CallOneArg(method.ptr(), arg) : PyObject_CallNoArgs(method.ptr());
    if (!done) return dropped();
    Py_DECREF(done);
    return true;
}

void write_to(py::handle f, py::handle text, bool flush) {
    if (call_on_stream(f.ptr(), "write", text.ptr()) && flush) call_on_stream(f.ptr(), "flush", nullptr);
}

void write_now(StdStream which, py::handle text, bool flush) {
    py::object f = stream_now(which, false);
    if (f) write_to(f, text, flush);
}

void write_utf8_now(StdStream which, std::string_view text, bool flush) {
    py::object f = stream_now(which, false);
    if (!f) return;
    py::object decoded = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!decoded) dropped();  // memory short: the line is dropped as an unwritable one is
    else write_to(f, decoded, flush);
}

}  // namespace

void attach_streams() {
    if (g_sys_dict) return;
    PyObject* sys = PyImport_ImportModule("sys");
    if (!sys) throw py::error_already_set();
    g_sys_dict = PyModule_GetDict(sys);  // borrowed: the module stays imported
    Py_DECREF(sys);
}

py::tuple held_pieces(std::initializer_list<py::handle> pieces) {
    py::tuple held(pieces.size());
    size_t i = 0;
    for (py::handle p : pieces) held[i++] = py::reinterpret_borrow<py::object>(p);
    return held;
}

py::str join_text(const py::tuple& pieces) {
    py::list texts;
    for (py::handle p : pieces) texts.append(py::str(p));
    return py::str("").attr("join")(texts);
}

void write_diagnostic(StdStream which, py::handle text, bool flush) {
    py::object held = py::reinterpret_borrow<py::object>(text);
    run_outside_holds([which, held = std::move(held), flush] { write_now(which, held, flush); });
}

void write_diagnostic(StdStream which, std::string_view text, bool flush) {
    run_outside_holds([which, held = std::string(text), flush] { write_utf8_now(which, held, flush); });
}

void write_diagnostic_line(StdStream which, std::initializer_list<py::handle> pieces) {
    run_outside_holds([which, held = held_pieces(pieces)] {
        py::object line;
        try {
            line = join_text(held) + py::str("\n");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return;  // a piece without a text of its own: the line is dropped
        }
        write_now(which, line, true);
    });
}

void write_stdout(std::string_view text) { write_diagnostic(StdStream::kStdout, text, false); }
void write_stderr(std::string_view text) { write_diagnostic(StdStream::kStderr, text, false); }
void print_stderr(std::string_view line) { write_diagnostic(StdStream::kStderr, std::string(line) + "\n", true); }

void write_program_output(std::initializer_list<py::handle> pieces) {
    py::object f = stream_now(StdStream::kStdout, true);
    if (!f) return;
    for (py::handle piece : pieces) f.attr("write")(piece);
}

std::string package_of(std::string_view module_name) {
    auto i = module_name.rfind('.');
    return i == std::string_view::npos ? std::string() : std::string(module_name.substr(0, i));
}

py::module_ import_sibling(std::string_view own_name, std::string_view sibling) {
    std::string pkg = package_of(own_name);
    std::string full = pkg.empty() ? std::string(sibling) : pkg + "." + std::string(sibling);
    return py::module_::import(full.c_str());
}

}  // namespace tollmark

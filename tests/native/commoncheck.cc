// Exposes the shared layer's kernels so the tests can hold them against the host's library.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "common/agentid.h"
#include "common/args.h"
#include "common/files.h"
#include "common/hashing.h"
#include "common/ids.h"
#include "common/json.h"
#include "common/json_escape.h"
#include "common/module.h"
#include "common/paths.h"
#include "common/pyio.h"
#include "common/timeutil.h"
#include "guards.h"

namespace py = pybind11;

namespace {
// The str() of the value, converted to UTF-8 bytes.
std::string text_of(py::handle s) { return std::string(py::str(s)); }
py::bytes bytes_of(const std::string& s) { return py::bytes(s); }
// Maps the keyword arguments of the test functions onto JsonWriteOptions.
tollmark::JsonWriteOptions json_options(py::handle indent, py::handle sort_keys, py::handle default_str,
                                        py::handle expected_size) {
    tollmark::JsonWriteOptions o;
    // An indent of None becomes -1; any other value must cast to int.
    o.indent = indent.is_none() ? -1 : indent.cast<int>();
    o.sort_keys = tollmark::truthy(sort_keys);
    o.default_str = tollmark::truthy(default_str);
    o.expected_size = expected_size.cast<std::size_t>();
    return o;
}

// An anonymous mapping whose last page can be neither read nor written.
class GuardedMapping {
public:
    explicit GuardedMapping(std::size_t bytes) {
        // The page size comes from sysconf, so the guard works whatever the system's page size is.
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        // The size is rounded up to whole pages, plus one page for the guard. With 4096-byte
        // pages, 5000 bytes gives 8192 + 4096 = 12288, and 0 bytes gives a span made of the guard
        // page alone.
        span_ = (bytes + page - 1) / page * page + page;
        void* m = ::mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // Thrown as std::bad_alloc, which pybind11 turns into MemoryError.
        if (m == MAP_FAILED) throw std::bad_alloc();
        base_ = static_cast<char*>(m);
        guard_ = base_ + span_ - page;
        // When protection fails, the mapping is unmapped here because the destructor does not run
        // for a constructor that throws.
        if (::mprotect(guard_, page, PROT_NONE) != 0) {
            ::munmap(base_, span_);
            throw std::bad_alloc();
        }
    }
    // Unmaps the whole span, guard page included.
    ~GuardedMapping() { ::munmap(base_, span_); }
    // Not copyable, so exactly one object unmaps the span.
    GuardedMapping(const GuardedMapping&) = delete;
    GuardedMapping& operator=(const GuardedMapping&) = delete;
    // Where `bytes` bytes start that end at the guard page.
    char* ending_at_guard(std::size_t bytes) const { return guard_ - bytes; }

private:
    char* base_ = nullptr;
    char* guard_ = nullptr;
    std::size_t span_ = 0;
};

// The escaped form of a text (without quotes) written from a copy of its code units that ends
// where an unreadable page begins: a read past the end of the text faults.
py::str escape_before_guard_page(py::handle text) {
    PyObject* s = tollmark::arg_str(text, "text").ptr();
    // The kind is the code-unit width in bytes (1, 2 or 4), and it doubles as the unit size.
    const int kind = PyUnicode_KIND(s);
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
    const auto unit = static_cast<std::size_t>(kind);
    // For example, a 3-character text of kind 2 needs 6 bytes, which are placed to end exactly
    // where the guard page begins.
    GuardedMapping map(n * unit);
    char* units = map.ending_at_guard(n * unit);
    std::memcpy(units, PyUnicode_DATA(s), n * unit);
    // Sized as n times the largest escape one unit of this width can take, plus kJsonEscapeSlack.
    std::string out(n * tollmark::json_escape_max(unit) + tollmark::kJsonEscapeSlack, '\0');
    char* end;
    // Each case reads the copied units at their own width, so any read past the last unit touches
    // the guard page.
    switch (kind) {
        case PyUnicode_1BYTE_KIND:
            end = tollmark::json_write_escaped(reinterpret_cast<const std::uint8_t*>(units), n, out.data());
            break;
        case PyUnicode_2BYTE_KIND:
            end = tollmark::json_write_escaped(reinterpret_cast<const std::uint16_t*>(units), n, out.data());
            break;
        default:
            end = tollmark::json_write_escaped(reinterpret_cast<const std::uint32_t*>(units), n, out.data());
            break;
    }
    // Only the bytes up to the end that json_write_escaped returned become the str.
    return py::str(out.data(), static_cast<std::size_t>(end - out.data()));
}
}  // namespace

TM_MODULE(_commoncheck, m) {
    m.def("json_dumps", [](py::object obj, py::object indent, py::object sort_keys, py::object default_str,
                           py::object expected_size) {
        // The default arguments mirror the options that json_options reads.
        return tollmark::json_dumps_str(obj, json_options(indent, sort_keys, default_str, expected_size));
    }, py::arg("obj"), py::arg("indent") = py::none(), py::arg("sort_keys") = false, py::arg("default_str") = false,
       py::arg("expected_size") = 0);
    // The std::string form other modules write to files and sockets.
    m.def("json_dumps_bytes", [](py::object obj, py::object indent, py::object sort_keys, py::object default_str,
                                 py::object expected_size) {
        return bytes_of(tollmark::json_dumps(obj, json_options(indent, sort_keys, default_str, expected_size)));
    }, py::arg("obj"), py::arg("indent") = py::none(), py::arg("sort_keys") = false, py::arg("default_str") = false,
       py::arg("expected_size") = 0);
    m.def("json_loads", [](py::object text) {
        // Bytes are copied into a std::string, while a str is passed as a view of its UTF-8 form;
        // a str that cannot be encoded to UTF-8 raises the host error.
        if (PyBytes_Check(text.ptr())) return tollmark::json_loads(std::string(py::bytes(text)));
        Py_ssize_t n;
        const char* u = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        if (!u) throw py::error_already_set();
        return tollmark::json_loads(std::string_view(u, static_cast<size_t>(n)));
    });
    m.def("normpath", [](py::object p) { return tollmark::normpath(text_of(p)); });
    m.def("basename", [](py::object p) { return tollmark::basename(text_of(p)); });
    m.def("dirname", [](py::object p) { return tollmark::dirname(text_of(p)); });
    m.def("splitext", [](py::object p) { auto r = tollmark::splitext(text_of(p)); return py::make_tuple(r.first, r.second); });
    m.def("path_join", [](py::object a, py::object b) { return tollmark::path_join(text_of(a), text_of(b)); });
    m.def("pure_path", [](py::object p) { return tollmark::pure_path(text_of(p)); });
    m.def("absolute_path", [](py::object p) { return tollmark::absolute_path(text_of(p)); });
    m.def("now_isoformat", [] { return tollmark::now_isoformat(); });
    m.def("days_ago_isoformat", [](py::object d) { return tollmark::days_ago_isoformat(d); });
    m.def("whole_days_ago_isoformat", [](long long d) {
        auto text = tollmark::whole_days_ago_isoformat(d);
        // An empty answer from whole_days_ago_isoformat becomes None.
        return text ? py::object(py::str(*text)) : py::object(py::none());
    });
    m.def("uuid4_text", [] { return tollmark::uuid4_text(); });
    m.def("monotonic_ms", [] { return tollmark::monotonic_ms(); });
    m.def("sha256_hex", [](py::bytes b) { return tollmark::sha256_hex(std::string(b)); });
    m.def("file_text_hash", [](py::bytes b) { return tollmark::file_text_hash(std::string(b)); });
    m.def("source_text", [](py::bytes b) { return bytes_of(tollmark::source_text_utf8(std::string(b))); });
    m.def("chunk_hash_id", [](py::object s) { return tollmark::chunk_hash_id(s); });
    m.def("safe_agent_id", [](py::object s) { return tollmark::safe_agent_id(s); });
    // The name lives in a temporary std::string that lasts for the whole call, so c_str stays
    // valid while arg_int uses it.
    m.def("arg_int", [](py::object v, py::object name) { return tollmark::arg_int(v, text_of(name).c_str()); });
    m.def("arg_str", [](py::object v, py::object name) { return tollmark::arg_str(v, text_of(name).c_str()); });
    m.def("arg_list", [](py::object v, py::object name) { return tollmark::arg_list(v, text_of(name).c_str()); });
    m.def("arg_dict", [](py::object v, py::object name) { return tollmark::arg_dict(v, text_of(name).c_str()); });
    m.def("arg_float", [](py::object v, py::object name) { return tollmark::arg_float(v, text_of(name).c_str()); });
    // When the check passes, the value itself is returned unchanged.
    m.def("expect_dict", [](py::object v) { tollmark::expect_dict(v); return v; });
    m.def("expect_list", [](py::object v) { tollmark::expect_list(v); return v; });
    m.def("fs_path", [](py::object p) { return bytes_of(tollmark::fs_path(p)); });
    // The path is first turned into its filesystem bytes, and the file's contents come back as
    // bytes.
    m.def("read_file", [](py::object p) { return bytes_of(tollmark::read_file(tollmark::fs_path(p))); });
    m.def("atomic_write", [](py::object p, py::bytes data) {
        std::string d(data);
        tollmark::atomic_write(tollmark::fs_path(p), d);
    });
    // The errno value make_folder answers (0: a folder stands at the path).
    m.def("make_folder", [](py::object p) { return tollmark::make_folder(tollmark::fs_path(p)); });
    m.def("write_stderr", [](py::object s) { tollmark::write_stderr(text_of(s)); });
    m.def("write_stdout", [](py::object s) { tollmark::write_stdout(text_of(s)); });
    m.def("package_of", [](py::object s) { return tollmark::package_of(text_of(s)); });
    m.def("escape_before_guard_page", [](py::object text) { return escape_before_guard_page(text); });
    // Adds the functions that guards.h defines to this same module.
    define_guards(m);
    // These record the name and file the module was loaded under, as the import system set them.
    m.attr("LOADED_AS") = m.attr("__name__");
    m.attr("LOADED_FILE") = m.attr("__file__");
}

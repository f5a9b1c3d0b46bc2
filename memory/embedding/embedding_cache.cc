#include "embedding_cache.h"

#include "common/args.h"
#include "common/files.h"
#include "common/hashing.h"
#include "common/json.h"
#include "common/pyio.h"
#include "memory/embedding/module_state.h"
#include "memory/embedding/vectors.h"

namespace tollmark::embedding {

namespace {

constexpr const char* kFileName = "embedding_cache.json";

py::module_ os_path() { return py::module_::import("os").attr("path"); }

py::object cache_file(py::handle self) {
    return os_path().attr("join")(self.attr("_cache_path"), kFileName);
}

std::string error_text(const py::error_already_set& e) { return text_of(e.value()); }

}  // namespace

std::string cache_key(py::handle text) {
    arg_str(text, "text");
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!utf8) throw py::error_already_set();
    return sha256_hex(std::string_view(utf8, static_cast<size_t>(n)), 16);
}

void load_cache(py::handle self) {
    try {
        py::object file = cache_file(self);
        if (!truthy(os_path().attr("exists")(file))) return;
        std::string raw = read_regular_file(fs_path(file));
        decode_utf8_strict(raw);  // a file that is not UTF-8 is damaged
        py::object data = json_loads(raw);
        py::dict loaded;
        for (py::handle item : data.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            loaded[kv[0]] = create_vector(kv[1]);
        }
        self.attr("_cache") = loaded;
        print_stderr("[Embedding] Loaded " + std::to_string(py::len(loaded)) + " cached embeddings");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        print_stderr("[Embedding] Failed to load cache: " + error_text(e));
    }
}

void save_cache_locked(py::handle self) {
    py::object folder = self.attr("_cache_path");
    if (folder.is_none()) return;
    try {
        std::string dir = fs_path(folder);
        if (int err = make_dirs(dir)) raise_os_error(err, dir);
        py::object cache = self.attr("_cache");
        py::dict out;
        for (py::handle item : cache.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            py::object vec = kv[1];
            out[kv[0]] = py::hasattr(vec, "tolist") ? py::object(vec.attr("tolist")())
                                                    : py::object(py::list(vec));
        }
        std::string text = json_dumps(out);
        atomic_write(fs_path(cache_file(self)), text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        print_stderr("[Embedding] Failed to save cache: " + error_text(e));
    }
}

void save_cache(py::handle self) {
    HostLockGuard guard(self.attr("lock"));
    save_cache_locked(self);
}

void clear_cache(py::handle self) {
    HostLockGuard guard(self.attr("lock"));
    self.attr("_cache").attr("clear")();
    py::object folder = self.attr("_cache_path");
    if (folder.is_none()) return;
    py::object file = cache_file(self);
    if (truthy(os_path().attr("exists")(file))) py::module_::import("os").attr("remove")(file);
}

}  // namespace tollmark::embedding

#include "embedding_cache.h"

#include <optional>

#include "common/hostmods.h"
#include "common/args.h"
#include "common/attrs.h"
#include "common/files.h"
#include "common/hashing.h"
#include "common/json.h"
#include "common/pyio.h"
#include "common/records.h"
#include "memory/embedding/mapped_text.h"
#include "memory/embedding/module_state.h"
#include "memory/embedding/vectors.h"

namespace tollmark::embedding {

namespace {

constexpr const char* kFileName = "embedding_cache.json";

py::object os_path() { return host_attr("os", "path"); }

py::object cache_file(py::handle self) {
    return os_path().attr("join")(self.attr("_cache_path"), kFileName);
}

std::string error_text(const py::error_already_set& e) { return text_of(e.value()); }

// `vec.tolist() if hasattr(vec, "tolist") else list(vec)`: a look-up of tolist that fails for any
// reason but a missing attribute (memory short, a raising property) fails the conversion.
py::object as_list(const py::object& vec) {
    if (py::object tolist = optional_attr(vec, TM_KEY("tolist"))) return tolist();
    return py::list(vec);
}

// Appends the file's text for key -> vector to `text`: the one-line JSON object of key -> list of
// components. A save runs on whichever thread stored the entry that called for it, often a
// short-lived batch worker, and the whole cache is tens of MB as text. So no entry is turned into a
// list before the one before it is written, and the text goes into pages of its own: nothing of
// that size is left in the thread's allocator arena, where freed memory stays with the process.
// The text and the error (the first failing conversion, else the first failing entry) are those
// of encoding the map of all lists in one call.
void write_file_text(const py::dict& entries, MappedText& text) {
    text.append("{");
    std::optional<py::error_already_set> unwritable;
    bool first = true;
    for (auto [key, vec] : entries) {
        py::object list = as_list(py::reinterpret_borrow<py::object>(vec));
        if (unwritable) continue;  // the remaining conversions may still fail first
        py::dict one;
        one[key] = list;
        try {
            std::string entry = json_dumps(one);  // {<key>: <list>}
            if (!first) text.append(", ");
            text.append(std::string_view(entry).substr(1, entry.size() - 2));
            first = false;
        } catch (py::error_already_set& e) {
            unwritable.emplace(std::move(e));
        }
    }
    if (unwritable) throw std::move(*unwritable);
    text.append("}");
}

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

py::dict cache_entries(py::handle cache) {
    if (PyDict_CheckExact(cache.ptr())) return py::reinterpret_borrow<py::dict>(steal(PyDict_Copy(cache.ptr())));
    py::dict entries;
    for (py::handle item : cache.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        entries[kv[0]] = kv[1];
    }
    return entries;
}

void save_cache_locked(py::handle self) { save_entries_locked(self, py::object()); }

void save_entries_locked(py::handle self, py::object entries) {
    py::object folder = self.attr("_cache_path");
    if (folder.is_none()) return;
    try {
        std::string dir = fs_path(folder);
        if (int err = make_dirs(dir)) raise_os_error(err, dir);
        if (!entries) entries = cache_entries(self.attr("_cache"));
        MappedText text;
        write_file_text(py::reinterpret_borrow<py::dict>(entries), text);
        atomic_write(fs_path(cache_file(self)), text.view());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        print_stderr("[Embedding] Failed to save cache: " + error_text(e));
    }
}

void save_cache(py::handle self) {
    // A mapping of the caller's in place of `_cache` is read before the lock is taken.
    py::object cache = self.attr("_cache");
    py::object entries = PyDict_CheckExact(cache.ptr()) ? py::object() : py::object(cache_entries(cache));
    HostLockGuard guard(self.attr("lock"));
    save_entries_locked(self, entries);
}

void clear_cache(py::handle self) {
    // A mapping of the caller's in place of `_cache` is emptied before the lock is taken.
    py::object cache = self.attr("_cache");
    if (!PyDict_CheckExact(cache.ptr())) cache.attr("clear")();
    HostLockGuard guard(self.attr("lock"));
    cache = self.attr("_cache");
    if (PyDict_CheckExact(cache.ptr())) PyDict_Clear(cache.ptr());
    py::object folder = self.attr("_cache_path");
    if (folder.is_none()) return;
    py::object file = cache_file(self);
    if (truthy(os_path().attr("exists")(file))) host_attr("os", "remove")(file);
}

}  // namespace tollmark::embedding

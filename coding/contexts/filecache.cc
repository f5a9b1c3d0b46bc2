#include "coding/contexts/filecache.h"

#include <utility>

#include "coding/contexts/diskops.h"
#include "common/treecopy.h"
#include "common/files.h"
#include "common/records.h"

namespace tollmark::ctx {

namespace {

// Bounds on what one store keeps decoded: entries beyond either go, least recently used first
// (the entry just used always stays).
constexpr size_t kMaxEntries = 64;
constexpr int64_t kMaxFileBytes = int64_t{256} << 20;

}  // namespace

std::shared_ptr<const CachedFile> ParsedFileCache::load(const std::string& path) {
    auto found = entries_.find(path);
    std::shared_ptr<CachedFile> entry = found == entries_.end() ? nullptr : found->second;
    int64_t taken = file_clock_now_ns();
    if (entry && entry->settled) {
        FileStamp now;
        if (stat_file(path, now) == 0 && now == entry->stamp) {
            entry->last_use = ++clock_;
            return entry;
        }
    }

    std::string raw;
    FileStamp stamp;
    int err;
    {
        py::gil_scoped_release nogil;
        err = read_file_stamped(path, raw, stamp);
    }
    if (!err && entry && !entry->settled && stamp == entry->stamp && raw == entry->bytes) {
        // Same identity and same bytes: the entry stands, and is proven by its identity alone
        // once the file's times lie a tick before this check.
        entry->taken_at_ns = taken;
        if (stamp_settled(stamp, taken)) {
            entry->settled = true;
            std::string().swap(entry->bytes);
        }
        entry->last_use = ++clock_;
        return entry;
    }
    forget(path);
    if (err) raise_os_error(err, path);

    auto fresh = std::make_shared<CachedFile>();
    fresh->value = decode_json_text(raw);
    fresh->stamp = stamp;
    fresh->taken_at_ns = taken;
    fresh->settled = stamp_settled(stamp, taken);
    if (!fresh->settled) fresh->bytes = std::move(raw);
    return insert(path, std::move(fresh));
}

void ParsedFileCache::remember_written(const std::string& path, std::string bytes, int64_t taken_at_ns,
                                       py::handle written) {
    forget(path);
    py::object copy = decoded_form_copy(written);
    if (!copy) return;
    FileStamp stamp;
    if (stat_file(path, stamp) != 0 || stamp.size != static_cast<int64_t>(bytes.size())) return;
    // Never settled here: the first use compares the bytes, which also catches another writer
    // that replaced the file between the write and the stat above.
    auto fresh = std::make_shared<CachedFile>();
    fresh->value = std::move(copy);
    fresh->stamp = stamp;
    fresh->taken_at_ns = taken_at_ns;
    fresh->bytes = std::move(bytes);
    insert(path, std::move(fresh));
}

void ParsedFileCache::forget(const std::string& path) { entries_.erase(path); }

std::shared_ptr<CachedFile> ParsedFileCache::insert(const std::string& path, std::shared_ptr<CachedFile> entry) {
    entry->last_use = ++clock_;
    entries_[path] = entry;
    for (;;) {
        int64_t total = 0;
        auto oldest = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            total += it->second->stamp.size;
            if (it->second != entry && (oldest == entries_.end() || it->second->last_use < oldest->second->last_use))
                oldest = it;
        }
        if (oldest == entries_.end() || (entries_.size() <= kMaxEntries && total <= kMaxFileBytes)) break;
        entries_.erase(oldest);
    }
    return entry;
}

namespace {

// Positions of the first record of each normalised path, up to the first record the walk of
// find_context would raise on (a record that is not a dict, a "file_path" that is not text).
void build_path_index(const CachedFile& file) {
    PyObject* list = file.value.ptr();
    py::dict index;
    Py_ssize_t n = PyList_GET_SIZE(list), i = 0;
    py::str empty("");
    for (; i < n; ++i) {
        PyObject* record = PyList_GET_ITEM(list, i);
        if (!PyDict_CheckExact(record)) break;
        PyObject* stored = PyDict_GetItemWithError(record, TM_KEY("file_path"));
        if (!stored) {
            if (PyErr_Occurred()) throw py::error_already_set();
            stored = empty.ptr();
        }
        if (!PyUnicode_CheckExact(stored)) break;
        py::object key = norm_path(stored);
        py::int_ pos(i);
        if (!PyDict_SetDefault(index.ptr(), key.ptr(), pos.ptr())) throw py::error_already_set();
    }
    file.first_by_path = std::move(index);
    file.indexed_upto = i;
}

}  // namespace

Py_ssize_t context_position(const CachedFile& file, const PathTarget& target) {
    PyObject* list = file.value.ptr();
    if (!PyList_CheckExact(list) || !PyUnicode_CheckExact(target.text.ptr())) return find_context(file.value, target);
    if (file.indexed_upto < 0) build_path_index(file);
    py::object index = file.first_by_path;  // held: another thread may build it again meanwhile
    Py_ssize_t indexed = file.indexed_upto;
    PyObject* hit = PyDict_GetItemWithError(index.ptr(), target.text.ptr());
    if (hit) return PyLong_AsSsize_t(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    // Not among the indexed records: the walk goes on to a record the index stopped at, and
    // raises there as it always did.
    if (indexed < PyList_GET_SIZE(list)) return find_context(file.value, target);
    return -1;
}

}  // namespace tollmark::ctx

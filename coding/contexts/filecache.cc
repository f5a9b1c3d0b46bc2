#include "coding/contexts/filecache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "coding/contexts/diskops.h"
#include "common/files.h"
#include "common/records.h"
#include "common/nogil.h"

namespace tollmark::ctx {

namespace {

// Bounds on what one store keeps decoded: entries beyond either go, least recently used first
// (the entry just used always stays).
constexpr size_t kMaxEntries = 64;
constexpr int64_t kMaxFileBytes = int64_t{256} << 20;

// Whether the file at `path` holds exactly `bytes` under the identity `stamp`, taken through one
// descriptor before and after the bytes are compared. The file is read in pieces, none kept.
// False on any failure or difference. Plain C++: call it without the GIL.
bool file_holds(const std::string& path, const FileStamp& stamp, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    FileStamp now;
    if (stat_fd(fd, now) != 0 || now != stamp) return false;  // the same inode: a regular file
    constexpr size_t kPiece = size_t{1} << 18;
    auto piece = std::make_unique<char[]>(kPiece);
    size_t pos = 0;
    for (;;) {
        ssize_t n = ::pread(fd, piece.get(), kPiece, static_cast<off_t>(pos));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        size_t got = static_cast<size_t>(n);
        if (got > bytes.size() - pos || std::memcmp(piece.get(), bytes.data() + pos, got) != 0) return false;
        pos += got;
    }
    return pos == bytes.size() && stat_fd(fd, now) == 0 && now == stamp;
}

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

    if (entry && !entry->settled) {
        bool same;
        {
            NoGil nogil;
            same = file_holds(path, entry->stamp, entry->bytes);
        }
        if (same) return stands(path, entry, taken);
    }

    std::string raw;
    FileStamp stamp;
    int err;
    {
        NoGil nogil;
        err = read_file_stamped(path, raw, stamp);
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

std::shared_ptr<const CachedFile> ParsedFileCache::stands(const std::string& path,
                                                          const std::shared_ptr<CachedFile>& entry, int64_t taken) {
    // Same identity and same bytes: the entry stands, and is proven by its identity alone once
    // the file's times lie a tick before this check. Written text is decoded now.
    if (!entry->value) {
        try {
            entry->value = decode_json_text(entry->bytes);
        } catch (...) {
            forget(path);
            throw;
        }
    }
    entry->taken_at_ns = taken;
    if (stamp_settled(entry->stamp, taken)) {
        entry->settled = true;
        std::string().swap(entry->bytes);
    }
    entry->last_use = ++clock_;
    return entry;
}

void ParsedFileCache::remember_written(const std::string& path, std::string bytes, int64_t taken_at_ns) {
    remember_written_value(path, std::move(bytes), taken_at_ns, py::object());
}

void ParsedFileCache::remember_written_value(const std::string& path, std::string bytes, int64_t taken_at_ns,
                                             py::object value) {
    forget(path);
    FileStamp stamp;
    if (stat_file(path, stamp) != 0 || stamp.size != static_cast<int64_t>(bytes.size())) return;
    // Never settled here: the first use compares the bytes, which also catches another writer
    // that replaced the file between the write and the stat above.
    auto fresh = std::make_shared<CachedFile>();
    fresh->value = std::move(value);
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

#include "common/vectorfile.h"

#include <optional>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include "common/agentid.h"
#include "common/args.h"
#include "common/files.h"
#include "common/holds.h"
#include "common/json.h"
#include "common/json_float.h"
#include "common/paths.h"
#include "common/records.h"
#include "common/timeutil.h"
#include "common/nogil.h"

namespace tollmark {

namespace {

py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// Takes `key` out of the exact dict `table` when it is there (and, with `only`, shows that very
// object), with nothing allocated. Answers -1 with the host's error set when the key's look-up
// failed (a key of the caller's kind whose comparison raised).
int dict_take(PyObject* table, PyObject* key, PyObject* only) {
    PyObject* shown = PyDict_GetItemWithError(table, key);
    if (!shown) return PyErr_Occurred() ? -1 : 0;
    if (only && shown != only) return 0;
    return PyDict_DelItem(table, key);
}

// Runs change() on the vault's table of cached maps now when it is an exact dict (its keys are
// exact str, so no code of the caller's runs); a mapping of the caller's in its place runs its own
// methods, so the change waits until the thread is outside our holds (common/holds.h).
template <class Change>
void on_table(py::handle table, Change&& change) {
    if (PyDict_CheckExact(table.ptr()))
        change();
    else
        run_outside_holds(std::forward<Change>(change));
}

// A fast 64-bit digest of file bytes: eight independent xor-multiply lanes over 64-byte blocks
// (enough to keep up with memory), then the tail and the length. It only has to tell a rewritten
// file from the one we hold, not resist an adversary. The lane state after any number of whole
// blocks can be kept, so a text that keeps its beginning is digested from where it changed.
constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;

DigestLanes lanes_start() {
    DigestLanes s;
    for (int l = 0; l < 8; ++l) s.h[l] = 0x243F6A8885A308D3ull * static_cast<uint64_t>(2 * l + 1);
    return s;
}

// Advances the lanes over the 64-byte blocks [from, to) of p.
void lanes_blocks(DigestLanes& s, const char* p, size_t from, size_t to) {
    for (size_t b = from; b < to; ++b) {
        const char* q = p + b * 64;
        for (int l = 0; l < 8; ++l) {
            uint64_t w;
            std::memcpy(&w, q + 8 * l, 8);
            s.h[l] = (s.h[l] ^ w) * kMul;
            s.h[l] ^= s.h[l] >> 29;
        }
    }
}

// The digest of the n bytes of p, the lanes having taken all of its whole blocks.
uint64_t lanes_finish(DigestLanes s, const char* p, size_t n) {
    for (size_t i = n / 64 * 64; i < n; ++i) {
        s.h[0] = (s.h[0] ^ static_cast<unsigned char>(p[i])) * kMul;
        s.h[0] ^= s.h[0] >> 29;
    }
    uint64_t out = n * kMul;
    for (uint64_t v : s.h) {
        out = (out ^ v) * kMul;
        out ^= out >> 31;
    }
    return out;
}

uint64_t digest_bytes(const char* p, size_t n) {
    DigestLanes s = lanes_start();
    lanes_blocks(s, p, 0, n / 64);
    return lanes_finish(s, p, n);
}

// Digest of a file's bytes read through a mapping (no copy), with the identity of what was read.
// Returns 0 or an errno value.
int digest_file(const std::string& path, FileStamp& stamp, uint64_t& digest) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    int err = 0;
    FileStamp before, after;
    if ((err = stat_fd(fd, before)) == 0) {
        size_t n = static_cast<size_t>(before.size);
        if (n == 0) {
            digest = digest_bytes("", 0);
        } else {
            void* p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
            if (p == MAP_FAILED) {
                err = errno;
            } else {
                ::madvise(p, n, MADV_SEQUENTIAL);
                digest = digest_bytes(static_cast<const char*>(p), n);
                ::munmap(p, n);
            }
        }
        if (!err) err = stat_fd(fd, after);
        if (!err && !(after == before)) err = EAGAIN;  // changed while read: not the same file
        if (!err) stamp = after;
    }
    ::close(fd);
    return err;
}

py::object steal_path(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

py::object os_error_object(int err, const std::string& path) {
    try {
        raise_os_error(err, path);
    } catch (py::error_already_set& e) {
        return e.value();
    }
    return py::none();
}

// Element kinds whose text cannot change while the element object lives.
bool immutable_scalar(PyObject* x) {
    return PyFloat_CheckExact(x) || PyLong_CheckExact(x) || PyBool_Check(x) || x == Py_None ||
           PyUnicode_CheckExact(x);
}

void append_float(double d, std::string& out) {
    if (std::isnan(d)) {
        out += "NaN";
    } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
    } else {
        char buf[kFloatReprMax];
        out.append(buf, float_repr(d, buf));
    }
}

void append_element(PyObject* x, std::string& out) {
    if (PyFloat_CheckExact(x)) {
        append_float(PyFloat_AS_DOUBLE(x), out);
        return;
    }
    if (PyLong_CheckExact(x)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
        if (!overflow && !(v == -1 && PyErr_Occurred())) {
            char buf[24];
            auto res = std::to_chars(buf, buf + sizeof buf, v);
            out.append(buf, res.ptr);
            return;
        }
        PyErr_Clear();
    }
    out += json_dumps(x);
}

// Writes the JSON text of an exact list; answers whether the text may be kept for reuse.
bool append_list(PyObject* list, std::string& out) {
    bool cacheable = true;
    out += '[';
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        if (i) out += ", ";
        PyObject* x = PyList_GET_ITEM(list, i);
        py::object hold = py::reinterpret_borrow<py::object>(x);
        if (!immutable_scalar(x)) cacheable = false;
        append_element(x, out);
    }
    out += ']';
    return cacheable;
}

bool same_items(PyObject* list, PyObject* items) {
    if (!PyTuple_CheckExact(items)) return false;  // let go of by the garbage collector
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (n != PyTuple_GET_SIZE(items)) return false;
    return n == 0 || std::memcmp(PySequence_Fast_ITEMS(list), PySequence_Fast_ITEMS(items),
                                 static_cast<size_t>(n) * sizeof(PyObject*)) == 0;
}

// Moves a damaged file aside to "<path>.damaged-<local time>[-n]" without replacing anything.
// Returns 0 and the new path, or an errno value.
int keep_aside(const std::string& path, std::string& kept) {
    std::string base = path + ".damaged-" + local_now_text("%Y%m%d-%H%M%S");
    for (int n = 0; n < 1000; ++n) {
        std::string target = n ? base + "-" + std::to_string(n) : base;
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            kept = target;
            return 0;
        }
        int err = errno;
        if (err == EEXIST) continue;
        if (err != EINVAL && err != ENOSYS) return err;
        // A file system without the no-replace rename: test, then rename.
        struct stat st;
        if (::lstat(target.c_str(), &st) == 0) continue;
        if (::rename(path.c_str(), target.c_str()) != 0) return errno;
        kept = target;
        return 0;
    }
    return EEXIST;
}

// Renames `kept` back to `path` unless something took that name meanwhile.
void put_back(const std::string& kept, const std::string& path) {
    if (::renameat2(AT_FDCWD, kept.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EINVAL && errno != ENOSYS) return;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) ::rename(kept.c_str(), path.c_str());
}

}  // namespace

struct VectorFiles::Entry {
    struct ListText {
        py::object list;   // keeps the list's address from being reused
        py::object items;  // tuple of the elements the text was made from
        std::string text;
        py::object key;    // the key the list was last written under, and its literal
        std::string key_text;
        uint64_t generation = 0;
    };

    py::object map;
    py::object extra;
    std::vector<py::object> ids;
    // The identity of the damaged file last reported for this path (size -1: none).
    FileStamp damaged;
    bool known = false;  // stamp/digest describe a file this object read or wrote
    // A removal of the file failed: the map stays trusted while `held_stamp` (what stood at the
    // path then, a folder say) is unchanged.
    bool held = false;
    FileStamp held_stamp;
    FileStamp stamp;
    int64_t taken_at = 0;
    uint64_t digest = 0;
    uint64_t changes = 0;  // writes and removals of the file through this object
    std::unordered_map<PyObject*, ListText> texts;
};

py::object vault_agent_path(py::handle vault, py::handle agent_id) {
    arg_str(agent_id, "agent_id");
    py::object root_path = py::getattr(vault, "root_path");
    py::object agents = steal_path(PyNumber_TrueDivide(root_path.ptr(), TM_KEY("agents")));
    return steal_path(PyNumber_TrueDivide(agents.ptr(), safe_agent_id(agent_id).ptr()));
}

py::object vault_vectors_path(py::handle vault, py::handle agent_id) {
    py::object folder = vault_agent_path(vault, agent_id);
    return steal_path(PyNumber_TrueDivide(folder.ptr(), TM_KEY("vectors.json")));
}

VectorFileHold::VectorFileHold(py::handle vault, const std::string& file)
    : own_(py::getattr(vault, "_lock")), folder_(dirname(file)), missing_(folder_.missing()) {}

std::string hold_vectors_file(std::optional<VectorFileHold>& hold, py::handle vault, py::handle file) {
    for (int attempt = 0;; ++attempt) {
        std::string path = prepare_vectors_file(file);
        hold.emplace(vault, path);
        if (!hold->folder_missing() || attempt == kFolderRetries) return path;
        hold.reset();
    }
}

std::string prepare_vectors_file(py::handle file) {
    std::string path = fs_path(file);
    std::string folder = fs_path(file.attr("parent"));
    int err;
    {
        NoGil nogil;
        err = make_dirs(folder);
    }
    if (err) raise_os_error(err, folder);
    return path;
}

// What the scratch buffer holds: the text last made for `path`, member by member (each an exact
// str key and an exact list whose text is kept in the path's entry), and the digest lanes after
// the whole blocks before its closing brace.
struct VectorFiles::LastText {
    bool valid = false;
    std::string path;
    std::vector<std::pair<PyObject*, PyObject*>> members;  // alive through the entry's texts
    DigestLanes lanes;
    size_t lanes_blocks = 0;
};

VectorFiles::VectorFiles() : last_(std::make_unique<LastText>()) {}
VectorFiles::~VectorFiles() = default;

VectorFiles::Entry& VectorFiles::entry(const std::string& path) {
    auto& slot = entries_[path];
    if (!slot) slot = std::make_unique<Entry>();
    return *slot;
}

const VectorFiles::Entry* VectorFiles::find(const std::string& path) const {
    auto it = entries_.find(path);
    return it == entries_.end() ? nullptr : it->second.get();
}

bool is_memory_error(const py::error_already_set& e) { return e.matches(PyExc_MemoryError); }

py::object vector_file_memory_error(const std::string& path) { return os_error_object(ENOMEM, path); }

py::object vector_file_busy_error(const std::string& path) { return os_error_object(EAGAIN, path); }

uint64_t VectorFiles::changes(const std::string& path) { return entry(path).changes; }

void raise_read_failure(const VectorFileRead& r) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(r.error.ptr())), r.error.ptr());
    throw py::error_already_set();
}

VectorFileRead VectorFiles::read(const std::string& path) {
    VectorFileRead r;
    std::string bytes;
    int err;
    {
        NoGil nogil;
        r.taken_at = file_clock_now_ns();
        try {
            err = read_file_stamped(path, bytes, r.stamp);
        } catch (const std::bad_alloc&) {
            // Memory is short for the text: this read failed; it says nothing about the file.
            err = ENOMEM;
            std::string().swap(bytes);
        }
        if (!err) r.digest = digest_bytes(bytes.data(), bytes.size());
    }
    if (err == ENOENT || err == ENOTDIR) return r;
    if (err) {
        // Only text read whole can show damage: any other read error is this read's failure.
        r.kind = VectorFileRead::kFailed;
        r.error = os_error_object(err, path);
        return r;
    }
    bool short_of_memory = false;
    try {
        r.value = json_loads(bytes);
        r.kind = VectorFileRead::kDecoded;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (is_memory_error(e)) {
            short_of_memory = true;
        } else {
            r.kind = VectorFileRead::kDamaged;
            r.error = e.value();
        }
    } catch (const std::bad_alloc&) {
        short_of_memory = true;
    }
    if (short_of_memory) {
        // The text was read but could not be decoded for want of memory: no verdict on it.
        r.value = py::object();
        std::string().swap(bytes);
        r.kind = VectorFileRead::kFailed;
        r.error = vector_file_memory_error(path);
    }
    return r;
}

py::object VectorFiles::cached(const std::string& path) const {
    const Entry* e = find(path);
    return e && !e->map.is_none() ? e->map : py::object();
}

py::object VectorFiles::cached_extra(const std::string& path) const {
    const Entry* e = find(path);
    return e && !e->extra.is_none() ? e->extra : py::object();
}

void VectorFiles::cache(const std::string& path, py::handle map, py::handle extra,
                        const VectorFileRead& from) {
    Entry& e = entry(path);
    e.map = py::reinterpret_borrow<py::object>(map);
    e.extra = py::reinterpret_borrow<py::object>(extra);
    e.known = true;
    e.held = false;
    e.damaged = FileStamp();
    e.stamp = from.stamp;
    e.taken_at = from.taken_at;
    e.digest = from.digest;
}

void VectorFiles::note_damaged(const std::string& path, const VectorFileRead& from) {
    FileStamp stamp = from.stamp;
    if (stamp.size < 0) {  // not read at all (no access, say): what stands there now
        NoGil nogil;
        if (stat_file(path, stamp) != 0) stamp = FileStamp();
    }
    entry(path).damaged = stamp;
}

bool VectorFiles::still_damaged(const std::string& path) {
    const Entry* e = find(path);
    if (!e || e->damaged.size < 0 || cached(path)) return false;
    FileStamp now;
    int err;
    {
        NoGil nogil;
        err = stat_file(path, now);
    }
    return err == 0 && now == e->damaged;
}

void VectorFiles::drop(const std::string& path) {
    auto it = entries_.find(path);
    if (it == entries_.end()) return;
    Entry& e = *it->second;
    e.map = py::object();
    e.extra = py::object();
    e.ids.clear();
    e.known = false;
    e.held = false;
}

void VectorFiles::forget(const std::string& path, py::handle table) {
    unmirror(path, table, cached(path));
    drop(path);
}

void VectorFiles::remove_file(const std::string& path, py::handle table, py::handle agent_id) {
    int err;
    {
        NoGil nogil;
        err = ::unlink(path.c_str()) == 0 ? 0 : errno;
    }
    if (err && err != ENOENT && err != ENOTDIR) {
        // The file is still there (or something in its place): the cached map stays, and the
        // thing the removal could not take away does not make it stale.
        auto it = entries_.find(path);
        if (it != entries_.end() && it->second->map) {
            FileStamp there;
            int serr;
            {
                NoGil nogil;
                serr = stat_file(path, there);
            }
            Entry& e = *it->second;
            e.held = serr == 0;
            e.held_stamp = there;
        }
        raise_os_error(err, path);
    }
    ++entry(path).changes;
    on_table(table, [t = borrow(table), id = borrow(agent_id)] {
        if (PyDict_CheckExact(t.ptr())) {
            // Nothing allocated: the file is gone, and the entry must go with it.
            if (dict_take(t.ptr(), id.ptr(), nullptr) != 0) throw py::error_already_set();
            return;
        }
        py::object held = steal(PyObject_CallMethod(t.ptr(), "__contains__", "O", id.ptr()));
        if (held.cast<bool>() && PyObject_DelItem(t.ptr(), id.ptr()) != 0) throw py::error_already_set();
    });
    forget(path, table);
    release_texts(path);
}

void VectorFiles::release_texts(const std::string& path) {
    // A write under way (this one re-entered from code it ran) is filling the texts and the text
    // of the last write: they stay, and that write lets go of what its map no longer holds.
    if (writing_ > 0) return;
    auto it = entries_.find(path);
    if (it != entries_.end()) it->second->texts.clear();
    LastText& last = *last_;
    if (last.path == path) {
        last.valid = false;
        last.members.clear();
        scratch_ = std::string();
    }
}

void VectorFiles::add_alias(const std::string& path, py::handle agent_id) {
    Entry& e = entry(path);
    for (const py::object& id : e.ids)
        if (id.equal(agent_id)) return;
    e.ids.push_back(py::reinterpret_borrow<py::object>(agent_id));
}

void VectorFiles::clear_aliases(const std::string& path) {
    auto it = entries_.find(path);
    if (it != entries_.end()) it->second->ids.clear();
}

void VectorFiles::unmirror(const std::string& path, py::handle table, py::handle map) {
    if (map) {
        on_table(table, [t = borrow(table), ids = aliases(path), m = borrow(map)] {
            if (PyDict_CheckExact(t.ptr())) {
                // Nothing allocated, so nothing is left showing the map once the call is over.
                for (const py::object& id : ids)
                    if (dict_take(t.ptr(), id.ptr(), m.ptr()) != 0) throw py::error_already_set();
                return;
            }
            for (const py::object& id : ids) {
                py::object held = steal(PyObject_CallMethod(t.ptr(), "get", "O", id.ptr()));
                if (held.is(m) && PyObject_DelItem(t.ptr(), id.ptr()) != 0) throw py::error_already_set();
            }
        });
    }
    clear_aliases(path);
}

void table_set(py::handle table, py::handle key, py::handle value) {
    on_table(table, [t = borrow(table), k = borrow(key), v = borrow(value)] {
        if (PyObject_SetItem(t.ptr(), k.ptr(), v.ptr()) != 0) throw py::error_already_set();
    });
}

std::vector<py::object> VectorFiles::aliases(const std::string& path) const {
    const Entry* e = find(path);
    return e ? e->ids : std::vector<py::object>();
}

std::optional<VectorFiles::Freshness> VectorFiles::check_once(const std::string& path, py::handle expected) {
    Entry& e = entry(path);
    // Entries are never erased, so `e` stays valid while the GIL is released; what it holds may not.
    FileStamp now_stamp;
    int64_t taken;
    int err;
    {
        NoGil nogil;
        taken = file_clock_now_ns();
        err = stat_file(path, now_stamp);
    }
    if (!e.map.is(expected)) return std::nullopt;
    if (err == ENOENT || err == ENOTDIR) return Freshness::kVanished;
    if (!err && e.held && now_stamp == e.held_stamp) return Freshness::kSame;
    if (err || !e.known || !(now_stamp == e.stamp)) return Freshness::kChanged;
    if (stamp_settled(e.stamp, e.taken_at)) return Freshness::kSame;
    // Changed within one clock tick of when we last saw it: only the bytes can tell.
    FileStamp read_stamp;
    uint64_t digest = 0;
    {
        NoGil nogil;
        taken = file_clock_now_ns();
        err = digest_file(path, read_stamp, digest);
    }
    if (!e.map.is(expected)) return std::nullopt;
    if (err == ENOENT || err == ENOTDIR) return Freshness::kVanished;
    if (err || digest != e.digest) return Freshness::kChanged;
    e.stamp = read_stamp;
    e.taken_at = taken;
    return Freshness::kSame;
}

VectorFiles::Freshness VectorFiles::check(const std::string& path, py::object& map, py::object& extra) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        map = cached(path);
        extra = cached_extra(path);
        if (!map) return Freshness::kNone;
        if (std::optional<Freshness> result = check_once(path, map)) return *result;
    }
    map = extra = py::object();
    return Freshness::kNone;
}

bool VectorFiles::append_member(Entry& e, PyObject* key, PyObject* value, uint64_t gen, std::string& out) {
    py::object k = py::reinterpret_borrow<py::object>(key);
    py::object v = py::reinterpret_borrow<py::object>(value);
    if (!PyList_CheckExact(value)) {
        out += json_dumps(k);
        out += ": ";
        out += json_dumps(v);
        return false;
    }
    auto it = e.texts.find(value);
    if (it != e.texts.end() && same_items(value, it->second.items.ptr())) {
        Entry::ListText& t = it->second;
        if (!t.key.is(k)) {
            t.key = k;
            t.key_text = json_dumps(k);
        }
        t.generation = gen;
        out += t.key_text;
        out += ": ";
        out += t.text;
        return true;
    }
    std::string key_text = json_dumps(k);
    out += key_text;
    out += ": ";
    size_t start = out.size();
    if (!append_list(value, out)) return false;
    // The tuple is an allocation, where the collector may run the caller's code: it is made before
    // the list's text entry is taken, so no reference into `texts` is held across it.
    py::object items = py::reinterpret_steal<py::object>(PyList_AsTuple(value));
    if (!items) throw py::error_already_set();
    Entry::ListText& t = e.texts[value];
    t.key = k;
    t.key_text = std::move(key_text);
    t.list = v;
    t.items = std::move(items);
    t.text.assign(out, start, out.size() - start);
    t.generation = gen;
    return true;
}

bool VectorFiles::extend_last(Entry& e, py::handle map, uint64_t gen, std::string& out, bool& whole) {
    // The members made last time must lead the map unchanged (same key and list objects, the lists
    // holding the same elements); then the new members take the place of the closing brace.
    // Answers false, having changed no text, when they do not.
    LastText& last = *last_;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    for (const auto& [k, v] : last.members) {
        if (!PyDict_Next(map.ptr(), &pos, &key, &value) || key != k || value != v) return false;
        auto it = e.texts.find(value);
        if (it == e.texts.end() || it->second.key.ptr() != key || !same_items(value, it->second.items.ptr()))
            return false;
    }
    Py_ssize_t rest = pos;
    while (PyDict_Next(map.ptr(), &rest, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    for (const auto& member : last.members) e.texts.find(member.second)->second.generation = gen;

    out.pop_back();
    size_t count = last.members.size();
    whole = true;
    while (PyDict_Next(map.ptr(), &pos, &key, &value)) {
        py::object hold_k = py::reinterpret_borrow<py::object>(key);
        py::object hold_v = py::reinterpret_borrow<py::object>(value);
        if (count++) out += ", ";
        if (append_member(e, key, value, gen, out)) {
            if (whole) last.members.emplace_back(key, value);
        } else {
            whole = false;
        }
    }
    out += '}';
    return true;
}

void VectorFiles::append_map_text(Entry& e, const std::string& path, py::handle map, std::string& out,
                                  bool& resumed) {
    uint64_t gen = ++generation_;
    LastText& last = *last_;
    bool same_path = last.valid && last.path == path;
    last.valid = false;  // until the text is whole again
    bool whole = false;
    resumed = same_path && extend_last(e, map, gen, out, whole);
    if (!resumed) {
        out.clear();
        last.members.clear();
        last.path = path;
        whole = true;
        out += '{';
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        bool first = true;
        while (PyDict_Next(map.ptr(), &pos, &key, &value)) {
            py::object hold_k = py::reinterpret_borrow<py::object>(key);
            py::object hold_v = py::reinterpret_borrow<py::object>(value);
            if (!PyUnicode_CheckExact(key)) {
                // Keys the encoder coerces (numbers, None, ...): the whole map in one call.
                out = json_dumps(map);
                return;
            }
            if (!first) out += ", ";
            first = false;
            if (append_member(e, key, value, gen, out)) {
                if (whole) last.members.emplace_back(key, value);
            } else {
                whole = false;
            }
        }
        out += '}';
    }
    last.valid = whole;
    // Texts of lists that left the map are not needed any more.
    for (auto it = e.texts.begin(); it != e.texts.end();) {
        if (it->second.generation != gen)
            it = e.texts.erase(it);
        else
            ++it;
    }
}

void VectorFiles::write(const std::string& path, py::handle map,
                        const std::function<bool(const VectorFileRead&)>& usable,
                        const std::function<void(const std::string&)>& kept,
                        py::handle cache_map, py::handle cache_extra, const uint64_t* since) {
    // A write that starts while another one of this object is under way was started by code that
    // one ran (a finalizer, on its thread): the scratch buffer, the texts and the text of the last
    // write belong to the outer write, which goes on from where it was once this one returns. This
    // one makes its text alone, in a buffer of its own, as the encoder writes the whole map.
    bool nested = writing_ > 0;
    struct Writing {
        int& count;
        explicit Writing(int& c) : count(c) { ++count; }
        ~Writing() { --count; }
    } writing(writing_);
    std::string own;
    std::string& out = nested ? own : scratch_;
    bool resumed = false;
    if (nested)
        own = json_dumps(map);
    else
        append_map_text(entry(path), path, map, out, resumed);

    // A file we do not know as our own is checked before it is replaced: a damaged one is kept.
    FileStamp current;
    int err;
    {
        NoGil nogil;
        err = stat_file(path, current);
    }
    const Entry& known = entry(path);
    bool ours = known.known && current == known.stamp;
    std::string kept_path;
    bool damaged = false;
    if (!err && !ours) {
        VectorFileRead r = read(path);
        // A read that failed tells nothing about the file: it is neither kept aside nor replaced.
        if (r.kind == VectorFileRead::kFailed) raise_read_failure(r);
        damaged = r.kind == VectorFileRead::kDamaged || (r.kind == VectorFileRead::kDecoded && !usable(r));
    }
    // The last point where code of the caller's may have run: from here to the new identity and
    // cached map below, nothing is allocated or called.
    if (since && entry(path).changes != *since) throw StaleVectorFile{};
    if (damaged) {
        int kerr;
        {
            NoGil nogil;
            kerr = keep_aside(path, kept_path);
        }
        if (kerr) raise_os_error(kerr, path);
    }

    // The digest of the text, from where it changed when it only grew; the lanes before its
    // closing brace are kept for the next text that keeps this one's beginning.
    LastText& last = *last_;
    size_t blocks_kept = (out.size() - 1) / 64;
    DigestLanes lanes = lanes_start();
    size_t from = 0;
    if (resumed && last.lanes_blocks <= blocks_kept) {  // never for a nested write
        lanes = last.lanes;
        from = last.lanes_blocks;
    }
    FileStamp written;
    int64_t taken = 0;
    uint64_t digest = 0;
    DigestLanes kept_lanes;
    {
        NoGil nogil;
        lanes_blocks(lanes, out.data(), from, blocks_kept);
        kept_lanes = lanes;
        lanes_blocks(lanes, out.data(), blocks_kept, out.size() / 64);
        digest = lanes_finish(lanes, out.data(), out.size());
        err = atomic_write_file(path, out);
        if (!err) {
            taken = file_clock_now_ns();
            err = stat_file(path, written);
        } else if (!kept_path.empty()) {
            // Nothing replaced the damaged file: it goes back under its own name.
            put_back(kept_path, path);
        }
    }
    if (!nested) {
        last.lanes = kept_lanes;
        last.lanes_blocks = blocks_kept;
        if (out.capacity() > (size_t{64} << 20) && out.size() < out.capacity() / 4) {
            out = std::string();
            last.valid = false;
        }
    }
    if (err) raise_os_error(err, path);
    Entry& e = entry(path);
    e.known = true;
    e.held = false;
    e.damaged = FileStamp();
    e.stamp = written;
    e.taken_at = taken;
    e.digest = digest;
    ++e.changes;
    // The maps this replaces are let go only once the entry is whole: dropping them may run code.
    py::object old_map = std::exchange(e.map, py::reinterpret_borrow<py::object>(cache_map));
    py::object old_extra = std::exchange(e.extra, py::reinterpret_borrow<py::object>(cache_extra));
    if (!kept_path.empty()) kept(kept_path);
}

void VectorFiles::visit_objects(void (*fn)(py::object&, void*), void* context) {
    for (auto& [path, slot] : entries_) {
        Entry& e = *slot;
        fn(e.map, context);
        fn(e.extra, context);
        for (py::object& id : e.ids) fn(id, context);
        for (auto& [list, t] : e.texts) {
            fn(t.list, context);
            fn(t.items, context);
            fn(t.key, context);
        }
    }
}

}  // namespace tollmark

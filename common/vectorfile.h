// The per-agent vector file `vectors.json` of both vector vaults: its one-line layout, reading,
// the rule that keeps a damaged file, and the identity check that decides whether a map cached
// from the file may still be trusted.
//
// Layout: one JSON object on one line, exactly what the host's json.dumps(map) writes: members in
// map order, ", " between items, ": " after keys, non-ASCII escaped, floats as float.__repr__
// (a 32-bit component widened to double is written with the digits of the double), no line end.
//
// One VectorFiles object belongs to one vault object and keeps, per file path (so agent ids that
// share a folder share one entry):
// - the map the vault cached for the file, with the identity (device, inode, size, times) and a
//   digest of the bytes it was read from or written as;
// - the text of each vector list it has written, so that a rewrite of the whole file serialises
//   only new or changed lists; and the text of its last write, to which a map that only gained
//   members at its end (an add) appends them instead of copying the whole text again. A list's text is reused only while the list object still holds the
//   very same element objects (its items are kept alive beside the text, so a changed element
//   can never be taken for the old one).
//
// Thread-safety: every member needs the GIL. write() releases the GIL around the file write; the
// caller serialises writes (VectorFileHold) and must not hold references into an entry across
// a write. The scratch buffer and the kept texts belong to the outermost write() under way: a
// write started meanwhile (by a finalizer that the outer one's allocations let run, say) makes its
// text without them.
//
// Writers: every change of a vector file (add, delete, clear, save) runs inside one
// VectorFileHold from the freshness check of the map it changes to the write, so no other thread
// of the vault and no other process changes the file in between. An embedding request is made
// before the hold is taken, never inside it. Code of the caller's that the writer's own steps let
// run on its thread (a finalizer) may still change the file inside the hold: the writer takes
// changes() before it reads the map and hands it to write(), which then refuses a map made
// before such a change (StaleVectorFile), and the writer reads the map again and redoes its change.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/filestamp.h"
#include "common/folderlock.h"
#include "common/hostlock.h"

namespace tollmark {
namespace py = pybind11;

// What a read of the file found.
//
// Only text that was read whole and does not decode says the file is damaged (kDamaged). A read
// that could not take the text whole (no access, an I/O error, too many open files, something
// other than a regular file, memory short) or a decode that failed for want of memory says
// nothing about the file's content: that read failed (kFailed), and the file must be neither
// kept aside nor written over on its account.
struct __attribute__((visibility("hidden"))) VectorFileRead {
    enum Kind { kMissing, kDecoded, kDamaged, kFailed } kind = kMissing;
    py::object value;  // kDecoded: the decoded top-level value, of any kind
    // kDamaged: the decoder's exception (UnicodeDecodeError, JSONDecodeError, RecursionError);
    // kFailed: the OSError of the read (ENOMEM, with the path, when memory was short to read or
    // to decode the text).
    py::object error;
    FileStamp stamp;
    int64_t taken_at = 0;
    uint64_t digest = 0;
};

// True when `e` is the host's MemoryError (which a failed allocation raises): a failure of the
// call that met it, never a verdict on the data it was working on.
bool is_memory_error(const py::error_already_set& e);
// The error a vector file read reports when memory was short: OSError(ENOMEM) naming `path`.
py::object vector_file_memory_error(const std::string& path);
// Raises the error of a failed read (r.kind == kFailed) as the host's exception.
[[noreturn]] void raise_read_failure(const VectorFileRead& r);

// The vaults' folder scheme: <vault.root_path>/agents/<safe id> (the agent-id rule; an empty safe
// id gives <root_path>/agents) and the vectors.json in it, as pathlib paths. `agent_id` must be a
// str (the argument type error otherwise); root_path is read from the vault when called.
py::object vault_agent_path(py::handle vault, py::handle agent_id);
py::object vault_vectors_path(py::handle vault, py::handle agent_id);

// The file-system path of a vectors.json (a pathlib path) whose folder is made when missing
// (mkdir -p, the GIL released); the host's OSError when it cannot be made.
std::string prepare_vectors_file(py::handle file);

// One read-modify-write of a vault's vector file: the vault's own lock (`_lock`, the host's RLock),
// then the advisory lock on the folder that holds `file` (common/folderlock.h), in that order,
// both let go when the hold ends. Re-entrant in one thread. Where the folder is missing the
// advisory lock is not taken: folder_missing() says so, and a caller that then finds something
// to write takes a new hold (the folder exists by then).
class __attribute__((visibility("hidden"))) VectorFileHold {
public:
    VectorFileHold(py::handle vault, const std::string& file);
    VectorFileHold(const VectorFileHold&) = delete;
    VectorFileHold& operator=(const VectorFileHold&) = delete;

    bool folder_missing() const { return missing_; }

private:
    HostLockHold own_;
    FolderLock folder_;
    bool missing_ = false;
};

// Makes the folder of the vectors file `file` (a pathlib path) with prepare_vectors_file and takes
// a VectorFileHold on it into `hold`, both again when an agent deletion took the folder away
// between the making and the hold. Answers the file's path; the folder's errors raise as
// prepare_vectors_file raises them, with nothing held.
std::string hold_vectors_file(std::optional<VectorFileHold>& hold, py::handle vault, py::handle file);

// Runs body(path) inside a VectorFileHold on the vectors file `file` (a pathlib path) after making
// its folder (hold_vectors_file), `path` pointing at the file's path. When the folder cannot be
// made nothing can be written: body(nullptr) then runs without the hold and reports the failure
// as it would have (its save, which makes the folder, meets the same error).
template <class Body>
auto with_vector_file_hold(py::handle vault, py::handle file, Body&& body) {
    std::optional<VectorFileHold> hold;
    std::string path;
    try {
        path = hold_vectors_file(hold, vault, file);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || hold) throw;
        return body(static_cast<const std::string*>(nullptr));
    }
    return body(static_cast<const std::string*>(&path));
}

// Runs remove(unlocked) inside a VectorFileHold on the vectors file at `path` until it answers.
// `unlocked` is true on the first run when the file's folder was missing, so nothing was locked:
// a removal that then finds something to remove (the folder appeared meanwhile) answers nothing
// (std::nullopt) and runs again under a new hold, which can lock the folder now.
template <class Remove>
auto with_removal_hold(py::handle vault, const std::string& path, Remove&& remove) {
    for (int attempt = 0;; ++attempt) {
        VectorFileHold hold(vault, path);
        if (auto result = remove(attempt == 0 && hold.folder_missing())) return *result;
    }
}

// table[key] = value in a vault's own table of cached maps (`_vector_cache`, a real attribute a host
// may replace): at once for an exact dict; a mapping of the caller's in its place runs its own
// methods, so the change waits until the thread is outside our holds (common/holds.h) and is made
// before the operation returns, in order with the other waiting calls.
void table_set(py::handle table, py::handle key, py::handle value);

// Thrown by VectorFiles::write() given `since` when the file was written or removed through the
// same object after the caller took that count (changes()): code the caller's own steps let run
// (a finalizer that an allocation set off, on the same thread, inside the caller's hold) changed
// the file, and the map about to be written was made without that change. Nothing is written;
// the caller reads the map again, makes its change anew and writes again.
struct __attribute__((visibility("hidden"))) StaleVectorFile {};

// How many times a read-modify-write is made again after StaleVectorFile before it fails.
constexpr int kStaleRetries = 8;

// Runs change() (a read of a map, a change of it and its write with `since` taken before the read)
// and, each time it meets StaleVectorFile, runs it again on the file as it is then; after
// kStaleRetries such meetings answers give_up() (the owner's save diagnostic).
template <class Change, class GiveUp>
auto remade_while_stale(Change&& change, GiveUp&& give_up) -> decltype(change()) {
    for (int attempt = 0;; ++attempt) {
        try {
            return change();
        } catch (const StaleVectorFile&) {
            if (attempt == kStaleRetries) return give_up();
        }
    }
}

// The error a read-modify-write reports when the file kept changing under it (EAGAIN, with the path).
py::object vector_file_busy_error(const std::string& path);

struct DigestLanes {
    uint64_t h[8];
};

class __attribute__((visibility("hidden"))) VectorFiles {
public:
    enum class Freshness { kNone, kSame, kChanged, kVanished };

    VectorFiles();
    ~VectorFiles();
    VectorFiles(const VectorFiles&) = delete;
    VectorFiles& operator=(const VectorFiles&) = delete;

    // Reads and decodes `path`. Never raises for the file's state: a missing file is kMissing
    // (nothing there, or a dangling link); text read whole that does not decode is kDamaged; a
    // read that failed (any other read error, or memory short to read or decode) is kFailed.
    VectorFileRead read(const std::string& path);

    // The map cached for `path` (null when none) and the extra object the vault keeps beside it.
    py::object cached(const std::string& path) const;
    py::object cached_extra(const std::string& path) const;
    // Caches `map` for `path` as the content of the file that `from` read.
    void cache(const std::string& path, py::handle map, py::handle extra, const VectorFileRead& from);
    // Remembers that the file now at `path` (what `from` read, kDecoded or kDamaged: never a
    // failed read, which says nothing about the file) was reported as damaged, so that a
    // writer that already reported it need not read it again: still_damaged() answers whether the
    // same file is still there and nothing is cached for it.
    void note_damaged(const std::string& path, const VectorFileRead& from);
    bool still_damaged(const std::string& path);
    // Forgets the cached map of `path` (the list texts stay for the next write).
    void drop(const std::string& path);
    // drop(), after taking the agent-id entries that show the cached map out of `table` (the
    // vault's own map of agent id -> cached map).
    void forget(const std::string& path, py::handle table);
    // Removes the file at `path` (nothing there is fine), takes `agent_id` out of `table`, then
    // forgets the folder's cached map and lets go of everything kept for the file (its list
    // texts). When the file cannot be removed the host's OSError is raised and the cached map
    // stays: it is still trusted while what stands at `path` is what the failed removal found.
    void remove_file(const std::string& path, py::handle table, py::handle agent_id);
    // Agent ids whose entries in the vault's own table stand for the map of `path`.
    void add_alias(const std::string& path, py::handle agent_id);
    std::vector<py::object> aliases(const std::string& path) const;
    void clear_aliases(const std::string& path);
    // Takes out of `table` (the vault's own map of agent id -> cached map) every alias of `path`
    // whose entry still shows `map` (none when `map` is null), then forgets the aliases. The table
    // is changed as table_set() changes it; so is the entry remove_file() takes out.
    void unmirror(const std::string& path, py::handle table, py::handle map);

    // The cached map of `path` (into `map`, its extra object into `extra`) and whether the file
    // still is what it was read from or written as: kSame when its identity is unchanged and
    // settled, or unsettled but its bytes have the same digest; kVanished when nothing is there;
    // kChanged otherwise (the caller then forgets the map). kNone, with `map` null, when nothing is
    // cached. The check lets other threads run; a map they replaced meanwhile is checked again in
    // its turn (a few times at most, then kNone: the caller reads the file), so the answer always
    // speaks of the very map handed out.
    Freshness check(const std::string& path, py::object& map, py::object& extra);

    // How many times the file at `path` was written or removed through this object. A
    // read-modify-write takes it inside its hold before it reads the map it changes.
    uint64_t changes(const std::string& path);

    // Rewrites `path` atomically with `map` (an exact dict) in the file layout. Before the file is
    // replaced, an existing file that this object does not know as its own is read: when the read
    // failed (kFailed) nothing is written and its error is raised; a damaged file (kDamaged), or a
    // decoded one that `usable(read)` refuses, is moved to a new name in the same folder, and once
    // the new file is in place `kept(new_path)` is called. `usable` may raise (a MemoryError, say):
    // the write then fails with that error before anything is moved. Raises (OSError, or the
    // encoder's error) and leaves the file as it was on failure (a damaged file moved aside goes
    // back under its own name). With `since` (a changes() count), throws StaleVectorFile, writing
    // nothing, when the file changed through this object after that count was taken; the check is
    // the last step before the file is replaced, with nothing allocated or called after it.
    // On success the written identity is recorded and `cache_map` (with `cache_extra`) becomes the
    // path's cached map in the same step, so no code that runs afterwards sees the new file with
    // the map of the old one.
    void write(const std::string& path, py::handle map,
               const std::function<bool(const VectorFileRead&)>& usable,
               const std::function<void(const std::string&)>& kept,
               py::handle cache_map, py::handle cache_extra, const uint64_t* since = nullptr);

    // Hands every Python object this object holds to fn(object, context), for the owner's
    // garbage-collector support: no call into the host, no allocation. A map or extra object
    // that the collector has replaced by None reads as none cached.
    void visit_objects(void (*fn)(py::object&, void*), void* context);

private:
    struct Entry;
    struct LastText;
    // One check of the file against the cached map `expected`; none when that map was replaced
    // while the check let other threads run.
    std::optional<Freshness> check_once(const std::string& path, py::handle expected);
    Entry& entry(const std::string& path);
    const Entry* find(const std::string& path) const;
    // The file text of `map` into `out`. When `out` holds the text last made for `path` and the
    // map only gained members at its end, the new members are appended (resumed = true).
    void append_map_text(Entry& e, const std::string& path, py::handle map, std::string& out, bool& resumed);
    bool extend_last(Entry& e, py::handle map, uint64_t gen, std::string& out, bool& whole);
    // One member's "key": [...] text; true when the list's text is kept for reuse.
    bool append_member(Entry& e, PyObject* key, PyObject* value, uint64_t gen, std::string& out);
    // Lets go of the list texts kept for `path` and of the text of the last write when it was made
    // for `path`; nothing while a write is under way (they are that write's to keep or let go).
    void release_texts(const std::string& path);

    std::unordered_map<std::string, std::unique_ptr<Entry>> entries_;
    std::string scratch_;  // the text of the last write
    std::unique_ptr<LastText> last_;
    uint64_t generation_ = 0;
    int writing_ = 0;  // write() calls under way; the outermost one's text is in scratch_
};

// One removal from the vectors file at `path` as one atomic change: remove(retry, since) runs
// inside a VectorFileHold on the file (with_removal_hold, which passes `retry` and runs it again
// while it answers nothing), and again each time it meets StaleVectorFile (remade_while_stale),
// `since` being files.changes(path) taken before that run reads the map; once the file has
// changed under it kStaleRetries times it answers give_up() (the owner's save diagnostic and its
// failed answer).
//
// remove reads the map, takes its answer (what it found to remove) from the map that run read,
// and writes a map made apart from it: the map cached for the file stays as the file holds it
// until the write replaces it. So code that the write's own steps let run (a finalizer storing
// or removing vectors of the same file) works on the map as the file holds it, and the run made
// again removes, and answers, from the file as that code left it: the answer and the file agree.
template <class Remove, class GiveUp>
auto removing_while_stale(py::handle vault, VectorFiles& files, const std::string& path, Remove&& remove,
                          GiveUp&& give_up) {
    return with_removal_hold(vault, path, [&](bool retry) {
        return remade_while_stale([&] { return remove(retry, files.changes(path)); }, give_up);
    });
}

}  // namespace tollmark

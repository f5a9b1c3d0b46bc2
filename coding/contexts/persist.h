// The coding root and its files: construction, configuration, the shared chunk registry and
// symbol index, and the per-agent files.
//
// Layout under the root: config.json, chunks.json, index/global_index.json, agents/<safe id>/
// {file_contexts,coding_sessions,settings}.json. Every file is JSON with an indent of 2 and every
// non-ASCII character escaped; agent files also write any non-JSON value as its text. Every write
// goes to a temporary file renamed over the target, so a reader never sees half a file.
//
// The store object is a host object with an instance dictionary: its members (root_path,
// agents_path, index_path, chunks_path, config_path, _lock, global_index_path, _config,
// _global_index) are plain attributes, read afresh by every operation, so another module may
// replace _global_index whole. `self` below is always that object.
//
// Agent files are read through the store's parse cache (filecache.h): a file is decoded again
// only when it changed, whoever changed it; what a load answers is still exactly what the file
// holds at the time of the call.
//
// Thread safety: each load and save holds the store's re-entrant host lock (_lock) from the
// existence test to the end of decoding, or while the file is written, and every use of the
// parse cache happens under it; the lock is taken through the host, which releases the GIL while
// it waits. Every read-modify-write of one file (an agent's list, the chunk registry, the symbol
// index) is atomic against other threads and other processes: it holds _lock and then the
// advisory lock of the folder that holds the file (common/folderlock.h) from its load to its
// save, and so does every save. Locks are taken in one order: _lock, then an agent folder, then
// the index folder; the root folder (the registry) is never held with another folder. Where the
// file system offers no advisory locks, processes fall back to the last writer winning.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "coding/contexts/filecache.h"
#include "common/folderlock.h"
#include "common/holds.h"
#include "common/hostlock.h"

namespace tollmark::ctx {
namespace py = pybind11;

// Holds the store's _lock (a host threading.RLock) for its lifetime (common/hostlock.h).
class StoreLock {
public:
    explicit StoreLock(py::handle self) : hold_(py::getattr(self, "_lock")) {}

private:
    HostLockHold hold_;
};

struct StoreCore;

// One read-modify-write of an agent's files: holds _lock, then the advisory lock of the agent
// folder (created first when missing, as a load would; its errors raise before anything is
// read), until it ends. The agent's saves within it take the folder lock no second time. Take it
// after the arguments are checked, before the first load, and never across an embedding request.
class AgentFilesHold {
public:
    AgentFilesHold(py::handle self, py::handle agent_id);
    ~AgentFilesHold();
    AgentFilesHold(const AgentFilesHold&) = delete;
    AgentFilesHold& operator=(const AgentFilesHold&) = delete;

private:
    StoreLock store_;
    std::string folder_;
    StoreCore* core_;
    std::optional<FolderLock> lock_;
    std::string outer_;  // the folder marked locked before this hold
};

// _lock, then the advisory lock of the index folder; when the index file is not the one this
// object last read or wrote (another store object or process wrote it), self._global_index is
// first replaced by the file's content, read by the rules of load_global_index.
class IndexHold {
public:
    explicit IndexHold(py::handle self);

private:
    StoreLock store_;
    FolderLock lock_;
};

// The same for the chunk registry: _lock, then the advisory lock of the root folder.
class RegistryHold {
public:
    explicit RegistryHold(py::handle self);

private:
    StoreLock store_;
    FolderLock lock_;
};

// The constructor's work: checks root_path (text), makes it absolute (pathlib's absolute()),
// sets the members in order, creates the folders and chunks.json, loads or writes config.json
// and loads the symbol index, remembering in `core` which index file it read. Errors leave the
// caller without a store.
void init_store(py::handle self, py::handle root_path, py::handle stale_days_default, StoreCore& core);

void ensure_dirs(py::handle self);
// Reads config.json into _config, or creates it (with stale_days_default) when absent.
void load_config(py::handle self, py::handle stale_days_default);
void save_config(py::handle self);

// chunks.json / index/global_index.json: a new dict; {} when absent (also when it goes while it
// is read and nothing stands there anew) or not valid JSON; None for JSON null; TypeError
// "Expected dict, got <kind>" for another kind; read and UTF-8 errors raise.
py::object load_chunks(py::handle self);
py::object load_global_index(py::handle self);
// Writes chunks.json under a RegistryHold of its own.
void save_chunks(py::handle self, py::handle chunks);
// The same write for a caller that holds the RegistryHold.
void write_chunks(py::handle self, py::handle chunks);
// Writes the current value of self._global_index, holding _lock and the index folder's lock.
void save_global_index(py::handle self);

// The symbol index's update and removal, each atomic from its read to its write. `file_path` is
// any text; it is normalised here. `symbols` is walked in order. Under the locks, when the index
// file is not the one this object last read or wrote (another store object or process wrote it),
// self._global_index is first replaced by the file's content, read by the rules of
// load_global_index, so that the other writer's symbols stay; a missing file changes nothing.
void update_global_index(py::handle self, py::handle file_path, py::handle symbols);
void remove_from_global_index(py::handle self, py::handle file_path, bool save);
// The symbol index replaced by change(index) and written, atomic from its read to its write in
// the same way: every rewrite of the whole index by a caller goes through it, so another writer's
// symbols stay.
void rewrite_global_index(py::handle self, py::handle change);

// One change of the symbol index (the update or removals above), made ready under an IndexHold and
// then committed, so that an operation that also writes an agent file can make both changes or
// neither. For the store's own shape (an exact dict whose keys are texts and whose values are
// exact lists of texts, and paths and symbols that are texts) the changed index and its file
// text are built whole first, on new lists: a failure there leaves the index and its file as they
// were. commit() writes the file, then gives the index's changed lists their new items (the lists
// stay the same objects) and, when symbols come or go, puts a new dict holding them in place as
// self._global_index, allocating nothing of the host after the write. Any other shape
// (a mapping or lists of the caller's) is changed in place as it is walked, as a plain class
// would, and written by commit(). Between the making and commit() the caller runs nothing of the
// host (only writes of its own files, such as PreparedAgentWrite::commit()).
//
// The change takes each of `paths` (normalised texts) out of every symbol's paths, in turn, a
// symbol left without paths going; then, when `symbols` is given, adds paths[0] to each of them
// in order (a new symbol goes at the end). `write` false changes only the index in memory.
class IndexChange {
public:
    IndexChange(py::handle self, const std::vector<py::object>& paths, py::handle symbols, bool write);
    IndexChange(const IndexChange&) = delete;
    IndexChange& operator=(const IndexChange&) = delete;
    void commit();

private:
    IndexHold hold_;
    py::object self_;
    bool built_ = false;  // the own shape: the change below is made at commit()
    // (a list of the index, a new list with what it holds after the change): their items are
    // exchanged at commit(), so the index's lists stay the same objects.
    std::vector<std::pair<py::object, py::object>> lists_;
    py::object next_;  // a new dict to put in place when symbols come or go; else null
    PyObject* member_ = nullptr;  // "_global_index", interned, kept by the process
    std::string path_;
    std::string text_;
    bool write_;
};

// agents_path / safe id, as a host path object; touches no file.
py::object get_agent_path(py::handle self, py::handle agent_id);
// The agent folder as file-system bytes (agents_path itself for the empty id).
std::string agent_dir(py::handle self, py::handle agent_id);
// Creates the agent folder (not its parents) and any missing default file.
void ensure_agent(py::handle self, py::handle agent_id);

// Raises ValueError unless `data_type` names a plain file name in the agent folder: no "/" or
// NUL, not "." or "..".
void check_data_type(py::handle data_type);

// <agent folder>/<data_type>.json: a new list ([] when absent), None for JSON null,
// TypeError "Expected list, got <kind>" for another kind; a decode error raises. A file that an
// agent deletion takes away while it is read is read where it stands anew, else is absent.
// Arguments are texts, already checked. The list and every list and dict in it are new and the
// caller's to change; texts and numbers are shared with the parse cache (they cannot change).
py::object load_agent_data(py::handle self, py::handle agent_id, py::handle data_type);

// The same file, with the same checks, side effects and errors, answered from the parse cache
// without copying: `value` is the cached list itself (or None, or a new empty list for an absent
// file) and `file` its cache entry (null when the file is absent). Contract: read-only. The
// caller must not change `value` or anything in it, nor hand any list or dict of it to its own
// callers (copy with treecopy.h's owned_copy); a change would reach every later read.
struct SharedAgentData {
    py::object value;
    std::shared_ptr<const CachedFile> file;
};
SharedAgentData shared_agent_data(py::handle self, py::handle agent_id, py::handle data_type);

// Writes `data` (indent 2, non-JSON values as their text) holding _lock and the agent folder's
// lock; the parse cache then holds the written text (decoded when a read needs it), never `data`
// itself.
void save_agent_data(py::handle self, py::handle agent_id, py::handle data_type, py::handle data);

// The same write for a list the store built itself, kept as the file's cached value without a
// copy or a later decode. Contract: `data` is exactly what decoding the written text gives (a
// shared_agent_data list, or a slice of one, with records taken from it or made by
// treecopy.h's decoded_form_copy), and the caller gives it up: neither it nor anything in it is
// changed or handed out afterwards, except through owned_copy.
void save_built_agent_data(py::handle self, py::handle agent_id, py::handle data_type, py::object data);

// save_agent_data / save_built_agent_data split in two for an operation that writes an agent file
// together with the symbol index: made ready (the locks taken, the agent's folder and default
// files made, the text built), then committed, which writes the file and updates the parse cache
// allocating nothing of the host. `built` is save_built_agent_data's contract for `data`.
class PreparedAgentWrite {
public:
    PreparedAgentWrite(py::handle self, py::handle agent_id, py::handle data_type, py::object data, bool built);
    PreparedAgentWrite(const PreparedAgentWrite&) = delete;
    PreparedAgentWrite& operator=(const PreparedAgentWrite&) = delete;
    void commit();

private:
    StoreLock store_;
    std::optional<AgentFilesHold> agent_;
    ParsedFileCache* cache_ = nullptr;
    std::string path_;
    std::string text_;
    py::object built_;
};

// The file-system bytes of a path member of the store (os.fsencode of the attribute).
std::string member_path(py::handle self, const char* name);

}  // namespace tollmark::ctx

// The store's parse cache: agent files kept decoded between calls, keyed by the file's path.
//
// An entry is used only while the file is provably the one it was decoded from: its identity
// (device, inode, size, modification and change times) is compared on every use, and while the
// file's times lie within a clock tick of the moment the entry was taken, the file's bytes are
// compared as well, since two rewrites of the same size within one tick can leave the identity
// unchanged (common/filestamp.h). A file that changed is read and decoded again; a file that fails
// to read or decode raises every time and leaves no entry. The store's own writes replace the
// entry with what they wrote: the value the store built for the file, or only the written text,
// decoded by the first load that needs it.
//
// Ownership: a decoded value is shared by the cache and whoever it hands it to, and is never
// changed while cached. Every caller of load() must treat the value as read-only; what reaches
// the store's callers is an owned copy (treecopy.h) or values that cannot be changed.
//
// Thread safety: none of its own. Use it with the GIL held and the store's lock (_lock) held; the
// GIL is released only around file reads, which touch no Python object (the comparison with an
// entry's bytes relies on the store's lock).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/contextpath.h"
#include "common/filestamp.h"

namespace tollmark::ctx {
namespace py = pybind11;

struct SymbolScan;

struct CachedFile {
    FileStamp stamp;           // identity of the bytes `value` was decoded from
    int64_t taken_at_ns = 0;   // file clock before that identity was taken
    bool settled = false;      // the identity alone proves the content
    std::string bytes;         // the file's bytes until settled (empty afterwards)
    py::object value;          // the decoded value, never changed while cached; null only for an
                               // entry of written text not yet used (load() never answers one)
    uint64_t last_use = 0;

    // Positions of file contexts by normalised path, built on first use by context_position.
    mutable py::object first_by_path;       // dict: normalised path -> first position
    mutable Py_ssize_t indexed_upto = -1;   // records [0, indexed_upto) are in first_by_path
    // The symbol query's table of folded texts (symbolscan.h), built on first use.
    mutable std::shared_ptr<const SymbolScan> symbol_scan;
};

class ParsedFileCache {
public:
    // The decoded content of the regular file at `path` (file-system bytes). Raises the host's
    // OSError when it cannot be read (EINVAL for something that is not a regular file), its
    // UnicodeDecodeError when the bytes are not UTF-8 and json.JSONDecodeError when the text is
    // not JSON; the file's entry is gone after any failure.
    std::shared_ptr<const CachedFile> load(const std::string& path);

    // After the store wrote `bytes` to `path`, having read the file clock (`taken_at_ns`) before
    // the write: the entry becomes that text, decoded by the first load that finds the file still
    // holding it. Nothing of the value that was written is kept (its owner may change it later).
    void remember_written(const std::string& path, std::string bytes, int64_t taken_at_ns);

    // The same, keeping `value` itself as the decoded entry. Contract: `value` is exactly what
    // decoding `bytes` gives (exact lists and dicts with text keys, texts, exact ints, floats,
    // bools and None) and the cache owns it from here on: no list or dict of it is held by code
    // that may change it. Lists and dicts it shares with earlier entries are fine, since cached
    // values never change.
    void remember_written_value(const std::string& path, std::string bytes, int64_t taken_at_ns, py::object value);

    void forget(const std::string& path);

private:
    // The unsettled `entry`, found to match the file at `path`, made ready for use.
    std::shared_ptr<const CachedFile> stands(const std::string& path, const std::shared_ptr<CachedFile>& entry,
                                             int64_t taken);
    std::shared_ptr<CachedFile> insert(const std::string& path, std::shared_ptr<CachedFile> entry);

    std::unordered_map<std::string, std::shared_ptr<CachedFile>> entries_;
    uint64_t clock_ = 0;
};

// find_context(file.value, target) answered from a path index of the cached list: the position of
// the first record whose normalised "file_path" equals the target, or -1, raising what the walk
// raises (a record that is not a dict, a path that is not text) when the walk would reach it.
Py_ssize_t context_position(const CachedFile& file, const PathTarget& target);

}  // namespace tollmark::ctx

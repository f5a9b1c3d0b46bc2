// Whole-file reads and atomic whole-file writes.
//
// Paths cross from Python as str or os.PathLike and are encoded as the host's os.fsencode does;
// a path holding a NUL raises ValueError("embedded null byte") instead of reaching the OS cut short.
// OS failures raise the host's OSError subclass (FileNotFoundError, ...) with errno and filename.
#pragma once

#include <pybind11/pybind11.h>

#include <dirent.h>

#include <string>
#include <string_view>
#include <vector>

namespace tollmark {
namespace py = pybind11;

// os.fsencode(os.fspath(p)) as bytes; raises ValueError("embedded null byte") on a NUL.
std::string fs_path(py::handle p);
// os.fsencode(text) of a str, without the NUL check (for callers that decide what a NUL means).
std::string fs_encode(py::handle text);
// os.fsdecode(bytes).
py::str fs_decode(std::string_view bytes);

// Raises the host's OSError for errno `err` naming `path`.
[[noreturn]] void raise_os_error(int err, const std::string& path);

// Plain C++ kernels (no Python, no GIL needed). Return 0 on success, else an errno value.
int read_whole_file(const std::string& path, std::string& out);
// Writes `data` to a fresh temporary file in the target's folder, then renames it over `path`:
// a crash or a concurrent reader never sees half a file. The temporary is removed on failure,
// and the target is left untouched. New files get mode 0666 less the umask, as open() gives;
// a rewrite keeps the existing file's permission bits. The temporary is named ".tmp-" + 16
// lower-case hex digits, whatever the target's name (so a target name of any legal length works).
// With `temp_dir`, the temporary is made in that folder instead (it must be on the target's file
// system; where it is not, the write falls back to the target's folder): for a folder in which
// every entry, whatever its name, stands for stored data, so a write in progress never shows there.
int atomic_write_file(const std::string& path, std::string_view data, const std::string& temp_dir = {});
// Creates `path` holding `data` only when nothing is there: the bytes go to a temporary file in
// the same folder (named as atomic_write_file names its own), which is then moved into place
// without replacing anything (renameat2 RENAME_NOREPLACE, else a hard link). Returns 0 when this
// call made the file, EEXIST (leaving what is there untouched) when anything already exists at
// `path`, even a dangling link, or another errno value; no temporary is left behind.
int create_new_file(const std::string& path, std::string_view data);
// mkdir of the one folder `path` (its parent must exist), a folder already there being fine.
// Returns 0 when a folder stands at `path` (made by this call or before), EEXIST when anything
// else does (a dangling link too), or mkdir's own errno value (ENOENT for a missing parent). What
// stands there is checked after mkdir, following links and then not, and a folder found by either
// check is success, also one another writer made again between the two. A folder that mkdir found
// there but that is gone by the time it is checked (another process made it and an agent deletion
// moved it away meanwhile) is missing: it is made again, up to kFolderRetries times, after which
// 0 leaves the path as a removal right after the making would.
int make_folder(const std::string& path);
// mkdir -p. Returns 0 or an errno value: EEXIST when something else than a folder stands at
// `path`, ENOTDIR when it does on the way, ENOENT for a dangling link at either. A folder made or
// found on the way, or at `path`, that is gone again at the next step (moved away meanwhile) is
// made again: the whole path, up to kFolderRetries more times.
int make_dirs(const std::string& path);
// Removes what stands at `path`: a file, a link (never followed) or a folder with everything in
// it. Entries another process or thread removes meanwhile count as removed, so two removers of
// one tree both succeed. Returns 0 (also when nothing is there), or the errno value of the first
// entry that could not be removed, whose path goes to `failed`; what was removed before stays
// removed.
int remove_tree(const std::string& path, std::string& failed);
// Appends the names in the open folder `d` to `out`, in the order the system gives them, without
// "." and "..". Returns 0 or the errno value of a failed read (the names read so far stay).
int folder_names(DIR* d, std::vector<std::string>& out);

// Python-facing forms: release the GIL around the I/O, raise the host's OSError on failure.
std::string read_file(const std::string& path);
void atomic_write(const std::string& path, std::string_view data, const std::string& temp_dir = {});
// A regular file read whole: anything else in its place (a FIFO, a device, a folder) raises the
// host's OSError (EINVAL, EISDIR) at once instead of being waited on or read without end.
std::string read_regular_file(const std::string& path);
// create_new_file: true when this call made the file, false when something was already there.
bool create_file_once(const std::string& path, std::string_view data);

// Strict UTF-8 decode of bytes to str, raising the host's UnicodeDecodeError.
py::str decode_utf8_strict(std::string_view bytes);

}  // namespace tollmark

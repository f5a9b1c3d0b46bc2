// File-system primitives of the coding context store, with the host's semantics and errors.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tollmark::ctx {
namespace py = pybind11;

// pathlib's Path.exists() on file-system bytes: true when stat (following links) succeeds, false
// for ENOENT, ENOTDIR, EBADF and ELOOP; any other failure raises the host's OSError.
bool path_exists(const std::string& path);

// Path.mkdir(exist_ok=True) without parents: an existing folder is fine; a missing parent, or
// something else than a folder in the way, raises the host's OSError. A folder made by another
// store and moved away again by a deletion before it could be checked is made anew (make_folder).
void make_dir(const std::string& path);

// The regular file read whole (GIL released), checked to be UTF-8 (the host's UnicodeDecodeError
// when not) and decoded as JSON (the host's JSONDecodeError when not). Read failures raise OSError;
// so does anything else than a regular file (EINVAL; EISDIR for a folder): a FIFO or a device in
// the file's place is neither waited on nor read.
py::object read_json_file(const std::string& path);

// The decoding step of read_json_file for bytes already read.
py::object decode_json_text(const std::string& raw);

// json.dumps(value, indent=2, default=str when default_str): the text of every file of the root.
// `expected` is about how long the text will be, when known (room is made for it up front).
std::string json_file_text(py::handle value, bool default_str, std::size_t expected = 0);

// About how long a new text for the file at `path` will be: the size of the file it replaces
// (a little more, for growth), or 0 when there is no regular file to go by.
std::size_t rewrite_size_hint(const std::string& path);

// json_file_text(value, default_str) written whole through a temporary file renamed over `path`.
// On a failure (an unserialisable value, a full disk) the old file stays as it was.
void write_json_file(const std::string& path, py::handle value, bool default_str);

}  // namespace tollmark::ctx

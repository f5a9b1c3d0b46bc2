/*
 * Implements the store's file-system helpers: an existence check that turns "not there" errno
 * values into false, folder creation, JSON reading that checks UTF-8 before decoding, and JSON
 * writing that sizes its text buffer from the file being replaced and writes it through
 * atomic_write.
 */
#include "coding/contexts/diskops.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include "common/files.h"
#include "common/json.h"

namespace tollmark::ctx {

bool path_exists(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    int err = errno;
    // A dangling or looping link (ELOOP) or a non-folder inside the path (ENOTDIR) counts as
    // absent, as ENOENT does.
    if (err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP) return false;
    raise_os_error(err, path);
}

void make_dir(const std::string& path) {
    if (int err = make_folder(path)) raise_os_error(err, path);
}

py::object read_json_file(const std::string& path) {
    return decode_json_text(read_regular_file(path));
}

py::object decode_json_text(const std::string& raw) {
    if (!simdjson::validate_utf8(raw.data(), raw.size())) decode_utf8_strict(raw);  // raises
    return json_loads(raw);
}

std::string json_file_text(py::handle value, bool default_str, std::size_t expected) {
    JsonWriteOptions options;
    options.indent = 2;
    options.default_str = default_str;
    options.expected_size = expected;
    return json_dumps(value, options);
}

std::size_t rewrite_size_hint(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const auto size = static_cast<std::size_t>(st.st_size);
    // A 1600-byte file gives a hint of 1700: its size plus a sixteenth for growth.
    return size + size / 16;
}

void write_json_file(const std::string& path, py::handle value, bool default_str) {
    // The hint is taken from the old file before atomic_write replaces it.
    atomic_write(path, json_file_text(value, default_str, rewrite_size_hint(path)));
}

}  // namespace tollmark::ctx

#include "store_files.h"

#include "common/files.h"
#include "common/filestamp.h"
#include "common/nogil.h"

#include <sys/stat.h>

#include <cerrno>

namespace tollmark::blobvault {

namespace {

int read_regular(const std::string& path, std::string& out) {
    NoGil nogil;
    FileStamp stamp;
    return read_file_stamped(path, out, stamp);
}

}  // namespace

bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool read_stored_file_if_present(const std::string& path, std::string& out) {
    int err = read_regular(path, out);
    if (err == 0) return true;
    // Another error on a path with nothing behind it (a file where a folder should be, a link
    // to nowhere) still means nothing is stored there.
    if (err == ENOENT || !path_exists(path)) return false;
    raise_os_error(err, path);
}

}  // namespace tollmark::blobvault

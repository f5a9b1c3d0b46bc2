#include "coding/contexts/diskops.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include "common/gcpause.h"
#include "common/files.h"
#include "common/filestamp.h"
#include "common/json.h"

namespace tollmark::ctx {

bool path_exists(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP) return false;
    raise_os_error(err, path);
}

void make_dir(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    raise_os_error(err, path);
}

py::object read_json_file(const std::string& path) {
    std::string raw;
    FileStamp stamp;
    int err;
    {
        py::gil_scoped_release nogil;
        err = read_file_stamped(path, raw, stamp);
    }
    if (err) raise_os_error(err, path);
    return decode_json_text(raw);
}

namespace {
// The kernel of create_new_file: 0 (made), EEXIST (something is there) or another errno value.
int create_new_file_at(const std::string& path, std::string_view data) {
    std::string dir = ".";
    auto slash = path.rfind('/');
    if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        char name[32];
        // The same name form as every other temporary of the store (files.h), so listings skip it.
        std::snprintf(name, sizeof name, ".tmp-%016llx", static_cast<unsigned long long>(rng()));
        tmp = (dir == "/" ? std::string("/") : dir + "/") + name;
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EAGAIN;  // never EEXIST: that answer means the target is there
    auto fail = [&](int e) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return e;
    };
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(errno);
    // Into place without replacing: renameat2 where the file system has it, else a hard link.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return fail(err);
    err = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
    if (err == EPERM || err == ENOSYS || err == EOPNOTSUPP) {
        // Neither is offered here: test and rename, the best this file system allows.
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0) return fail(EEXIST);
        if (::rename(tmp.c_str(), path.c_str()) == 0) return 0;
        return fail(errno);
    }
    ::unlink(tmp.c_str());
    return err;
}
}  // namespace

bool create_new_file(const std::string& path, std::string_view data) {
    int err;
    {
        py::gil_scoped_release nogil;
        err = create_new_file_at(path, data);
    }
    if (err == EEXIST) return false;
    if (err) raise_os_error(err, path);
    return true;
}

py::object decode_json_text(const std::string& raw) {
    if (!simdjson::validate_utf8(raw.data(), raw.size())) decode_utf8_strict(raw);  // raises
    GcPause pause;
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
    return size + size / 16;
}

void write_json_file(const std::string& path, py::handle value, bool default_str) {
    atomic_write(path, json_file_text(value, default_str, rewrite_size_hint(path)));
}

}  // namespace tollmark::ctx

#include "files.h"

#include "filestamp.h"
#include "folderlock.h"
#include "nogil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tollmark {

std::string fs_encode(py::handle text) {
    PyObject* b = PyUnicode_EncodeFSDefault(text.ptr());
    if (!b) throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

py::str fs_decode(std::string_view bytes) {
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

std::string fs_path(py::handle p) {
    PyObject* s = PyOS_FSPath(p.ptr());
    if (!s) throw py::error_already_set();
    py::object holder = py::reinterpret_steal<py::object>(s);
    std::string out = PyBytes_Check(s) ? std::string(PyBytes_AS_STRING(s), static_cast<size_t>(PyBytes_GET_SIZE(s)))
                                       : fs_encode(s);
    if (out.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    return out;
}

void raise_os_error(int err, const std::string& path) {
    py::str name = fs_decode(path);
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw py::error_already_set();
}

namespace {
constexpr const char* kTempPrefix = ".tmp-";

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { if (fd >= 0) ::close(fd); }
    int release() { int f = fd; fd = -1; return f; }
};
}  // namespace

int read_whole_file(const std::string& path, std::string& out) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) return errno;
    struct stat st;
    if (::fstat(f.fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    out.clear();
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return 0;
}

namespace {
// Writes `data` to a fresh temporary file in `temp_dir` (empty: the folder of `path`) and closes
// it; its name goes to `tmp`. With `keep_mode`, an existing regular file's permission bits carry
// over. Returns 0, or an errno value with no temporary left behind.
int write_temporary(const std::string& path, std::string_view data, bool keep_mode, std::string& tmp,
                    const std::string& temp_dir = {}) {
    std::string dir = temp_dir.empty() ? "." : temp_dir;
    auto slash = path.rfind('/');
    if (temp_dir.empty() && slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "%s%016llx", kTempPrefix, static_cast<unsigned long long>(rng()));
        tmp = (dir == "/" ? std::string("/") : dir + "/") + name;
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EAGAIN;
    Fd f(fd);
    struct stat old;
    if (keep_mode && ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        ::fchmod(f.fd, old.st_mode & 07777);  // a rewrite keeps the file's permissions
    }
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(f.fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::unlink(tmp.c_str());
            return e;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(f.release()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return e;
    }
    return 0;
}

int drop_temporary(const std::string& tmp, int err) {
    ::unlink(tmp.c_str());
    return err;
}
}  // namespace

int atomic_write_file(const std::string& path, std::string_view data, const std::string& temp_dir) {
    std::string tmp;
    if (int err = write_temporary(path, data, true, tmp, temp_dir)) return err == EAGAIN ? EEXIST : err;
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = drop_temporary(tmp, errno);
        if (err == EXDEV && !temp_dir.empty()) return atomic_write_file(path, data);
        return err;
    }
    return 0;
}

int create_new_file(const std::string& path, std::string_view data) {
    std::string tmp;
    if (int err = write_temporary(path, data, false, tmp)) return err;  // never EEXIST
    // Into place without replacing: renameat2 where the file system has it, else a hard link.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return drop_temporary(tmp, err);
    err = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
    if (err == EPERM || err == ENOSYS || err == EOPNOTSUPP) {
        // Neither is offered here: test and rename, the best this file system allows.
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0) return drop_temporary(tmp, EEXIST);
        if (::rename(tmp.c_str(), path.c_str()) == 0) return 0;
        return drop_temporary(tmp, errno);
    }
    return drop_temporary(tmp, err);
}

int make_folder(const std::string& path) {
    for (int attempt = 0;; ++attempt) {
        if (::mkdir(path.c_str(), 0777) == 0) return 0;
        if (errno != EEXIST) return errno;
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
        if (errno != ENOENT) return EEXIST;  // an entry that cannot be followed (a link loop...)
        // Nothing to follow: a dangling link, or nothing at all since mkdir saw it. Another writer
        // may have made the folder again meanwhile; a folder there now is one like any other.
        if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
        if (errno != ENOENT) return EEXIST;
        if (attempt == kFolderRetries) return 0;  // gone each time: as a removal right after the making
    }
}

namespace {
// One pass of make_dirs. ENOENT where a folder on the way, or the last, is gone again.
int make_dirs_once(const std::string& path) {
    std::string cur;
    size_t i = 0;
    bool made = false;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        cur = path.substr(0, j);
        if (!cur.empty()) {
            made = ::mkdir(cur.c_str(), 0777) == 0;
            if (!made && errno != EEXIST) return errno;
        }
        i = j + 1;
    }
    if (made) return 0;  // this call made the last folder
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : EEXIST;
}
}  // namespace

int make_dirs(const std::string& path) {
    if (path.empty()) return 0;
    for (int attempt = 0;; ++attempt) {
        int err = make_dirs_once(path);
        if (err != ENOENT || attempt == kFolderRetries) return err;
    }
}

namespace {
// remove_tree for the entry `name` of the folder open as `dir_fd`, whose path is `path`.
int remove_entry(int dir_fd, const char* name, const std::string& path, std::string& failed) {
    auto fail = [&](int err, const std::string& where) {
        if (err == ENOENT) return 0;  // another remover was first
        failed = where;
        return err;
    };
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno, path);
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir_fd, name, 0) == 0 ? 0 : fail(errno, path);
    int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(errno, path);
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int err = errno;
        ::close(fd);
        return fail(err, path);
    }
    // The names are taken first: the folder is not changed while it is read.
    std::vector<std::string> names;
    int err = folder_names(d, names);
    for (size_t i = 0; !err && i < names.size(); ++i)
        err = remove_entry(::dirfd(d), names[i].c_str(), path + "/" + names[i], failed);
    ::closedir(d);
    if (err) return failed.empty() ? fail(err, path) : err;
    return ::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 ? 0 : fail(errno, path);
}
}  // namespace

int folder_names(DIR* d, std::vector<std::string>& out) {
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (!e) return errno;
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    }
}

int remove_tree(const std::string& path, std::string& failed) {
    failed.clear();
    return remove_entry(AT_FDCWD, path.c_str(), path, failed);
}

std::string read_file(const std::string& path) {
    std::string out;
    int err;
    {
        NoGil nogil;
        err = read_whole_file(path, out);
    }
    if (err) raise_os_error(err, path);
    return out;
}

std::string read_regular_file(const std::string& path) {
    std::string out;
    FileStamp stamp;
    int err;
    {
        NoGil nogil;
        err = read_file_stamped(path, out, stamp);
    }
    if (err) raise_os_error(err, path);
    return out;
}

bool create_file_once(const std::string& path, std::string_view data) {
    int err;
    {
        NoGil nogil;
        err = create_new_file(path, data);
    }
    if (err == EEXIST) return false;
    if (err) raise_os_error(err, path);
    return true;
}

void atomic_write(const std::string& path, std::string_view data, const std::string& temp_dir) {
    int err;
    {
        NoGil nogil;
        err = atomic_write_file(path, data, temp_dir);
    }
    if (err) raise_os_error(err, path);
}

py::str decode_utf8_strict(std::string_view bytes) {
    PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

}  // namespace tollmark

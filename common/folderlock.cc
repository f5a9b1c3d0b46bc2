#include "folderlock.h"

#include <Python.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tollmark {

namespace {

struct Held {
    dev_t dev;
    ino_t ino;
    int fd;       // -1 once let go (the slot may be reused)
    int depth;
};

thread_local std::vector<Held> t_held;

// flock(LOCK_EX) with the GIL released while waiting (when this thread holds it).
int lock_exclusive(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    PyThreadState* saved = (Py_IsInitialized() && PyGILState_Check()) ? PyEval_SaveThread() : nullptr;
    int rc = 0;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        rc = errno;
        break;
    }
    if (saved) PyEval_RestoreThread(saved);
    return rc;
}

// True when `path` still names the folder open as `st` (it may have been removed, or removed and
// made again, while this thread waited for the lock).
bool still_at_path(const std::string& path, const struct stat& st) {
    struct stat now;
    return ::stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// How often a lock is taken again when the folder was replaced while this thread waited for it.
constexpr int kReplacedRetries = 8;

}  // namespace

FolderLock::FolderLock(const std::string& folder) {
    for (int attempt = 0;; ++attempt) {
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            return;
        }
        for (size_t i = 0; i < t_held.size(); ++i) {
            Held& h = t_held[i];
            if (h.fd >= 0 && h.dev == st.st_dev && h.ino == st.st_ino) {
                ::close(fd);
                ++h.depth;
                slot_ = static_cast<int>(i);
                return;
            }
        }
        if (lock_exclusive(fd) != 0) {
            // No advisory locks on this file system (or the lock failed otherwise): proceed unlocked.
            ::close(fd);
            return;
        }
        // A lock on a folder that has since been replaced would not exclude the writers of the new
        // one: lock whatever stands at the path now.
        if (!still_at_path(folder, st) && attempt < kReplacedRetries) {
            ::close(fd);
            continue;
        }
        for (size_t i = 0; i < t_held.size(); ++i) {
            if (t_held[i].fd < 0) {
                t_held[i] = Held{st.st_dev, st.st_ino, fd, 1};
                slot_ = static_cast<int>(i);
                return;
            }
        }
        t_held.push_back(Held{st.st_dev, st.st_ino, fd, 1});
        slot_ = static_cast<int>(t_held.size() - 1);
        return;
    }
}

FolderLock::~FolderLock() {
    if (slot_ < 0) return;
    Held& h = t_held[static_cast<size_t>(slot_)];
    if (--h.depth > 0) return;
    ::close(h.fd);   // closing the only descriptor of this open file description lets the lock go
    h.fd = -1;
    while (!t_held.empty() && t_held.back().fd < 0) t_held.pop_back();
}

}  // namespace tollmark

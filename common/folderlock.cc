#include "folderlock.h"

#include <pybind11/pybind11.h>

#include "nogil.h"
#include "processwide.h"

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tollmark {
namespace py = pybind11;

namespace {

struct Held {
    dev_t dev;
    ino_t ino;
    int fd;
    int depth;  // 0 while the lock is still waited for
    pthread_t owner;
    uint64_t id;
};

// The process's held (and waited-for) folders. Every descriptor a hold opens is in `entries` from
// its open to its close, both made under `mu`, so a fork never copies one the table does not know.
// Nothing blocks while `mu` is held. Its layout is shared by every module of one build; the name
// under which it is published carries a version for that reason.
struct LockTable {
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    std::vector<Held> entries;
    uint64_t next_id = 1;
};

constexpr const char* kTableName = "tollmark_mcp.folder_locks.v1";

LockTable* g_table = nullptr;  // the table this module uses
LockTable* g_made = nullptr;   // the table this module made (its fork handlers serve it)

void before_fork() { pthread_mutex_lock(&g_made->mu); }
void after_fork_parent() { pthread_mutex_unlock(&g_made->mu); }
// Only the forking thread lives on in the child: the child's copies of the descriptors go (the
// parent's open file descriptions, and so its locks, stay), and with them every hold.
void after_fork_child() {
    for (const Held& h : g_made->entries) ::close(h.fd);
    g_made->entries.clear();
    pthread_mutex_unlock(&g_made->mu);
}

LockTable* make_table() {
    g_made = new LockTable();  // lives as long as the process
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    return g_made;
}

LockTable& table() {
    // Without attach_folder_locks() (C++ code running without the host) this module's own table.
    if (!g_table) g_table = make_table();
    return *g_table;
}

class TableGuard {
public:
    explicit TableGuard(LockTable& t) : t_(t) { pthread_mutex_lock(&t_.mu); }
    ~TableGuard() { pthread_mutex_unlock(&t_.mu); }
    TableGuard(const TableGuard&) = delete;
    TableGuard& operator=(const TableGuard&) = delete;

private:
    LockTable& t_;
};

// Closes the descriptor of entry `id` and takes the entry out, the caller holding `t.mu`; nothing
// when it is gone already (a fork emptied the table).
void drop_locked(LockTable& t, uint64_t id) {
    for (size_t i = 0; i < t.entries.size(); ++i) {
        if (t.entries[i].id != id) continue;
        ::close(t.entries[i].fd);  // the only descriptor of its open file description: the lock goes
        t.entries[i] = t.entries.back();
        t.entries.pop_back();
        return;
    }
}

void drop_entry(LockTable& t, uint64_t id) {
    TableGuard guard(t);
    drop_locked(t, id);
}

constexpr int kInterrupted = -1;

// flock(LOCK_EX) with the GIL released while waiting (when this thread holds it). Answers 0, an
// errno value, or kInterrupted when a signal handler raised (the host error is set, GIL held).
int lock_exclusive(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    bool gil = Py_IsInitialized() && PyGILState_Check();
    // A signal already caught but not yet handled would otherwise wait with this thread.
    if (gil && PyErr_CheckSignals() != 0) return kInterrupted;
    PyThreadState* saved = gil ? PyEval_SaveThread() : nullptr;
    int rc = 0;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            rc = errno;
            break;
        }
        if (!saved) continue;
        // Run the handlers (only the main thread runs any); one that raises ends the wait.
        take_gil_back(saved);
        if (PyErr_CheckSignals() != 0) return kInterrupted;
        saved = PyEval_SaveThread();
    }
    if (saved) take_gil_back(saved);
    return rc;
}

// True when `path` still names the folder open as `st` (it may have been removed, or removed and
// made again, while this thread waited for the lock).
bool still_at_path(const std::string& path, const struct stat& st) {
    struct stat now;
    return ::stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

}  // namespace

void attach_folder_locks() {
    if (g_table) return;
    g_table = static_cast<LockTable*>(process_wide(kTableName, [] { return static_cast<void*>(make_table()); }));
}

FolderLock::FolderLock(const std::string& folder) {
    LockTable& t = table();
    const pthread_t self = pthread_self();
    for (int attempt = 0;; ++attempt) {
        struct stat st;
        uint64_t id;
        int fd;
        {
            TableGuard guard(t);
            fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                missing_ = errno == ENOENT || errno == ENOTDIR;
                return;
            }
            if (::fstat(fd, &st) != 0) {
                ::close(fd);
                return;
            }
            for (Held& h : t.entries) {
                if (h.depth > 0 && pthread_equal(h.owner, self) && h.dev == st.st_dev && h.ino == st.st_ino) {
                    ::close(fd);
                    ++h.depth;
                    id_ = h.id;
                    return;
                }
            }
            id = t.next_id++;
            t.entries.push_back(Held{st.st_dev, st.st_ino, fd, 0, self, id});
        }
        int rc = lock_exclusive(fd);
        if (rc == kInterrupted) {
            drop_entry(t, id);
            throw py::error_already_set();
        }
        if (rc != 0) {
            // No advisory locks on this file system (or the lock failed otherwise): proceed unlocked.
            drop_entry(t, id);
            return;
        }
        // A lock on a folder that has since been replaced would not exclude the writers of the new
        // one: lock whatever stands at the path now.
        if (!still_at_path(folder, st) && attempt < kFolderRetries) {
            drop_entry(t, id);
            continue;
        }
        TableGuard guard(t);
        for (Held& h : t.entries) {
            if (h.id == id) h.depth = 1;
        }
        id_ = id;
        return;
    }
}

FolderLock::~FolderLock() {
    if (id_ == 0) return;
    LockTable& t = table();
    TableGuard guard(t);
    for (Held& h : t.entries) {
        if (h.id != id_) continue;
        if (--h.depth == 0) drop_locked(t, id_);
        return;
    }
}

}  // namespace tollmark

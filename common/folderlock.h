// An advisory lock on a folder that other processes see: flock(LOCK_EX) on the folder itself, so
// no lock file appears among stored data.
//
// Re-entrant per thread: a thread that already holds the lock on a folder (the same device and
// inode, whatever path names it) takes it again without waiting, and the lock is let go when the
// outermost holder ends. Threads of one process exclude each other as processes do: each outermost
// holder opens the folder afresh, and flock locks belong to an open file description.
//
// A folder removed (or removed and made again) while a thread waited for its lock is not kept
// locked: the lock is taken again on whatever folder stands at the path then.
//
// Waiting happens with the GIL released when the calling thread holds it. Take the lock after any
// in-process lock of the same sequence (one order everywhere), and never across a network request.
//
// Where the folder cannot be opened, or its file system offers no advisory locks (ENOLCK,
// EOPNOTSUPP, EINVAL, ENOSYS), the hold is a no-op: the caller proceeds unlocked, as writers did
// before such locks existed. `held()` says which case applies.
#pragma once

#include <string>
#include <sys/types.h>

namespace tollmark {

class FolderLock {
public:
    explicit FolderLock(const std::string& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    bool held() const { return slot_ >= 0; }

private:
    int slot_ = -1;   // index into this thread's table of held folders, or -1
};

}  // namespace tollmark

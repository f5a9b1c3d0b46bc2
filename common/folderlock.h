// An advisory lock on a folder that other processes see: flock(LOCK_EX) on the folder itself, so
// no lock file appears among stored data.
//
// Re-entrant per thread, across every module of the process: a thread that already holds the lock
// on a folder (the same device and inode, whatever path names it) takes it again without waiting,
// through this module or any other of the package, and the lock is let go when the outermost
// holder ends. The table of held folders is one per process, shared by all modules (each module
// links its own copy of this code; attach_folder_locks() points them at one table). Threads of one
// process exclude each other as processes do: each outermost holder opens the folder afresh, and
// flock locks belong to an open file description.
//
// A child made by fork() holds none of its parent's folder locks: a fork handler closes the
// child's copies of every descriptor in the table (held or still waited for) and empties the
// table, which leaves the parent's locks in place. A hold that the forking thread had open ends as
// a no-op in the child.
//
// A folder removed (or removed and made again) while a thread waited for its lock is not kept
// locked: the lock is taken again on whatever folder stands at the path then; when nothing stands
// there any more, missing() says so (a caller that needs the folder makes it and takes a new hold).
//
// Waiting happens with the GIL released when the calling thread holds it. A signal that arrives
// during the wait runs its host handler (on the main thread); when the handler raises
// (KeyboardInterrupt for Ctrl-C), the constructor throws py::error_already_set with that error set,
// holding nothing. Take the lock after any in-process lock of the same sequence (one order
// everywhere), and never across a network request.
//
// While the hold lives the thread is inside a hold of ours (common/holds.h): lines and log records
// made meanwhile wait until the operation settles.
//
// Where the folder cannot be opened, or its file system offers no advisory locks (ENOLCK,
// EOPNOTSUPP, EINVAL, ENOSYS), the hold is a no-op: the caller proceeds unlocked, as writers did
// before such locks existed. `held()` says which case applies.
#pragma once

#include <cstdint>
#include <string>

#include "common/holds.h"

namespace tollmark {

class FolderLock {
public:
    explicit FolderLock(const std::string& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    bool held() const { return id_ != 0; }
    // Nothing (or no folder) stands at the path: the hold is a no-op.
    bool missing() const { return missing_; }

private:
    InsideHold mark_;  // no code of the caller's runs while the hold lives (common/holds.h)
    uint64_t id_ = 0;  // the entry of the process table this hold stands for, or 0
    bool missing_ = false;
};

// How often a holder that found its folder taken away (removed, or replaced while it waited)
// tries again: the folder made anew, or the lock taken on the folder at the path now. Each try
// needs another removal in between, so the bound is never reached in practice.
constexpr int kFolderRetries = 64;

// Points this module's copy of the lock code at the process-wide table, making the table when this
// is the first module to ask. Called once per module load, with the GIL held.
void attach_folder_locks();

}  // namespace tollmark

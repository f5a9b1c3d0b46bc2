// The file a store object last read or wrote, to tell whether another writer has replaced it
// since.
//
// Every writer of the store's files replaces them whole (a temporary file renamed into place), so
// a file another writer wrote is a different inode. The mark keeps the file it remembers open:
// its inode cannot be reused by a newer file while it is remembered, so a different device or
// inode, size or time at the path always means another writer's file. Plain C++: no Python.
//
// Thread safety: none of its own; the store uses it under its lock (_lock).
#pragma once

#include <string>

#include "common/filestamp.h"

namespace tollmark::ctx {

class FileMark {
public:
    FileMark() = default;
    ~FileMark();
    FileMark(const FileMark&) = delete;
    FileMark& operator=(const FileMark&) = delete;

    // Remembers the file now at `path`, provided it is the one whose identity is `expected` (the
    // identity of what was read); otherwise, or when nothing can be opened there, remembers none.
    void remember(const std::string& path, const FileStamp& expected);
    // Remembers the file now at `path` after this object wrote `size` bytes to it under its locks;
    // none when the file there has another size (a writer that took no lock replaced it).
    void remember_written(const std::string& path, int64_t size);
    void forget();

    // True when a file is at `path` and it is not the one remembered (or none is remembered):
    // someone else wrote it since. False when nothing is there.
    bool replaced(const std::string& path) const;

private:
    void keep(int fd, const FileStamp& stamp);

    int fd_ = -1;       // the remembered file, held open; -1 when none
    FileStamp stamp_;   // its identity when remembered
};

}  // namespace tollmark::ctx

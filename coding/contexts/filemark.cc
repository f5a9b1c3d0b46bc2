/*
 * Keeps an open descriptor and the stamp of the file a store object last read or wrote. replaced()
 * compares a fresh stat of the path with that stamp. remember and remember_written keep the opened
 * file only when it matches what was expected. keep and the destructor both go through forget, so
 * at most one descriptor is ever held.
 */
#include "coding/contexts/filemark.h"

#include <fcntl.h>
#include <unistd.h>

namespace tollmark::ctx {

namespace {

// The file at `path` opened for its identity (never read, never waited on), or -1.
int open_for_mark(const std::string& path, FileStamp& stamp) {
    // O_NONBLOCK keeps a FIFO at the path from blocking the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    if (stat_fd(fd, stamp) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

FileMark::~FileMark() { forget(); }

void FileMark::forget() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    stamp_ = FileStamp();
}

void FileMark::keep(int fd, const FileStamp& stamp) {
    forget();
    fd_ = fd;
    stamp_ = stamp;
}

void FileMark::remember(const std::string& path, const FileStamp& expected) {
    FileStamp stamp;
    int fd = open_for_mark(path, stamp);
    // The match is on the opened file's stamp, so a file swapped in after the read is not
    // remembered.
    if (fd >= 0 && stamp == expected) return keep(fd, stamp);
    if (fd >= 0) ::close(fd);
    forget();
}

void FileMark::remember_written(const std::string& path, int64_t size) {
    FileStamp stamp;
    int fd = open_for_mark(path, stamp);
    if (fd >= 0 && stamp.size == size) return keep(fd, stamp);
    if (fd >= 0) ::close(fd);
    forget();
}

bool FileMark::replaced(const std::string& path) const {
    FileStamp now;
    // A path where nothing can be stat'ed counts as not replaced, whether or not a mark is held.
    if (stat_file(path, now) != 0) return false;
    return fd_ < 0 || now != stamp_;
}

}  // namespace tollmark::ctx

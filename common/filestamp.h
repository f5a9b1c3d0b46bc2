// File identity for read caches.
//
// A cache that keeps what it parsed from a file trusts the entry while the file's identity
// (device, inode, size, modification and change times in nanoseconds) is unchanged. File times
// advance in coarse ticks, so two rewrites of the same size within one tick can leave the identity
// unchanged: an entry is only proven by its identity once the file's times lie more than a tick
// before the moment the identity was taken ("settled"). Until then the caller must compare the
// bytes it cached with the file's bytes.
//
// Plain C++: no Python, no GIL needed.
#pragma once

#include <cstdint>
#include <string>

namespace tollmark {

struct FileStamp {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = -1;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;

    bool operator==(const FileStamp&) const = default;
};

// Longest step of the file-system clock we allow for (coarse kernel clocks tick every 1-10 ms).
inline constexpr int64_t kFileClockTickNs = 20'000'000;

// stat(path), following links. Returns 0, or an errno value (ENOENT when nothing is there).
int stat_file(const std::string& path, FileStamp& out);
// fstat(fd). Returns 0 or an errno value.
int stat_fd(int fd, FileStamp& out);

// The wall clock that stamps file times, in nanoseconds. Take it before the stat whose identity
// is cached, and pass it to stamp_settled as `taken_at_ns`.
int64_t file_clock_now_ns();

// True when the identity `s`, taken at `taken_at_ns`, proves the content: both file times lie
// more than one tick before that moment.
bool stamp_settled(const FileStamp& s, int64_t taken_at_ns);

// Reads a regular file whole with the identity of exactly what was read: stats, reads and stats
// again through one descriptor, retrying when the file changed in between. Returns 0 or an errno
// value (EISDIR/EINVAL for something that is not a regular file).
int read_file_stamped(const std::string& path, std::string& out, FileStamp& stamp);

}  // namespace tollmark

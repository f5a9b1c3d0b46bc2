/*
 * Implements the file-identity helpers declared alongside: fill turns a stat result into a
 * FileStamp with nanosecond times, shared by stat_file, stat_fd and read_file_stamped.
 * read_file_stamped opens once, stats, reads with pread from offset 0 until EOF, then stats again
 * through the same descriptor, repeating the pass until both stamps match.
 */
#include "common/filestamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace tollmark {

namespace {

void fill(const struct stat& st, FileStamp& out) {
    out.dev = static_cast<uint64_t>(st.st_dev);
    out.ino = static_cast<uint64_t>(st.st_ino);
    out.size = static_cast<int64_t>(st.st_size);
    out.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    out.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

int stat_file(const std::string& path, FileStamp& out) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno;
    fill(st, out);
    return 0;
}

int stat_fd(int fd, FileStamp& out) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    fill(st, out);
    return 0;
}

int64_t file_clock_now_ns() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool stamp_settled(const FileStamp& s, int64_t taken_at_ns) {
    // Both times must lie strictly more than one tick (20 ms) before taken_at_ns: taken at
    // 1'000'000'000, an mtime of 979'000'000 settles, 980'000'000 does not.
    return s.mtime_ns < taken_at_ns - kFileClockTickNs && s.ctime_ns < taken_at_ns - kFileClockTickNs;
}

int read_file_stamped(const std::string& path, std::string& out, FileStamp& stamp) {
    // O_NONBLOCK keeps opening a FIFO from waiting for a writer; the fstat check below then
    // refuses it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return errno;
    for (int attempt = 0;; ++attempt) {
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return errno;
        if (S_ISDIR(st.st_mode)) return EISDIR;
        if (!S_ISREG(st.st_mode)) return EINVAL;
        FileStamp before;
        fill(st, before);
        // Read straight into the result; one spare byte tells a file that grew from EOF.
        size_t cap = static_cast<size_t>(st.st_size) + 1;
        out.resize(cap);
        size_t pos = 0;
        for (;;) {
            // Buffer full means the file grew past its stat size: a 10-byte file starts with cap
            // 11, and filling all 11 doubles it to 22.
            if (pos == cap) {
                cap *= 2;
                out.resize(cap);
            }
            ssize_t n = ::pread(fd.get(), out.data() + pos, cap - pos, static_cast<off_t>(pos));
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (n == 0) break;
            pos += static_cast<size_t>(n);
        }
        out.resize(pos);
        FileStamp after;
        int err = stat_fd(fd.get(), after);
        if (err) return err;
        // After four passes (attempts 0 to 3) the last stamp is taken even if the file kept
        // changing.
        if (after == before || attempt >= 3) {
            stamp = after;
            return 0;
        }
    }
}

}  // namespace tollmark

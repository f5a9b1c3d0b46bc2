#include "coding/contexts/freshness.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include "common/records.h"
#include "common/files.h"
#include "common/hashing.h"
#include "common/nogil.h"

namespace tollmark::ctx {

namespace {

// Reads a regular file whole. The open does not block (a FIFO swapped in after the stat would
// otherwise wait for a writer) and the opened file is checked again.
SourceState read_regular(const std::string& path, std::string& out) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        int err = errno;
        bool absent = err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP;
        return absent ? SourceState::kMissing : SourceState::kUnreadable;
    }
    if (!S_ISREG(st.st_mode)) return SourceState::kUnreadable;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return SourceState::kUnreadable;
    SourceState state = SourceState::kRead;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        state = SourceState::kUnreadable;
    } else {
        out.clear();
        if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
        char buf[1 << 16];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) { state = SourceState::kUnreadable; break; }
            if (n == 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return state;
}

}  // namespace

SourceProbe probe_source(py::handle path) {
    SourceProbe probe;
    std::string fs;
    try {
        fs = fs_path(path);
    } catch (const py::value_error&) {
        return probe;  // a path holding NUL names nothing
    } catch (py::error_already_set& e) {
        // Characters the file system encoding cannot take: the path names nothing either.
        if (!e.matches(PyExc_ValueError)) swallow_ordinary(e);
        probe.state = e.matches(PyExc_ValueError) ? SourceState::kMissing : SourceState::kUnreadable;
        return probe;
    }
    std::string raw;
    {
        NoGil nogil;
        probe.state = read_regular(fs, raw);
        // Valid UTF-8 without carriage returns is its own normalised text: hash it as it is.
        if (probe.state == SourceState::kRead && raw.find('\r') == std::string::npos &&
            simdjson::validate_utf8(raw.data(), raw.size())) {
            probe.hash = sha256_hex(raw);
        }
    }
    if (probe.state != SourceState::kRead || !probe.hash.empty()) return probe;
    try {
        probe.hash = file_text_hash(raw);
    } catch (py::error_already_set& e) {
        swallow_ordinary(e);
        probe.state = SourceState::kUnreadable;
    }
    return probe;
}

bool hash_matches(const SourceProbe& probe, py::handle stored) {
    if (PyUnicode_CheckExact(stored.ptr())) return utf8_of(stored) == probe.hash;
    return equal(py::str(probe.hash), stored);
}

}  // namespace tollmark::ctx

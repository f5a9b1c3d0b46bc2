// Reading a cached source file for its file text hash.
//
// Only regular files are read (after following links): a folder, FIFO, socket or device at the
// path is a read error, so an agent-supplied path can neither hang the call nor exhaust memory.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tollmark::ctx {
namespace py = pybind11;

enum class SourceState {
    kMissing,     // nothing exists at the path (or the path cannot name a file: NUL, bad encoding)
    kUnreadable,  // something exists but is not a readable regular file
    kRead,        // read and hashed
};

struct SourceProbe {
    SourceState state = SourceState::kMissing;
    std::string hash;  // with kRead: the file text hash (64 lower-case hex digits)
};

// Probes the file at `path` (host text, relative paths against the working folder). Raises only
// for an interruption; ordinary failures are reported in the state.
SourceProbe probe_source(py::handle path);

// The probe's answer to `stored == current hash` as the host compares them (any kind of stored).
bool hash_matches(const SourceProbe& probe, py::handle stored);

}  // namespace tollmark::ctx

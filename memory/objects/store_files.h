// Whole-file reads of a store's own files: object files, ref files and HEAD.
//
// Only regular files are read. The open never blocks, so a FIFO, a device or a socket in place of
// a stored file (a link to /dev/zero included) fails at once with the host's OSError (EINVAL)
// instead of hanging or reading without end. Call with the GIL held; it is released around the
// disk work.
#pragma once

#include <string>

namespace tollmark::blobvault {

// True when something (file or folder) exists at `path`, following links.
bool path_exists(const std::string& path);

// The whole file at `path` into `out`; false when nothing is there. Stores on one root create
// their files by renaming a finished file into place, so a file that does not exist yet when it is
// opened, or vanishes before, counts as not there rather than as a failure. Raises the host's
// OSError for anything else (a folder, a special file, denied access).
bool read_stored_file_if_present(const std::string& path, std::string& out);

}  // namespace tollmark::blobvault

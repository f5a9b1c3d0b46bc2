// Virtual paths of the folder view: "category/sub-folder/file name", read the same way by the
// listing and the file operations. Every function takes and returns the host's text objects and
// needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::folders {
namespace py = pybind11;

// text.strip("/"): every "/" at either end removed, nothing else trimmed. `text` must be a str.
py::str strip_slashes(py::handle text);

// The segments of a virtual path: slashes at both ends dropped, then split at every "/". Empty
// segments count, so an empty path is one empty segment.
py::list split_path(py::handle virtual_path);

// The first segment lower-cased as the host's str.lower() does it.
py::str category_of(const py::list& segments);

// The entry id named by a file name: the text after its last "_" (all of it when there is none),
// cut before the first "." (2024-05-01T10-20-30_a1b2c3d4.json -> a1b2c3d4, notes.md -> notes).
py::str id_token(py::handle file_name);

// Whether a segment may be handed to the store as a folder or file name: not empty, not "." or
// "..", and free of backslashes and NUL characters ("/" cannot occur inside a segment).
bool usable_name_segment(py::handle segment);

}  // namespace tollmark::folders

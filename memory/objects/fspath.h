// Conversions between host text and file-system bytes for the store's paths.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tollmark::blobvault {
namespace py = pybind11;

// os.fsencode(text) without the NUL check (the callers decide what a NUL means).
std::string fs_encode(py::handle text);
// os.fsdecode(bytes).
py::str fs_decode(const std::string& bytes);

}  // namespace tollmark::blobvault

// Lexical rules that keep every file of a store inside its root. Pure functions on file-system
// bytes: no Python, no disk. The store calls them before it touches any file or folder.
#pragma once

#include <string>
#include <string_view>

namespace tollmark::blobvault {

// True when `path`, normalised lexically (posixpath.normpath), is the folder `base` or lies
// beneath it. `base` must itself be absolute and normalised.
bool lexically_within(std::string_view base, std::string_view path);

// Grammar of a branch name, tag name or agent id, each appended to its namespace folder
// (refs/heads/, refs/tags/, refs/agents/). Walking the name's "/"-separated components from the
// left, with empty and "." components skipped:
//   - a NUL anywhere is refused (no file name can hold one);
//   - a ".." that climbs above the namespace folder is refused, even when later components come
//     back into it ("../heads/x"): the name would otherwise alias another ref or leave the folder;
//   - everything else is legal: nested names ("feature/x"), a leading or doubled "/", and names
//     that end at the namespace folder itself ("", ".", "a/..", which the store then meets as a
//     folder).
bool ref_name_is_valid(std::string_view name);


}  // namespace tollmark::blobvault

// The folder view's fixed vocabulary and node records: the FolderType and AccessLevel
// enumerations, the FolderPermissions record and its FOLDER_PERMISSIONS table, the FileNode record
// and the node factory that every listing goes through. Everything here needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::folders {
namespace py = pybind11;

// Defines FolderType, AccessLevel, FolderPermissions, FOLDER_PERMISSIONS and FileNode on `m` and
// remembers the module, whose globals check_permission reads when it runs.
void define_vocabulary(py::module_& m);

// The node factory: checks each argument's kind in parameter order (name text, path text, size an
// integer or any number cut toward zero, date text or None, content_type text, id text or None;
// is_dir by its truth value) and answers the node's dictionary form. The path loses every "/" at
// either end; an empty or None date becomes the current local time.
py::dict create_node(py::handle name, py::handle is_dir, py::handle path, py::handle size, py::handle date,
                     py::handle content_type, py::handle id);

// A folder node: size 0, content type "file", id None, modified now.
py::dict folder_node(py::handle name, py::handle path);

// Whether `actor` ("user" or "agent") may `action` ("read", "write" or "delete") in the folder
// of `folder_type`, as FOLDER_PERMISSIONS says. Any value that is not a FolderType member, and any
// other actor or action, answers False; nothing here raises for an unknown value.
py::object check_permission(py::handle folder_type, const py::str& actor, const py::str& action);

}  // namespace tollmark::folders

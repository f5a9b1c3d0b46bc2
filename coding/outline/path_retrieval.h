// Path retrieval over the record forms, and language detection by file extension.
//
// The walks are loops: trees of any depth are searched without native recursion, in the same
// visiting order as a depth-first pre-order walk; a record that contains itself on the walked
// path raises RecursionError. Argument kinds are exact (dict, str, list); a bad kind one level
// down fails as the parameter it would be passed as (`node`, `current_node`, `target_id`).
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::outline {
namespace py = pybind11;

// The list stored under `key` in a nested {"key", "value", "left", "right"} record (the list
// itself), or a new empty list when `node` is None/empty or the key is absent. A found "value"
// that is neither a list nor None raises "Expected list, got <kind>"; a missing field raises
// KeyError for it.
py::object search_bst_dict(py::handle node, py::handle key);

// The list of {"type", "content", "line"} summaries from `current_node` down to the node whose
// "id" equals target_id, preceded by the elements of current_path (None counts as empty; the
// given list is not changed); None when no node below current_node has that id.
py::object find_path_to_node(py::handle current_node, py::handle target_id, py::handle current_path);

// One path per id found under `query` in index_data (ids that no node carries are left out).
py::list retrieve_path(py::handle tree_data, py::handle index_data, py::handle query);

// "python", "javascript", "typescript", "html" by lower-cased extension, else "other".
py::str detect_language(py::handle file_path);

}  // namespace tollmark::outline

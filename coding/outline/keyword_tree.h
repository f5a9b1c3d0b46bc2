// The keyword tree: an unbalanced binary search tree from key text to a list of flow node ids.
//
// Never rebalanced: the first key inserted is the root and the shape follows from insertion order
// alone (the flat form's key order depends on it). Keys order by code point (text_order.h). Walks
// are loops, so a chain as deep as the number of keys costs no native stack; a node reachable from
// itself raises RecursionError. Nodes may be exact BSTNodes or any object with the attributes
// key/value/left/right (read and written through the host's attribute protocol). Not thread-safe.
#pragma once

#include <pybind11/pybind11.h>

#include "pending_ids.h"

namespace tollmark::outline {
namespace py = pybind11;

struct BSTNode {
    py::object key;    // text
    py::object value;  // the index stores a list of node-id texts; null while `pending` holds them
    py::object left;   // BSTNode or None
    py::object right;  // BSTNode or None
    PendingIds pending;  // a key's ids until anybody may see them (pending_ids.h)

    BSTNode(py::object k, py::object v, py::object l, py::object r)
        : key(std::move(k)), value(std::move(v)), left(std::move(l)), right(std::move(r)) {}
    BSTNode(BSTNode&&) = default;
    BSTNode(const BSTNode&) = default;
    // The value as callers see it (the `value` attribute, searches, the flat form): ids still
    // held in `pending` first become a new list, which stays the node's value from then on.
    const py::object& visible_value();
    // Replaces the value; ids held in `pending` are dropped with the old value.
    void set_value(py::object v);
    // Releases the subtrees with a loop: a chain of any depth is freed without native recursion
    // (the host's own nested deallocation would overflow the stack). Needs the GIL.
    ~BSTNode();
};

struct BSTIndex {
    py::object root;  // BSTNode or None
};

extern PyTypeObject* bst_node_type;
extern PyTypeObject* bst_index_type;

// BSTNode(key, value): key must be an exact str.
BSTNode make_bst_node(py::handle key, py::handle value);

// insert(key, node_id): both exact str; a new key gets a new node holding [node_id]; an existing
// key gets node_id appended unless its list already holds an equal text.
void index_insert(py::handle index, py::handle key, py::handle node_id);
// _insert_recursive(node, key, node_id): the same walk below `node` (any object with the node
// attributes; key and node_id checked as exact str).
void insert_below(py::handle node, py::handle key, py::handle node_id);

// search(key): the stored list itself (not a copy), or a new empty list when the key is absent.
// A found value that is neither a list nor None raises "Expected list, got <kind>".
py::object index_search(py::handle index, py::handle key);
// _search_recursive(node, key): the same walk below `node` (None answers a new empty list).
py::object search_below(py::handle node, py::handle key);

// to_dict(): a new dict from key to the stored list, keys in pre-order (node, left, right).
py::dict index_to_dict(py::handle index);
// _flatten(node, flat_index): adds the subtree of `node` (None adds nothing) to flat_index (an
// exact dict) in pre-order.
void flatten_into(py::handle node, py::handle flat_index);

}  // namespace tollmark::outline

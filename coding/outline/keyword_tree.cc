/*
 * Carries out the keyword tree's insert, search and pre-order flatten walks, the node's lazily
 * built value, and its loop-based teardown. The get, get_value and set helpers touch fields
 * directly when a node is exactly a BSTNode and use attribute access otherwise, so every walk
 * treats both kinds alike. A new key's leaf keeps its first id in pending rather than in a list;
 * equal-key inserts add to pending while it is active. The list is only made when visible_value
 * runs, through a search, the flat form or the value attribute. ChainGuard and PathGuard stop
 * walks that revisit a node.
 */
#include "keyword_tree.h"

#include <vector>

#include "common/args.h"
#include "self_ref.h"
#include "text_order.h"
#include "walk_guard.h"

namespace tollmark::outline {

PyTypeObject* bst_node_type = nullptr;
PyTypeObject* bst_index_type = nullptr;

namespace {
// Null for subclass instances too, so their overridden attributes are always honoured.
BSTNode* exact_node(py::handle o) {
    return bst_node_type && Py_TYPE(o.ptr()) == bst_node_type ? o.cast<BSTNode*>() : nullptr;
}

// A member pointer and an attribute name together let one helper serve key, left and right.
py::object get(py::handle node, py::object BSTNode::*member, const char* name) {
    if (BSTNode* n = exact_node(node)) return n->*member;
    return py::getattr(node, name);
}

py::object get_value(py::handle node) {
    if (BSTNode* n = exact_node(node)) return n->visible_value();
    return py::getattr(node, "value");
}

void set(py::handle node, py::object BSTNode::*member, const char* name, py::object v) {
    if (BSTNode* n = exact_node(node)) {
        n->*member = std::move(v);
    } else {
        py::setattr(node, name, v);
    }
}

// A reference into the native struct, so index_insert can assign the first leaf in place.
py::object& root_of(py::handle index, const char* method) {
    return native_self<BSTIndex>(index, bst_index_type, method).root;
}

// The leaf's value stays null and its one id waits in pending; inserting "foo" with "a1" twice
// still yields ["a1"] when first read.
py::object new_leaf(py::handle key, py::handle node_id) {
    BSTNode leaf{py::reinterpret_borrow<py::object>(key), py::object(), py::none(), py::none()};
    leaf.pending.start(node_id);
    return py::cast(std::move(leaf));
}

// Containment uses equality, so an equal text already present is skipped; exact lists are appended
// to directly, anything else through its own append method.
void append_unique(py::handle value, py::handle node_id) {
    int has = PySequence_Contains(value.ptr(), node_id.ptr());
    if (has < 0) throw py::error_already_set();
    if (has) return;
    if (PyList_CheckExact(value.ptr())) {
        if (PyList_Append(value.ptr(), node_id.ptr()) < 0) throw py::error_already_set();
    } else {
        value.attr("append")(node_id);
    }
}
}  // namespace

const py::object& BSTNode::visible_value() {
    while (pending.active()) {
        // Making the list can run the caller's finalizers, which may read this very node's value
        // (its ids become a list there), replace it or add to its ids: the list made here is then
        // dropped, or made again for the ids held now.
        size_t n = pending.size();
        py::list ids(static_cast<py::ssize_t>(n));
        if (pending.size() != n) continue;
        pending.move_into(ids);
        value = std::move(ids);
    }
    return value;
}

void BSTNode::set_value(py::object v) {
    pending.clear();
    value = std::move(v);
}

// Both children move into a local worklist; a child whose last reference is its worklist entry
// hands over its own children first, so its destructor then returns at the early check.
BSTNode::~BSTNode() {
    if (!left && !right) return;
    std::vector<py::object> pending;
    pending.push_back(std::move(left));
    pending.push_back(std::move(right));
    while (!pending.empty()) {
        py::object o = std::move(pending.back());
        pending.pop_back();
        // The last owner of a node takes over its subtrees, so dropping it frees only itself.
        if (o && Py_REFCNT(o.ptr()) == 1) {
            if (BSTNode* n = exact_node(o)) {
                pending.push_back(std::move(n->left));
                pending.push_back(std::move(n->right));
            }
        }
    }
}

// The value is stored as given, unchecked.
BSTNode make_bst_node(py::handle key, py::handle value) {
    py::str k = arg_str(key, "key");
    return BSTNode{k, py::reinterpret_borrow<py::object>(value), py::none(), py::none()};
}

namespace {
void walk_insert(py::handle start, py::handle key, py::handle node_id) {
    ChainGuard guard("keyword tree node");
    py::object node = py::reinterpret_borrow<py::object>(start);
    for (;;) {
        guard.step(node);
        Order o = order_for_insert(key, get(node, &BSTNode::key, "key"));
        if (o == Order::Equal) {
            BSTNode* n = exact_node(node);
            // An exact node still holding pending ids takes the new id there without building the
            // list; otherwise the visible list is built if needed and appended to.
            if (n && n->pending.active()) {
                n->pending.add_unique(node_id);
            } else {
                append_unique(get_value(node), node_id);
            }
            return;
        }
        py::object BSTNode::*side = o == Order::Before ? &BSTNode::left : &BSTNode::right;
        const char* side_name = o == Order::Before ? "left" : "right";
        py::object next = get(node, side, side_name);
        // The first empty side gets the new leaf: inserting "m", "c", "x" in that order puts "c"
        // left of root "m" and "x" right of it.
        if (next.is_none()) {
            set(node, side, side_name, new_leaf(key, node_id));
            return;
        }
        node = std::move(next);
    }
}

py::object walk_search(py::handle start, py::handle key) {
    ChainGuard guard("keyword tree node");
    py::object node = py::reinterpret_borrow<py::object>(start);
    while (!node.is_none()) {
        guard.step(node);
        Order o = order_for_search(key, get(node, &BSTNode::key, "key"));
        if (o == Order::Equal) {
            py::object value = get_value(node);
            // The stored list itself is returned, so a caller that mutates it changes the index.
            expect_list(value);
            return value;
        }
        node = o == Order::Before ? get(node, &BSTNode::left, "left")
                                  : get(node, &BSTNode::right, "right");
    }
    // An absent key answers a fresh list that is not tied to the index.
    return py::list();
}
}  // namespace

// Only the texts are checked; node may be any object with key, value, left and right.
void insert_below(py::handle node, py::handle key, py::handle node_id) {
    arg_str(key, "key");
    arg_str(node_id, "node_id");
    walk_insert(node, key, node_id);
}

void index_insert(py::handle index, py::handle key, py::handle node_id) {
    arg_str(key, "key");
    arg_str(node_id, "node_id");
    py::object& root = root_of(index, "insert");
    if (root.is_none()) {
        root = new_leaf(key, node_id);
        return;
    }
    // The walk holds its own reference to the root while it runs.
    walk_insert(py::object(root), key, node_id);
}

py::object search_below(py::handle node, py::handle key) {
    arg_str(key, "key");
    return walk_search(node, key);
}

py::object index_search(py::handle index, py::handle key) {
    arg_str(key, "key");
    return walk_search(py::object(root_of(index, "search")), key);
}

namespace {
void walk_flatten(py::handle start, py::handle flat_index) {
    // Pre-order with an explicit stack; `stage` says which subtree of the frame's node comes next.
    struct Frame {
        py::object node;
        int stage;
    };
    PathGuard path("keyword tree node");
    std::vector<Frame> stack;
    // A None start adds nothing.
    if (!start.is_none()) stack.push_back({py::reinterpret_borrow<py::object>(start), 0});
    while (!stack.empty()) {
        Frame& f = stack.back();
        // Stage 0 records the node and descends left, stage 1 descends right, stage 2 leaves.
        if (f.stage == 2) {
            path.leave(f.node);
            stack.pop_back();
            continue;
        }
        if (f.stage == 0) {
            path.enter(f.node);
            py::object value = get_value(f.node);
            py::object key = get(f.node, &BSTNode::key, "key");
            // Item assignment means a later equal key would overwrite; pre-order puts keys m, c, x
            // of the example tree in that order.
            if (PyObject_SetItem(flat_index.ptr(), key.ptr(), value.ptr()) < 0)
                throw py::error_already_set();
        }
        py::object next = f.stage == 0 ? get(f.node, &BSTNode::left, "left")
                                       : get(f.node, &BSTNode::right, "right");
        ++f.stage;
        if (!next.is_none()) stack.push_back({std::move(next), 0});
    }
}

}  // namespace

// Only flat_index is checked; node follows the same rules as the insert walk.
void flatten_into(py::handle node, py::handle flat_index) {
    arg_dict(flat_index, "flat_index");
    walk_flatten(node, flat_index);
}

py::dict index_to_dict(py::handle index) {
    py::dict flat;
    walk_flatten(py::object(root_of(index, "to_dict")), flat);
    return flat;
}

}  // namespace tollmark::outline

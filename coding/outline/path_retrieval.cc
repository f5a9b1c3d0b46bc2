#include "path_retrieval.h"

#include <vector>

#include "common/args.h"
#include "common/owned.h"
#include "path_text.h"
#include "text_order.h"
#include "walk_guard.h"

namespace tollmark::outline {

namespace {
// node[key], raising the host's KeyError for a missing key.
py::object item(py::handle dict, const char* key) {
    py::str k(key);
    PyObject* v = PyDict_GetItemWithError(dict.ptr(), k.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, k.ptr());
    throw py::error_already_set();
}

py::dict summary_of(py::handle node) {
    py::dict s;
    s["type"] = item(node, "type");
    s["content"] = item(node, "content");
    s["line"] = item(node, "line");
    return s;
}

bool is_target(py::handle node, py::handle target_id) {
    py::object id = item(node, "id");
    int eq = PyObject_RichCompareBool(id.ptr(), target_id.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq != 0;
}

struct Frame {
    py::object node;      // the dict record, kept alive while on the path
    py::object child;     // iterator over the rest of its "children"
};

// iter(node.get("children")): a missing key gives None, which cannot be walked (TypeError). The
// children are held first: making the iterator allocates, and a finalizer run there may replace
// the record's "children".
py::object children_of(py::handle node) {
    py::str k("children");
    py::object children = owned_value(node, k);
    return py::iter(children ? children : py::none());
}

// The depth-first pre-order search below an already checked dict node. The answer is the
// elements of `prefix` (taken when the search starts) followed by the summaries of the nodes on
// the path; the summaries of nodes left behind are dropped.
py::object find_path(py::handle root, py::handle target_id, py::handle prefix) {
    std::vector<py::object> path_items;
    if (!prefix.is_none()) {
        for (py::handle e : prefix) path_items.push_back(py::reinterpret_borrow<py::object>(e));
    }
    auto answer = [&]() {
        py::list out(path_items.size());
        for (size_t i = 0; i < path_items.size(); ++i) {
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), path_items[i].inc_ref().ptr());
        }
        return py::object(out);
    };
    PathGuard path("flow node record");
    std::vector<Frame> stack;
    py::object node = py::reinterpret_borrow<py::object>(root);
    for (;;) {
        // Visit `node`: its summary joins the path; the target ends the search.
        path_items.push_back(summary_of(node));
        if (is_target(node, target_id)) return answer();
        py::object kids = children_of(node);
        path.enter(node);
        stack.push_back({node, std::move(kids)});
        // Find the next node to visit: the next child of the deepest node that has one left.
        for (;;) {
            if (stack.empty()) return py::none();
            Frame& f = stack.back();
            py::object next = next_item(f.child);
            if (!next) {
                path.leave(f.node);
                stack.pop_back();
                path_items.pop_back();
                continue;
            }
            node = std::move(next);
            arg_dict(node, "current_node");
            break;
        }
    }
}
}  // namespace

py::object search_bst_dict(py::handle start, py::handle key) {
    arg_dict(start, "node", true);
    arg_str(key, "key");
    ChainGuard guard("keyword tree record");
    py::object node = py::reinterpret_borrow<py::object>(start);
    for (;;) {
        if (node.is_none() || PyDict_GET_SIZE(node.ptr()) == 0) return py::list();
        guard.step(node);
        Order o = order_for_search(key, item(node, "key"));
        if (o == Order::Equal) {
            py::object value = item(node, "value");
            expect_list(value);
            return value;
        }
        node = item(node, o == Order::Before ? "left" : "right");
        arg_dict(node, "node", true);
    }
}

py::object find_path_to_node(py::handle current_node, py::handle target_id, py::handle current_path) {
    arg_dict(current_node, "current_node");
    arg_str(target_id, "target_id");
    arg_list(current_path, "current_path", true);
    return find_path(current_node, target_id, current_path);
}

py::list retrieve_path(py::handle tree_data, py::handle index_data, py::handle query) {
    arg_dict(tree_data, "tree_data");
    arg_dict(index_data, "index_data");
    arg_str(query, "query");
    py::object ids = search_bst_dict(index_data, query);
    py::list paths;
    for (py::handle id : py::iter(ids)) {
        py::object path = find_path_to_node(tree_data, id, py::none());
        if (!path.is_none() && PyList_GET_SIZE(path.ptr()) > 0) paths.append(path);
    }
    return paths;
}

py::str detect_language(py::handle file_path) {
    arg_str(file_path, "file_path");
    py::object ext = path_extension(file_path).attr("lower")();
    static const char* table[][2] = {
        {".py", "python"}, {".js", "javascript"}, {".ts", "typescript"}, {".html", "html"}};
    for (auto& row : table) {
        if (ext.equal(py::str(row[0]))) return py::str(row[1]);
    }
    return py::str("other");
}

}  // namespace tollmark::outline

#include "flow_node.h"

#include <vector>

#include "common/args.h"
#include "common/ids.h"
#include "common/owned.h"
#include "common/pycompat.h"
#include "common/records.h"
#include "self_ref.h"
#include "walk_guard.h"

namespace tollmark::outline {

PyTypeObject* flow_node_type = nullptr;

namespace {
// A node whose record this walk writes itself: a FlowNode, or an instance of a subclass that keeps
// FlowNode's own to_dict. Any other child is written by calling its own to_dict().
bool walks_natively(py::handle o) {
    if (!flow_node_type) return false;
    PyTypeObject* t = Py_TYPE(o.ptr());
    if (t == flow_node_type) return true;
    if (!PyType_IsSubtype(t, flow_node_type)) return false;
    PyObject* name = TM_KEY("to_dict");
    return pycompat::type_lookup(t, name) == pycompat::type_lookup(flow_node_type, name);
}

// The record of one node without its children; `children` is the list it will hold. A FlowNode's
// attributes are read directly, a subclass instance's through the attribute protocol (it may
// shadow them).
py::dict record_head(py::handle o, const py::list& children) {
    py::dict d;
    if (Py_TYPE(o.ptr()) == flow_node_type) {
        const FlowNode& n = native_self<FlowNode>(o, flow_node_type, "to_dict");
        d["id"] = n.id;
        d["type"] = n.type;
        d["content"] = n.content;
        d["line"] = n.line_number;
        d["scope"] = n.scope_variables;
    } else {
        d["id"] = py::getattr(o, "id");
        d["type"] = py::getattr(o, "type");
        d["content"] = py::getattr(o, "content");
        d["line"] = py::getattr(o, "line_number");
        d["scope"] = py::getattr(o, "scope_variables");
    }
    d["children"] = children;
    return d;
}

// An iterator over the node's children list as it stands now. The list is held first: making
// the iterator allocates, and a finalizer run there may replace the node's `children`.
py::object children_iter(py::handle o) {
    py::object children = Py_TYPE(o.ptr()) == flow_node_type
                              ? owned(native_self<FlowNode>(o, flow_node_type, "to_dict").children)
                              : py::getattr(o, "children");
    return py::iter(children);
}

struct Frame {
    py::object node;      // a node walked natively, kept alive while it is on the path
    py::object child;     // iterator over the rest of its children
    py::list out;         // its record's "children"
};
}  // namespace

FlowNode make_flow_node(py::handle node_type, py::handle content, py::handle line_number,
                        py::handle scope_variables) {
    py::int_ line = arg_int(line_number, "line_number");
    py::str type = arg_str(node_type, "node_type");
    py::str text = arg_str(content, "content");
    py::object scope = arg_list(scope_variables, "scope_variables", true);
    FlowNode n;
    n.id = py::str(uuid4_text().substr(0, 8));
    n.type = type;
    n.content = text;
    n.line_number = line;
    n.children = py::list();
    n.parent_id = py::none();
    n.scope_variables = truthy(scope) ? scope : py::list();
    return n;
}

py::object new_flow_node(py::handle node_type, py::handle content, py::handle line_number) {
    return py::cast(make_flow_node(node_type, content, line_number, py::none()));
}

void add_child(py::handle self, py::handle child) {
    py::object parent_id = py::getattr(self, "id");
    py::setattr(child, "parent_id", parent_id);
    py::object children = py::getattr(self, "children");
    if (PyList_CheckExact(children.ptr())) {
        if (PyList_Append(children.ptr(), child.ptr()) < 0) throw py::error_already_set();
    } else {
        children.attr("append")(child);
    }
}

py::dict flow_node_to_dict(py::handle self) {
    native_self<FlowNode>(self, flow_node_type, "to_dict");
    PathGuard path("flow node");
    std::vector<Frame> stack;
    py::list top_children;
    py::dict top = record_head(self, top_children);
    py::object top_iter = children_iter(self);
    path.enter(self);
    stack.push_back({py::reinterpret_borrow<py::object>(self), std::move(top_iter), top_children});
    while (!stack.empty()) {
        Frame& f = stack.back();
        py::object child = next_item(f.child);
        if (!child) {
            path.leave(f.node);
            stack.pop_back();
            continue;
        }
        if (!walks_natively(child)) {
            f.out.append(child.attr("to_dict")());
            continue;
        }
        py::list grand;
        f.out.append(record_head(child, grand));
        py::object it = children_iter(child);
        path.enter(child);
        stack.push_back({child, std::move(it), grand});
    }
    return top;
}

}  // namespace tollmark::outline

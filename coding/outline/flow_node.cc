#include "flow_node.h"

#include <vector>

#include "common/args.h"
#include "common/ids.h"
#include "walk_guard.h"

namespace tollmark::outline {

PyTypeObject* flow_node_type = nullptr;

namespace {
bool is_flow_node(py::handle o) { return flow_node_type && Py_TYPE(o.ptr()) == flow_node_type; }
FlowNode& node_of(py::handle o) { return *o.cast<FlowNode*>(); }

// The record of one node without its children; `children` is the list it will hold.
py::dict record_head(const FlowNode& n, const py::list& children) {
    py::dict d;
    d["id"] = n.id;
    d["type"] = n.type;
    d["content"] = n.content;
    d["line"] = n.line_number;
    d["scope"] = n.scope_variables;
    d["children"] = children;
    return d;
}

struct Frame {
    py::object node;      // an exact FlowNode, kept alive while it is on the path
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
    PathGuard path("flow node");
    std::vector<Frame> stack;
    py::list top_children;
    py::dict top = record_head(node_of(self), top_children);
    path.enter(self);
    stack.push_back({py::reinterpret_borrow<py::object>(self),
                     py::iter(node_of(self).children), top_children});
    while (!stack.empty()) {
        Frame& f = stack.back();
        py::object child = next_item(f.child);
        if (!child) {
            path.leave(f.node);
            stack.pop_back();
            continue;
        }
        if (!is_flow_node(child)) {
            f.out.append(child.attr("to_dict")());
            continue;
        }
        py::list grand;
        f.out.append(record_head(node_of(child), grand));
        path.enter(child);
        py::object it = py::iter(node_of(child).children);
        stack.push_back({child, std::move(it), grand});
    }
    return top;
}

}  // namespace tollmark::outline

// Nodes of the code flow tree and their record form.
//
// A FlowNode's attributes are plain Python objects that callers may read and replace. Walks over
// nodes use loops, so a chain of any depth is written out without native recursion; a node that is
// its own descendant raises RecursionError (see walk_guard.h). Not thread-safe; callers hold the GIL.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::outline {
namespace py = pybind11;

struct FlowNode {
    py::object id;               // 8 lower-case hex digits from a fresh uuid4
    py::object type;             // "start", "processing", "end", ...
    py::object content;
    py::object line_number;
    py::object children;         // list, in add_child order
    py::object parent_id;        // None until a parent's add_child
    py::object scope_variables;  // the caller's list when non-empty, else a new empty list
};

// The Python type of FlowNode, set when the module registers the class.
extern PyTypeObject* flow_node_type;

// FlowNode(node_type, content, line_number, scope_variables=None). Checks line_number first (an int
// unchanged, other numbers truncated toward zero), then node_type and content (exact str) and
// scope_variables (exact list or None); raises the argument type errors before building anything.
FlowNode make_flow_node(py::handle node_type, py::handle content, py::handle line_number,
                        py::handle scope_variables);

// A new FlowNode as a Python object (same checks as make_flow_node).
py::object new_flow_node(py::handle node_type, py::handle content, py::handle line_number);

// child.parent_id = self.id; self.children.append(child). Any child object is accepted.
void add_child(py::handle self, py::handle child);

// The FlowNodeRecord of `self`: {"id", "type", "content", "line", "scope", "children"}, children
// written in order. FlowNodes, and instances of subclasses that keep this to_dict, are written by
// this walk (so a chain of any depth needs no native recursion); any other child object is written
// by calling its own to_dict(). `self` must be an initialised FlowNode (TypeError otherwise).
py::dict flow_node_to_dict(py::handle self);

}  // namespace tollmark::outline

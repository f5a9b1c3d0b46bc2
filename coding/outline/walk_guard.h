// Guards for the loop-based walks of the outline's trees.
//
// The trees are walked with loops and explicit stacks, so depth costs no native stack. A cyclic
// structure (a node made its own descendant by assignment) would then loop forever; these guards
// notice the revisit and raise RecursionError("cycle detected: ...") instead, the exception kind a
// nested-call walk of such a structure ends with.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <unordered_set>

namespace tollmark::outline {
namespace py = pybind11;

// The next item of a host iterator, fetched only when asked for; a null object at the end.
py::object next_item(py::handle iterator);

// Raises RecursionError "cycle detected: <what> is its own descendant".
[[noreturn]] void raise_cycle(const char* what);

// Cycle check for a walk that follows one link per step (a search or insert down a tree). Brent's
// method: O(1) memory; a revisit is noticed within two lengths of the cycle. The marked node is
// held strongly so that its address cannot be reused by a new object during the walk.
class ChainGuard {
public:
    explicit ChainGuard(const char* what) : what_(what) {}
    // Call once per node visited, in walk order; raises when the walk has come back to a node.
    void step(py::handle node);

private:
    const char* what_;
    py::object mark_;
    std::size_t power_ = 1;
    std::size_t steps_ = 0;
};

// The nodes on the current path of a depth-first walk (each node held by the walk's own stack).
class PathGuard {
public:
    explicit PathGuard(const char* what) : what_(what) {}
    void enter(py::handle node);  // raises when the node is already on the path
    void leave(py::handle node) { on_path_.erase(node.ptr()); }

private:
    const char* what_;
    std::unordered_set<PyObject*> on_path_;
};

}  // namespace tollmark::outline

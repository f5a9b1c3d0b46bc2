// The circular-dependency check over all cached source files of one agent.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::facade {
namespace py = pybind11;

// circular_dependency_check(agent_id): builds the module graph (each cached file's module name ->
// the first dotted part of each module its chunks import, a later file of the same module name
// replacing the edges of an earlier one) and searches it depth first from each unvisited key in
// key order, recording every back edge as a cycle (the search path from the neighbour on, then
// the neighbour again). Answers {"has_circular_deps", "cycles_found", "graph_type",
// "module_count"}. The search is a loop with an explicit stack, so chains of any length work; it
// visits nodes and records cycles in the order of the recursive search. `agent_id` is a checked
// text.
py::dict circular_dependency_check(py::handle self, py::handle agent_id);

}  // namespace tollmark::facade

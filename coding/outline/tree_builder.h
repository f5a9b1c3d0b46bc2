// The context tree builder: chunk records of one file -> CodeFlowRecord {"tree", "index"}.
//
// Not thread-safe; one builder serves one caller at a time.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::outline {
namespace py = pybind11;

// How many characters of a chunk's content stand in its node when it has no summary: the cut of
// build() and the default of _truncate_content are this one rule.
inline constexpr int kDisplayLength = 500;

struct ContextTreeBuilder {
    py::object bst;       // the keyword tree every build adds to (a BSTIndex)
    py::object node_map;  // dict: node id -> FlowNode, for start and chunk nodes; never cleared
};

// A builder with a new empty BSTIndex and a new empty node map.
ContextTreeBuilder make_tree_builder();

// build(chunks, file_path): `chunks` must be an exact list and `file_path` an exact str (the
// argument type error is raised otherwise). Any other failure of the ordinary kind (an Exception,
// not KeyboardInterrupt/SystemExit) ends the build with {"error": str(exc), "tree": None,
// "index": None}; what earlier chunks added to bst and node_map stays. Success answers
// {"tree": start node record, "index": bst.to_dict()}.
py::dict build_tree(py::handle self, py::handle chunks, py::handle file_path);

// _truncate_content(content, max_length): the first line trimmed, plus a docstring second line
// (one holding '"""'), cut to max_length code points (Python slice rules for negatives) with "..."
// when cut from more than one line. Checks max_length (any number, truncated) before content (str).
py::str truncate_content(py::handle content, py::handle max_length);

}  // namespace tollmark::outline

// Semantic, keyword and hybrid search of LocalEmbedVault over memory records handed in by the
// caller. Results are new shallow copies of the chosen memories with their score keys, sorted by
// score (highest first, stable, the host's comparisons) and cut as the host's [:top_k] cuts.
//
// hybrid_search calls semantic_search, keyword_search and (through the semantic pass)
// add_vector through `self`, so a subclass or a replaced method takes effect. Needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::embedvault {
namespace py = pybind11;

py::list semantic_search(py::handle self, py::handle agent_id, py::handle query, py::handle memories,
                         py::handle top_k, py::handle threshold);
py::list keyword_search(py::handle self, py::handle query, py::handle memories, py::handle top_k);
py::list hybrid_search(py::handle self, py::handle agent_id, py::handle query, py::handle memories,
                       py::handle top_k, py::handle semantic_weight, py::handle keyword_weight,
                       py::handle threshold);

}  // namespace tollmark::embedvault

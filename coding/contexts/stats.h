// Reports over one agent's cache: the detailed statistics (with a freshness check of every cached
// source file) and the usage report. Both write nothing but an unknown agent's default files.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::ctx {
namespace py = pybind11;

// DetailedCacheStatsReport: overview, freshness counts, per_file (largest token estimate first,
// stable) and up to three advice texts.
py::dict get_detailed_cache_stats(py::handle self, py::handle agent_id);

// UsageReport: session sums, the ten most accessed files (stable), indexing activity, tokens.
py::dict get_usage_report(py::handle self, py::handle agent_id);

}  // namespace tollmark::ctx

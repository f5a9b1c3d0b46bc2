// The facade's analysis operations: context summaries, the dependency graph, usage analysis, the
// circular-dependency check, and the folder view and snapshots.
#pragma once

#include "coding/facade/core.h"

namespace tollmark::facade {

// Adds the analysis operations to the facade class.
void bind_analysis(FacadeClass& cls);

}  // namespace tollmark::facade

#include "coding/facade/analysis.h"

namespace tollmark::facade {

void bind_analysis(FacadeClass& cls) {}

}  // namespace tollmark::facade

// Key order of the keyword trees: texts compare by Unicode code point, case-sensitive, a prefix
// first. Keys that are not exact texts (possible only when a caller assigns one) are compared with
// the host's own operators, so they fail with the host's TypeError.
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark::outline {
namespace py = pybind11;

enum class Order { Before, After, Equal };

// Tests "key < other", then "key > other"; neither means Equal. (The insert walk.)
Order order_for_insert(py::handle key, py::handle other);
// Tests "key == other", then "key < other"; neither means After. (The search walks.)
Order order_for_search(py::handle key, py::handle other);

}  // namespace tollmark::outline

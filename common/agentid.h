// The agent-id rule shared by the coding store and both vector vaults: every character that is
// not alphanumeric in the Unicode sense (str.isalnum) and not "-" or "_" becomes "_".
#pragma once

#include <pybind11/pybind11.h>

namespace tollmark {
namespace py = pybind11;

py::str safe_agent_id(py::handle agent_id);

}  // namespace tollmark

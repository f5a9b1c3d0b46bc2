// Local wall-clock timestamps as the host's datetime writes them, and a monotonic clock.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tollmark {
namespace py = pybind11;

// datetime.now().isoformat(): "YYYY-MM-DDTHH:MM:SS", then ".ffffff" when microseconds are not 0.
std::string now_isoformat();

// (datetime.now() - timedelta(days=days)).isoformat(): naive wall-clock arithmetic on the local
// date and time, fractional days allowed. Raises what the host raises for out-of-range results.
// Whole days (an int) are counted in plain C++; any other number, and a result out of range, go
// through the host's datetime: a module that calls it names "datetime" to import_host_modules.
py::str days_ago_isoformat(py::handle days);

// time.monotonic() in milliseconds.
double monotonic_ms();

}  // namespace tollmark

// Local wall-clock timestamps as the host's datetime writes them, and a monotonic clock.
#pragma once

#include <pybind11/pybind11.h>

#include <ctime>
#include <optional>
#include <string>

namespace tollmark {
namespace py = pybind11;

// The local wall-clock time now, as datetime.now() reads it: the real-time clock, never time(),
// which reads a coarse clock up to a scheduler tick behind. `us` gets the microseconds (floored).
struct ::tm local_now(long& us);

// The local time now (local_now) written by strftime with `format`; "" when it does not fit in
// 64 bytes.
std::string local_now_text(const char* format);

// datetime.now().isoformat(): "YYYY-MM-DDTHH:MM:SS", then ".ffffff" when microseconds are not 0.
std::string now_isoformat();

// (datetime.now() - timedelta(days=days)).isoformat(): naive wall-clock arithmetic on the local
// date and time, fractional days allowed. Raises what the host raises for out-of-range results.
// Goes through the host's datetime (a module that calls it names "datetime" to
// import_host_modules), whose clock a host or a test may replace; while the interpreter tears
// down, whole days are counted by whole_days_ago_isoformat instead.
py::str days_ago_isoformat(py::handle days);

// The same for a whole number of days, in plain C++ on the system clock: the date moves, the time
// of day stays. None when the result leaves the years 1 to 9999.
std::optional<std::string> whole_days_ago_isoformat(long long days);

// time.monotonic() in milliseconds.
double monotonic_ms();

}  // namespace tollmark

/*
 * Produces local wall-clock timestamps in the form datetime.isoformat() writes, plus a monotonic
 * millisecond clock. local_now reads the real-time clock once and splits it into local calendar
 * fields and microseconds; the isoformat helpers pass those fields to iso_text. A whole-day shift
 * converts the local date to a day count, subtracts, and converts back, so the time of day stays.
 * days_ago_isoformat normally goes through the host's datetime and uses the C++ path only for
 * integer days while the interpreter finalizes.
 */
#include "timeutil.h"

#include <cstdio>
#include <ctime>

#include "hostmods.h"
#include "pycompat.h"

namespace tollmark {

namespace {

// isoformat() of the date y-m-d at the time of day of `lt` and `us`.
std::string iso_text(long long y, unsigned m, unsigned d, const struct ::tm& lt, long us) {
    char buf[64];
    // n is the length of the seconds part, so a nonzero fraction is written right after it.
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", y, m, d, lt.tm_hour, lt.tm_min,
                          lt.tm_sec);
    if (us) std::snprintf(buf + n, sizeof buf - n, ".%06ld", us);
    return buf;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard Hinnant's algorithms).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // Counts years from March so the leap day ends a year: 2024-02-29 becomes y=2023,
    // doy=337+29-1=365.
    y -= m <= 2;
    // Floors the division for negative years.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Traced for 1970-01-01: era 4, doe 135080, 584388+135080-719468 = 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civil_from_days(long long z, long long& y, unsigned& m, unsigned& d) {
    // Inverts days_from_civil on the same March-based eras.
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
}

}  // namespace

struct ::tm local_now(long& us) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t secs = ts.tv_sec;
    us = ts.tv_nsec / 1000;
    struct ::tm lt;
    localtime_r(&secs, &lt);
    return lt;
}

std::string local_now_text(const char* format) {
    long us = 0;
    struct ::tm lt = local_now(us);
    char buf[64];
    // strftime answers 0 when the text does not fit, which gives "".
    size_t n = std::strftime(buf, sizeof buf, format, &lt);
    return std::string(buf, n);
}

std::optional<std::string> whole_days_ago_isoformat(long long days) {
    long us = 0;
    struct ::tm lt = local_now(us);
    long long y = 0;
    unsigned m = 0, d = 0;
    // tm_year counts from 1900 and tm_mon from 0.
    civil_from_days(days_from_civil(lt.tm_year + 1900LL, lt.tm_mon + 1, lt.tm_mday) - days, y, m, d);
    if (y < 1 || y > 9999) return std::nullopt;
    return iso_text(y, m, d, lt, us);
}

std::string now_isoformat() {
    long us = 0;
    struct ::tm lt = local_now(us);
    return iso_text(lt.tm_year + 1900LL, lt.tm_mon + 1, lt.tm_mday, lt, us);
}

py::str days_ago_isoformat(py::handle days) {
    // While the interpreter tears down, the host's datetime may be torn down already (3.13 can
    // crash in it): whole days (an int, a bool) within timedelta's range are counted here then.
    if (pycompat::is_finalizing() && PyLong_Check(days.ptr())) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(days.ptr(), &overflow);
        // Only int days within timedelta's ±999999999 take the C++ path; anything else falls
        // through to the host.
        if (overflow == 0 && !(n == -1 && PyErr_Occurred()) && n >= -999999999 && n <= 999999999) {
            if (std::optional<std::string> text = whole_days_ago_isoformat(n)) return py::str(*text);
        }
        // Drops any error left by the conversion before the host is called.
        PyErr_Clear();
    }
    py::module_ dt = host_module("datetime");
    py::object now = dt.attr("datetime").attr("now")();
    py::dict kw;
    kw["days"] = days;
    py::object delta = dt.attr("timedelta")(**kw);
    return py::str((now - delta).attr("isoformat")());
}

double monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

}  // namespace tollmark

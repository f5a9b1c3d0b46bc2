#include "timeutil.h"

#include <cstdio>
#include <ctime>

#include "hostmods.h"

namespace tollmark {

std::string now_isoformat() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t secs = ts.tv_sec;
    long us = ts.tv_nsec / 1000;
    struct ::tm lt;
    localtime_r(&secs, &lt);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
                          lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    if (us) std::snprintf(buf + n, sizeof buf - n, ".%06ld", us);
    return buf;
}

py::str days_ago_isoformat(py::handle days) {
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

/*
 * What every benchmark prints: one row per figure, with the floor it is measured against in the
 * same run and the ratio of the two. scripts/bench.sh gathers the rows into one table.
 */
#ifndef OMBRIX_BENCH_REPORT_H
#define OMBRIX_BENCH_REPORT_H

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* A row: what was measured, the figure and its floor as text, their ratio, the goal, and
 * whether the goal is met ("yes", "no" or "-" for a figure only reported). */
inline void row(const std::string &what, const std::string &measured, const std::string &floor, double ratio,
                const std::string &goal, const char *met)
{
    char r[32];
    if (ratio > 0)
        std::snprintf(r, sizeof r, "%.2f", ratio);
    else
        std::snprintf(r, sizeof r, "-");
    std::printf("BENCH|%s|%s|%s|%s|%s|%s\n", what.c_str(), measured.c_str(), floor.c_str(), r, goal.c_str(), met);
    std::fflush(stdout);
}

inline const char *met(bool ok) { return ok ? "yes" : "no"; }

/* "12.3 us": the value with that many decimals and its unit. */
inline std::string fmt(double v, int decimals, const char *unit)
{
    char b[64];
    std::snprintf(b, sizeof b, "%.*f %s", decimals, v, unit);
    return b;
}

} // namespace bench

#endif

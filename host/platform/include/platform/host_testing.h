/*
 * Hooks of the host platform for tests and host tools. The library never includes this.
 */
#ifndef PLATFORM_HOST_TESTING_H
#define PLATFORM_HOST_TESTING_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hostplatform {

/* ---- device root ---- */
std::string device_root(); /* "" when unset */

/* ---- clock ---- */
enum class ClockKind { Sleep, Timeout };
struct ClockRequest {
    ClockKind kind;
    std::uint64_t us; /* as the library asked, before scaling */
};
/* Scale factors for sleeps and for time-outs (0 makes sleeps as short as 1 ms, never a spin). */
void clock_set_scale(double sleep_scale, double timeout_scale);
/* Starts keeping every duration asked for (none kept before), for clock_requests(). */
void clock_record_requests();
std::vector<ClockRequest> clock_requests();
void clock_clear_requests();

/* ---- properties ---- */
/* Switches this process to a private in-memory store (unit tests). */
void props_use_in_process();
/* The next n property_set calls fail with -1 (in-process store only). */
void props_fail_next_writes(int n);
/* Called after every successful write to the in-process store, on the writer's thread and
 * outside the store's lock (so it may write itself); an empty function stops the calls. Tests
 * use it to play a service that init would start. */
using PropertyWatcher = std::function<void(const std::string &key, const std::string &value)>;
void props_watch(PropertyWatcher watcher);
/* Forgets a key of the in-process store. */
void props_unset(const std::string &key);
/* Values of the in-process store; "" when unset. */
std::string props_get(const std::string &key);
/* Path of the property service socket for this device root. */
std::string props_socket_path();

/* ---- log ---- */
struct LogLine {
    int prio;
    std::string tag;
    std::string msg; /* the formatted message, trailing newlines removed */
};
void log_set_min_priority(int prio);
/* Starts keeping every log line (whatever the minimum priority) for log_captured(). */
void log_capture_start();
std::vector<LogLine> log_captured();
/* True when a captured line of that tag has exactly this message. */
bool log_contains(const std::string &tag, const std::string &msg);

} // namespace hostplatform

#endif

/*
 * The library's platform hooks as a device provides them, built into the library by the
 * device's build file (Android.bp) in place of the host platform's: every /sys and /dev path
 * is the device's own, and sleeps and time-outs last exactly what the library asks for.
 */
#include <platform/clock.h>
#include <platform/device_root.h>

#include <cerrno>
#include <ctime>

std::string platform_path(const char *abs_path)
{
    return abs_path != nullptr ? abs_path : "";
}

void platform_sleep_us(std::uint64_t us)
{
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
    /* A signal delivered to the daemon's thread must not cut the pause short. */
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::chrono::microseconds platform_timeout(std::uint64_t us)
{
    return std::chrono::microseconds(us);
}

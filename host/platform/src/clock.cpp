#include "platform/clock.h"
#include "platform/host_testing.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

struct ClockState {
    std::mutex lock;
    bool scales_set = false;
    double sleep_scale = 1.0;
    double timeout_scale = 1.0;
    std::vector<hostplatform::ClockRequest> requests;
};

ClockState &state()
{
    static ClockState &s = *new ClockState; /* outlives exit: detached threads may still use it */
    return s;
}

double env_scale()
{
    const char *v = std::getenv("OMBRIX_CLOCK_SCALE");
    if (v == nullptr || *v == '\0') return 1.0;
    char *end = nullptr;
    double d = std::strtod(v, &end);
    return (end != v && d >= 0) ? d : 1.0;
}

/* Records the request and returns the scaled duration. */
std::uint64_t note(hostplatform::ClockKind kind, std::uint64_t us)
{
    ClockState &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.scales_set) {
        s.sleep_scale = s.timeout_scale = env_scale();
        s.scales_set = true;
    }
    if (s.requests.size() < 100000) s.requests.push_back({kind, us});
    double f = kind == hostplatform::ClockKind::Sleep ? s.sleep_scale : s.timeout_scale;
    return static_cast<std::uint64_t>(static_cast<double>(us) * f);
}

} // namespace

void platform_sleep_us(std::uint64_t us)
{
    std::uint64_t real = note(hostplatform::ClockKind::Sleep, us);
    timespec ts{static_cast<time_t>(real / 1000000), static_cast<long>((real % 1000000) * 1000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::chrono::microseconds platform_timeout(std::uint64_t us)
{
    return std::chrono::microseconds(note(hostplatform::ClockKind::Timeout, us));
}

void hostplatform::clock_set_scale(double sleep_scale, double timeout_scale)
{
    ClockState &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.sleep_scale = sleep_scale;
    s.timeout_scale = timeout_scale;
    s.scales_set = true;
}

std::vector<hostplatform::ClockRequest> hostplatform::clock_requests()
{
    ClockState &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.requests;
}

void hostplatform::clock_clear_requests()
{
    ClockState &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.requests.clear();
}

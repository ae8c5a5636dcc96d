#include "platform/clock.h"
#include "platform/host_testing.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

/* Scales are read on every sleep and time-out; only tests change them after the start. */
std::atomic<double> s_sleepScale{-1.0}; /* negative: not read from the environment yet */
std::atomic<double> s_timeoutScale{1.0};
/* Durations are kept only while a test asks for them: a daemon that runs for days would grow
 * by one record per AT command. */
std::atomic<bool> s_recording{false};

struct Record {
    std::mutex lock;
    std::vector<hostplatform::ClockRequest> requests;
};

Record &record()
{
    static Record &r = *new Record; /* outlives exit: detached threads may still use it */
    return r;
}

double env_scale(const char *name = "OMBRIX_CLOCK_SCALE")
{
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0') return 1.0;
    char *end = nullptr;
    double d = std::strtod(v, &end);
    return (end != v && d >= 0) ? d : 1.0;
}

void ensure_scales()
{
    if (s_sleepScale.load(std::memory_order_acquire) >= 0) return;
    static std::once_flag once;
    std::call_once(once, [] {
        const double f = env_scale();
        s_timeoutScale.store(f, std::memory_order_relaxed);
        /* OMBRIX_CLOCK_SLEEP_SCALE, when set, scales the sleeps alone: long pauses and waits
         * shrink while AT time-outs keep room for a loaded machine. */
        const bool own = std::getenv("OMBRIX_CLOCK_SLEEP_SCALE") != nullptr;
        double unset = -1.0;
        /* A test's clock_set_scale may have come first: it wins. */
        s_sleepScale.compare_exchange_strong(unset, own ? env_scale("OMBRIX_CLOCK_SLEEP_SCALE") : f,
                                             std::memory_order_release);
    });
}

/* Records the request when asked to and returns the scaled duration. */
std::uint64_t note(hostplatform::ClockKind kind, std::uint64_t us)
{
    ensure_scales();
    if (s_recording.load(std::memory_order_relaxed)) {
        Record &r = record();
        std::lock_guard<std::mutex> g(r.lock);
        if (r.requests.size() < 100000) r.requests.push_back({kind, us});
    }
    const double f = kind == hostplatform::ClockKind::Sleep ? s_sleepScale.load(std::memory_order_acquire)
                                                            : s_timeoutScale.load(std::memory_order_relaxed);
    return static_cast<std::uint64_t>(static_cast<double>(us) * f);
}

} // namespace

/* A scaled sleep still sleeps: with the scale at 0 a retry loop would otherwise spin on a core. */
constexpr std::uint64_t kShortestSleepUs = 1000;

void platform_sleep_us(std::uint64_t us)
{
    std::uint64_t real = note(hostplatform::ClockKind::Sleep, us);
    const std::uint64_t floor = us < kShortestSleepUs ? us : kShortestSleepUs;
    if (real < floor) real = floor;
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
    ensure_scales();
    s_timeoutScale.store(timeout_scale, std::memory_order_relaxed);
    s_sleepScale.store(sleep_scale < 0 ? 0 : sleep_scale, std::memory_order_release);
}

void hostplatform::clock_record_requests()
{
    clock_clear_requests();
    s_recording.store(true, std::memory_order_relaxed);
}

std::vector<hostplatform::ClockRequest> hostplatform::clock_requests()
{
    Record &r = record();
    std::lock_guard<std::mutex> g(r.lock);
    return r.requests;
}

void hostplatform::clock_clear_requests()
{
    Record &r = record();
    std::lock_guard<std::mutex> g(r.lock);
    r.requests.clear();
}

/* What the targets that run the library's threads and handlers share: a quiet host (no log,
 * properties in the process, sleeps that return at once), the modem's side of a socket pair and
 * the router's choice of a route. */
#ifndef FUZZ_HOST_H
#define FUZZ_HOST_H

#include "atchannel.h"
#include "ril_common.h"

#include <android/log.h>
#include <platform/host_testing.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

/* Time-outs are scaled by `timeoutScale` (1 leaves them as the library asks). */
inline void fuzzQuietHost(double timeoutScale)
{
    hostplatform::log_set_min_priority(ANDROID_LOG_SILENT);
    hostplatform::props_use_in_process();
    hostplatform::clock_set_scale(0, timeoutScale);
}

/* Reads what the channel writes up to the end of one command (its carriage return, or the
 * Ctrl-Z after a PDU); false at the end of input. */
inline bool readCommand(int fd)
{
    char c;
    for (;;) {
        if (::read(fd, &c, 1) != 1) return false;
        if (c == '\r' || c == 0x1a) return true;
    }
}

/* Writes to the socket without SIGPIPE: the library may have closed its end meanwhile. */
inline void writeAll(int fd, const std::uint8_t *p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

/* The route the router hands an unsolicited line to: the first whose prefix starts it. */
inline const UnsolRoute *findRoute(const char *line)
{
    for (const RilModule *module : rilModules())
        for (const UnsolRoute &route : module->routes)
            if (strStartsWith(line, route.prefix)) return &route;
    return nullptr;
}

/* The daemon's router, minus the radio state check: the line goes to its route. */
inline void fuzzRouteUnsolicited(const char *line, const char *pdu)
{
    if (line == nullptr) std::abort();
    if (const UnsolRoute *route = findRoute(line)) route->action(line, pdu);
}

/* Timed callbacks are not run: they are later work of their own, not part of the request. */
inline void fuzzNoTimedCallback(RIL_TimedCallback, void *, const struct timeval *) {}

/* The modem's answers in an input: the pieces from `p` to `end` between 0xFF bytes (at least
 * one, maybe empty). */
using FuzzAnswers = std::vector<std::pair<const std::uint8_t *, std::size_t>>;
inline FuzzAnswers splitAnswers(const std::uint8_t *p, const std::uint8_t *end)
{
    FuzzAnswers answers;
    for (;;) {
        const auto *sep = static_cast<const std::uint8_t *>(std::memchr(p, 0xFF, static_cast<std::size_t>(end - p)));
        const std::uint8_t *stop = sep != nullptr ? sep : end;
        answers.emplace_back(p, static_cast<std::size_t>(stop - p));
        if (sep == nullptr) return answers;
        p = sep + 1;
    }
}

/* What the channel shows only to its tests: the reader threads still running. */
int at_test_running_readers();

/* The library's channel open on one end of a socket pair, a modem thread running on the other
 * end until the channel ends; closing waits for the channel's reader so that no run overlaps
 * the next one. */
class FuzzModemPair {
  public:
    template <class Modem> explicit FuzzModemPair(Modem modem)
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_) != 0) std::abort();
        if (at_open(sv_[0], fuzzRouteUnsolicited) != 0) std::abort();
        thread_ = std::thread(std::move(modem), sv_[1]);
    }
    FuzzModemPair(const FuzzModemPair &) = delete;
    FuzzModemPair &operator=(const FuzzModemPair &) = delete;
    ~FuzzModemPair()
    {
        at_close();
        ::shutdown(sv_[1], SHUT_RDWR); /* a modem still waiting for a command reads the end */
        thread_.join();
        ::close(sv_[1]);
        /* The reader thread is detached. */
        while (at_test_running_readers() != 0) ::usleep(20);
    }

  private:
    int sv_[2] = {-1, -1};
    std::thread thread_;
};

#endif

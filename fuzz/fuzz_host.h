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

#endif

/* What getprop and setprop share: the checks of a key and the report of a failed call. */
#ifndef OMBRIX_TOOLS_PROP_TOOL_H
#define OMBRIX_TOOLS_PROP_TOOL_H

#include <platform/host_testing.h>
#include <platform/property_client.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace proptool {

/* Keys travel as one word of a request line. */
inline bool key_fits_protocol(const char *key)
{
    return *key != '\0' && std::strpbrk(key, " \t\r\n") == nullptr;
}

/* Says why the service gave no answer; returns the exit status. */
inline int report_unreachable(const char *tool, const hostplatform::PropsReply &r)
{
    std::string path = hostplatform::props_socket_path();
    const char *why = r.error != 0 ? std::strerror(r.error) : "no answer";
    switch (r.outcome) {
    case hostplatform::PropsOutcome::kRefused:
        std::fprintf(stderr, "%s: permission refused: cannot connect to the property service at %s (%s)\n", tool,
                     path.c_str(), why);
        return hostplatform::kExitPermission;
    case hostplatform::PropsOutcome::kNotRunning:
        std::fprintf(stderr, "%s: property service not running at %s (%s)\n", tool, path.c_str(), why);
        return 1;
    default:
        std::fprintf(stderr, "%s: no answer from the property service at %s (%s)\n", tool, path.c_str(), why);
        return 1;
    }
}

} // namespace proptool

#endif

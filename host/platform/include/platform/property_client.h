/*
 * One request to the property service, with what became of it. property_get and property_set
 * fall back to a default or -1 whatever went wrong; the tools (getprop, setprop) tell the user
 * why instead: the service is not running, this user may not reach it, or it refused.
 */
#ifndef PLATFORM_PROPERTY_CLIENT_H
#define PLATFORM_PROPERTY_CLIENT_H

#include <string>

namespace hostplatform {

enum class PropsOutcome {
    kAnswered,   /* text holds the service's answer */
    kNotRunning, /* no socket, or nothing listening on it */
    kRefused,    /* the socket, or a directory on its path, does not admit this user */
    kFailed,     /* connected, but no complete answer in time */
};

struct PropsReply {
    PropsOutcome outcome = PropsOutcome::kFailed;
    int error = 0;    /* errno of the failure */
    std::string text; /* the answer's first line without its newline, or the whole answer */
};

/* Sends one request line (given without its newline) to the property service, waiting a
 * bounded time; whole_answer collects everything up to the service's close (LIST). */
PropsReply props_request(const std::string &line, bool whole_answer = false);

/* The service's answer when the peer's user may not read or set the key. */
inline constexpr char kPropsPermissionDenied[] = "ERR permission denied";

/* Exit status of getprop and setprop (as of rilc) when permission is refused. */
inline constexpr int kExitPermission = 5;

} // namespace hostplatform

#endif

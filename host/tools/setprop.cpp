/*
 * setprop key value
 * Sets a property through the property service; "ctl.start" / "ctl.stop" with a service name
 * start / stop that service. Exits non-zero, saying why, when the write is refused.
 */
#include "prop_tool.h"

#include <cutils/properties.h>
#include <platform/host_testing.h>
#include <platform/property_client.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <platform/version.h>

using namespace hostplatform;

namespace {

const char kTool[] = "setprop";

} // namespace

int main(int argc, char **argv)
{
    if (ombrix_print_version(argc, argv, "setprop")) return 0;
    if (argc != 3) {
        std::fprintf(stderr, "usage: setprop key value\n");
        return 2;
    }
    const char *key = argv[1], *value = argv[2];
    if (std::strlen(value) > PROPERTY_VALUE_MAX - 1) {
        std::fprintf(stderr, "%s: value longer than %d bytes\n", kTool, PROPERTY_VALUE_MAX - 1);
        return 1;
    }
    if (!proptool::key_fits_protocol(key)) {
        std::fprintf(stderr, "%s: key '%s' is empty or holds white space\n", kTool, key);
        return 1;
    }
    if (std::strchr(value, '\n') != nullptr) {
        std::fprintf(stderr, "%s: value holds a newline\n", kTool);
        return 1;
    }
    PropsReply r = props_request(std::string("SET ") + key + " " + value);
    if (r.outcome != PropsOutcome::kAnswered) return proptool::report_unreachable(kTool, r);
    if (r.text == "OK") return 0;
    if (r.text == kPropsPermissionDenied) {
        std::fprintf(stderr, "%s: permission refused: only init's own user and root may set properties (%s)\n",
                     kTool, key);
        return kExitPermission;
    }
    std::string reason = r.text.rfind("ERR ", 0) == 0 ? r.text.substr(4) : r.text;
    std::fprintf(stderr, "%s: the property service refused %s: %s\n", kTool, key, reason.c_str());
    return 1;
}

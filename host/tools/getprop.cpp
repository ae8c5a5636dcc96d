/*
 * getprop [key [default]]
 * With a key: prints its value, or the default ("" when none is given) when it is unset.
 * Without: lists every property as "[key]: [value]" lines, sorted by key.
 * A key or a list this user may not read is an error of its own, never an empty value.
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

const char kTool[] = "getprop";

int list_all()
{
    PropsReply r = props_request("LIST", true);
    if (r.outcome != PropsOutcome::kAnswered) return proptool::report_unreachable(kTool, r);
    std::string &data = r.text;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        if (nl == std::string::npos) nl = data.size();
        std::string line = data.substr(pos, nl - pos);
        pos = nl + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::printf("[%s]: [%s]\n", line.substr(0, eq).c_str(), line.substr(eq + 1).c_str());
    }
    return 0;
}

int get_one(const char *key, const char *def)
{
    /* A key the protocol cannot carry reads as unset, as property_get has it. */
    if (!proptool::key_fits_protocol(key)) {
        std::printf("%s\n", def);
        return 0;
    }
    PropsReply r = props_request(std::string("GET ") + key);
    if (r.outcome == PropsOutcome::kRefused) return proptool::report_unreachable(kTool, r);
    if (r.outcome == PropsOutcome::kAnswered && r.text == kPropsPermissionDenied) {
        std::fprintf(stderr, "%s: permission refused: the property service does not let this user read %s\n",
                     kTool, key);
        return kExitPermission;
    }
    /* Otherwise as property_get: the value, or the default when unset or unreachable. */
    if (r.outcome == PropsOutcome::kAnswered && r.text.rfind("V ", 0) == 0 && r.text.size() > 2)
        std::printf("%.*s\n", PROPERTY_VALUE_MAX - 1, r.text.c_str() + 2);
    else
        std::printf("%s\n", def);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (ombrix_print_version(argc, argv, "getprop")) return 0;
    if (argc == 1) return list_all();
    if (argc > 3 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fprintf(argc > 3 ? stderr : stdout, "usage: getprop [key [default]]\n");
        return argc > 3 ? 2 : 0;
    }
    return get_one(argv[1], argc == 3 ? argv[2] : "");
}

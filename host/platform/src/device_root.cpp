/*
 * Redirects paths at or below /sys and /dev into the directory named by OMBRIX_DEVICE_ROOT; other
 * paths, and all paths while it is unset or empty, stay as given.
 */
#include "platform/device_root.h"
#include "platform/host_testing.h"

#include <cstdlib>
#include <cstring>

std::string hostplatform::device_root()
{
    const char *root = std::getenv("OMBRIX_DEVICE_ROOT");
    if (root == nullptr) return "";
    std::string r(root);
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

namespace {
/* "/sys" itself or anything below it. */
bool under(const char *path, const char *top)
{
    size_t n = std::strlen(top);
    // The character after the prefix decides: "/sys/x" matches "/sys", "/system" does not.
    return std::strncmp(path, top, n) == 0 && (path[n] == '\0' || path[n] == '/');
}
} // namespace

std::string platform_path(const char *abs_path)
{
    if (abs_path == nullptr) return "";
    std::string root = hostplatform::device_root();
    if (root.empty() || (!under(abs_path, "/sys") && !under(abs_path, "/dev"))) return abs_path;
    return root + abs_path;
}

#include "platform/device_root.h"
#include "platform/host_testing.h"

#include <cstdlib>

std::string hostplatform::device_root()
{
    const char *root = std::getenv("OMBRIX_DEVICE_ROOT");
    if (root == nullptr) return "";
    std::string r(root);
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

std::string platform_path(const char *abs_path)
{
    if (abs_path == nullptr) return "";
    std::string root = hostplatform::device_root();
    if (root.empty() || abs_path[0] != '/') return abs_path;
    return root + abs_path;
}

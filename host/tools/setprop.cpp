/*
 * setprop key value
 * Sets a property through the property service; "ctl.start" / "ctl.stop" with a service name
 * start / stop that service. Exits non-zero, saying why, when the write is refused.
 */
#include <cutils/properties.h>
#include <platform/host_testing.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool service_reachable(const std::string &path)
{
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: setprop key value\n");
        return 2;
    }
    const char *key = argv[1], *value = argv[2];
    if (property_set(key, value) == 0) return 0;

    /* property_set only says that it failed; tell the user the likely reason. */
    std::string path = hostplatform::props_socket_path();
    if (std::strlen(value) > PROPERTY_VALUE_MAX - 1)
        std::fprintf(stderr, "setprop: value longer than %d bytes\n", PROPERTY_VALUE_MAX - 1);
    else if (*key == '\0' || std::strpbrk(key, " \t\r\n") != nullptr)
        std::fprintf(stderr, "setprop: key '%s' is empty or holds white space\n", key);
    else if (!service_reachable(path))
        std::fprintf(stderr, "setprop: property service not running at %s\n", path.c_str());
    else
        std::fprintf(stderr, "setprop: the property service refused %s (see the init log)\n", key);
    return 1;
}

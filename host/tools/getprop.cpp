/*
 * getprop [key [default]]
 * With a key: prints its value, or the default ("" when none is given) when it is unset.
 * Without: lists every property as "[key]: [value]" lines, sorted by key.
 */
#include <cutils/properties.h>
#include <platform/host_testing.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

/* LIST is not part of the property interface, so it talks the service's protocol itself. */
int list_all()
{
    std::string path = hostplatform::props_socket_path();
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "getprop: socket path too long: %s\n", path.c_str());
        return 1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "getprop: property service not running at %s (%s)\n", path.c_str(),
                     std::strerror(errno));
        if (fd >= 0) close(fd);
        return 1;
    }
    static const char req[] = "LIST\n";
    std::string data;
    bool ok = send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req - 1);
    char buf[4096];
    while (ok) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        data.append(buf, static_cast<size_t>(r));
    }
    close(fd);
    if (!ok) {
        std::fprintf(stderr, "getprop: reading from %s failed: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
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

} // namespace

int main(int argc, char **argv)
{
    if (argc == 1) return list_all();
    if (argc > 3 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::fprintf(argc > 3 ? stderr : stdout, "usage: getprop [key [default]]\n");
        return argc > 3 ? 2 : 0;
    }
    char value[PROPERTY_VALUE_MAX];
    property_get(argv[1], value, argc == 3 ? argv[2] : "");
    std::printf("%s\n", value);
    return 0;
}

/*
 * Exchanges newline-terminated text with a daemon over a Unix stream socket. open() has to succeed
 * before send_line() or next_line() has a connected descriptor to use. Received bytes collect in
 * buf_, from which next_line() cuts one line per call, so a single read can serve several calls
 * and a partial line waits there for its remainder.
 */
#include "connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace rilc {

namespace {

// " (the socket belongs to <user>:<group>)", or "" when it cannot be seen: which group to join.
std::string owner_of(const std::string &path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return "";
    std::string user = std::to_string(st.st_uid), grp_name = std::to_string(st.st_gid);
    char buf[4096];
    passwd pw{}, *pwp = nullptr;
    if (::getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &pwp) == 0 && pwp != nullptr) user = pw.pw_name;
    struct group gr{}, *grp = nullptr;
    if (::getgrgid_r(st.st_gid, &gr, buf, sizeof buf, &grp) == 0 && grp != nullptr) grp_name = gr.gr_name;
    return " (the socket belongs to " + user + ":" + grp_name + ")";
}

}  // namespace

Connection::~Connection()
{
    // open() does not close the descriptor when connect fails, so this also cleans up after a
    // failed attempt.
    if (fd_ >= 0) ::close(fd_);
}

bool Connection::open(const std::string &path, std::string &error)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because the copy below includes the terminating
    // NUL.
    if (path.size() >= sizeof(addr.sun_path)) {
        error = "socket path too long: " + path;
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // Saved at once, since later calls such as the stat in owner_of() may overwrite errno.
        int e = errno;
        permission_refused_ = e == EACCES || e == EPERM;
        if (permission_refused_)
            error = "permission refused: cannot connect to " + path + " (" + std::strerror(e) +
                    "): the radio daemon serves only its own user, its group and root" + owner_of(path);
        else
            error = "the radio daemon is not running (cannot connect to " + path + ": " + std::strerror(e) + ")";
        return false;
    }
    return true;
}

bool Connection::send_line(const std::string &line)
{
    std::string s = line + "\n";
    size_t off = 0;
    while (off < s.size()) {
        // MSG_NOSIGNAL turns a vanished peer into a false return instead of a fatal SIGPIPE. A
        // short send only advances off, and the loop sends the rest.
        ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

Connection::Read Connection::next_line(std::string &line, std::optional<std::chrono::steady_clock::time_point> deadline,
                                      int stop_fd)
{
    for (;;) {
        // Buffered lines come first, so one already received is delivered even when the deadline
        // has passed.
        size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return Read::Line;
        }
        int wait_ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Read::TimedOut;
            // The cap keeps the value within poll's int. If it cuts a wait short, the loop works
            // out the remaining time and polls again.
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
        }
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        int r = ::poll(p, stop_fd >= 0 ? 2 : 1, wait_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Read::Closed;
        if (r == 0) continue;  // the deadline check above ends the wait
        // Tested before reading, so a stop wins over data that arrived together with it. Without a
        // stop_fd this entry is not polled and its revents stays 0.
        if (p[1].revents != 0) return Read::TimedOut;
        char b[65536];
        ssize_t n = ::recv(fd_, b, sizeof b, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Read::Closed;
        buf_.append(b, static_cast<size_t>(n));
    }
}

}  // namespace rilc

#include "property_server.h"

#include <android/log.h>
#include <platform/property_client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ombrix_init {

namespace {

constexpr size_t kMaxRequest = 1024;  /* far above "SET" + longest key + longest value */
constexpr size_t kMaxConnections = 256; /* beyond that, a silent connection makes room */
/* Connections taken per turn of the loop, so a flood of them cannot keep it from serving. */
constexpr size_t kAcceptBatch = 64;
/* Out of descriptors with no connection of ours to give one back: try again after this. */
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
const char kPrivatePrefix[] = "ril.private.";

bool is_private(const std::string &key) { return key.rfind(kPrivatePrefix, 0) == 0; }

void make_dirs(const std::string &dir)
{
    // The search starts at 1 to pass over a leading slash: "/a/b" makes "/a", then "/a/b" once no
    // slash is left. The results of mkdir are not looked at, since an existing directory is normal
    // and a missing one makes bind fail in open.
    for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
        mkdir(dir.substr(0, pos).c_str(), 0755);
        if (pos == std::string::npos) break;
    }
}

bool fill_addr(const std::string &path, sockaddr_un &addr)
{
    addr = sockaddr_un{};
    // One byte of sun_path is kept for the terminating zero, so a path that fills it exactly is
    // refused.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

/* True when something accepts connections on the path. */
bool socket_alive(const sockaddr_un &addr)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool alive = connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return alive;
}

} // namespace

PropertyServer::PropertyServer(PropertyStore &store, SetHandler on_set, std::chrono::milliseconds idle_limit)
    : store_(store), on_set_(std::move(on_set)), own_uid_(getuid()), idle_limit_(idle_limit)
{
}

PropertyServer::~PropertyServer()
{
    for (auto &c : conns_) close(c.fd);
    if (listen_fd_ >= 0) {
        close(listen_fd_);
        unlink(path_.c_str());
    }
}

bool PropertyServer::open(const std::string &path, std::string &error)
{
    sockaddr_un addr{};
    if (!fill_addr(path, addr)) {
        error = "socket path '" + path + "' is empty or longer than " +
                std::to_string(sizeof addr.sun_path - 1) + " bytes";
        return false;
    }
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            return false;
        }
        if (socket_alive(addr)) {
            error = "another property service is already running on " + path;
            return false;
        }
        unlink(path.c_str()); /* stale: left by an init that did not end cleanly */
    }
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    /* Every user may connect, as to a device's property service: what a peer may read or set
     * is decided per request by its uid. */
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), 0666) != 0 || listen(listen_fd_, 64) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        if (listen_fd_ >= 0) close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    path_ = path;
    return true;
}

void PropertyServer::add_pollfds(std::vector<pollfd> &fds) const
{
    fds.push_back({listen_fd_, static_cast<short>(accept_paused_ ? 0 : POLLIN), 0});
    for (const auto &c : conns_)
        fds.push_back({c.fd, static_cast<short>(c.replied ? POLLOUT : POLLIN), 0});
}

int PropertyServer::next_timeout_ms() const
{
    if (conns_.empty() && !accept_paused_) return -1;
    /* Paused with connections open: one of them closing (at the latest at its deadline) resumes. */
    auto first = conns_.empty() ? retry_accept_ : conns_.front().deadline;
    for (const auto &c : conns_) first = std::min(first, c.deadline);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
}

void PropertyServer::process(const pollfd *fds, size_t n)
{
    bool accept_now = false, closed = false;
    for (size_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == listen_fd_) {
            accept_now = true;
            continue;
        }
        for (auto it = conns_.begin(); it != conns_.end(); ++it) {
            if (it->fd != fds[i].fd) continue;
            if (!serve(*it, fds[i].revents)) {
                close(it->fd);
                conns_.erase(it);
                closed = true;
            }
            break;
        }
    }
    auto now = std::chrono::steady_clock::now();
    for (auto it = conns_.begin(); it != conns_.end();) {
        if (now >= it->deadline) {
            close(it->fd);
            it = conns_.erase(it);
            closed = true;
        } else {
            ++it;
        }
    }
    if (accept_paused_ && (closed || (conns_.empty() && now >= retry_accept_))) {
        accept_paused_ = false;
        accept_now = true;
    }
    if (accept_now) accept_clients();
}

bool PropertyServer::make_room(size_t &evicted)
{
    /* Oldest first. A connection poll last saw silent may have written its request since: what
     * it sent is read before it is judged, so a client whose request is waiting is answered
     * rather than dropped. One that has sent part of a request is a live client too. */
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
        if (it->replied || !it->in.empty()) continue;
        if (!serve(*it, 0)) {
            close(it->fd); /* answered in full, or gone */
            conns_.erase(it);
            return true;
        }
        if (it->replied || !it->in.empty()) continue;
        close(it->fd);
        conns_.erase(it);
        ++evicted;
        return true;
    }
    return false;
}

void PropertyServer::accept_clients()
{
    size_t evicted = 0;
    for (size_t taken = 0; taken < kAcceptBatch; ++taken) {
        if (conns_.size() >= kMaxConnections) {
            /* Room is made only for a connection that is waiting. */
            pollfd waiting{listen_fd_, POLLIN, 0};
            if (poll(&waiting, 1, 0) <= 0) break;
            if (!make_room(evicted)) {
                accept_paused_ = true;
                break;
            }
        }
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) {
                /* Out of descriptors: room is made the same way; without any, the listening
                 * socket is left alone for a while (it would otherwise stay readable and spin
                 * the loop). */
                if (make_room(evicted)) continue;
                accept_paused_ = true;
                retry_accept_ = std::chrono::steady_clock::now() + kAcceptRetry;
            }
            break; /* EAGAIN */
        }
        Connection c;
        c.fd = fd;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) c.uid = cred.uid;
        c.deadline = std::chrono::steady_clock::now() + idle_limit_;
        conns_.push_back(std::move(c));
    }
    if (evicted > 0)
        __android_log_print(ANDROID_LOG_WARN, "init", "%zu idle property connections closed to make room", evicted);
}

bool PropertyServer::serve(Connection &c, short revents)
{
    if (!c.replied) {
        char buf[512];
        for (;;) {
            ssize_t r = recv(c.fd, buf, sizeof buf, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return false;
            }
            if (r == 0) return false; /* closed before a complete request */
            c.in.append(buf, static_cast<size_t>(r));
            // Only the first line counts; bytes after its newline are ignored. A request split
            // over several reads is gathered in c.in.
            size_t nl = c.in.find('\n');
            if (nl != std::string::npos) {
                c.out = answer(c, c.in.substr(0, nl));
                c.replied = true;
                break;
            }
            // Tested after each read of up to 512 bytes that brought no newline, so c.in never
            // grows past 1024 + 512 = 1536 bytes.
            if (c.in.size() > kMaxRequest) {
                c.out = "ERR request too long\n";
                c.replied = true;
                break;
            }
        }
        // The input is drained by now. After a hang-up or error the rest of the line cannot be
        // expected, so the connection is given up; otherwise it waits for more.
        if (!c.replied) return (revents & (POLLHUP | POLLERR)) == 0;
    }
    while (!c.out.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE.
        ssize_t w = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        // A full socket buffer keeps the connection, and the rest goes out on a later POLLOUT.
        if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        c.out.erase(0, static_cast<size_t>(w));
    }
    return false; /* everything sent: one request per connection */
}

std::string PropertyServer::answer(const Connection &c, const std::string &line)
{
    const bool trusted = c.uid == own_uid_ || c.uid == 0;
    if (line == "LIST") {
        std::string out;
        for (const auto &[k, v] : store_.all())
            if (trusted || !is_private(k)) out += k + "=" + v + "\n";
        return out;
    }
    if (line.rfind("GET ", 0) == 0) {
        std::string key = line.substr(4);
        std::string bad = check_property_key(key);
        if (!bad.empty()) return "ERR " + bad + "\n";
        if (!trusted && is_private(key)) {
            __android_log_print(ANDROID_LOG_WARN, "init", "read of %s refused for uid %u", key.c_str(),
                                static_cast<unsigned>(c.uid));
            return std::string(hostplatform::kPropsPermissionDenied) + "\n";
        }
        auto v = store_.get(key);
        return v ? "V " + *v + "\n" : "U\n";
    }
    if (line.rfind("SET ", 0) == 0) {
        /* Only init's own user (or root) may change properties. */
        if (!trusted) {
            __android_log_print(ANDROID_LOG_WARN, "init", "property write refused for uid %u",
                                static_cast<unsigned>(c.uid));
            return std::string(hostplatform::kPropsPermissionDenied) + "\n";
        }
        size_t sp = line.find(' ', 4);
        std::string key = line.substr(4, sp == std::string::npos ? std::string::npos : sp - 4);
        std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
        std::string bad = check_property_key(key);
        if (bad.empty()) bad = check_property_value(value);
        if (bad.empty()) bad = on_set_(key, value);
        if (!bad.empty()) {
            /* A key that failed its check is not echoed into the log. */
            __android_log_print(ANDROID_LOG_WARN, "init", "property set %s refused: %s",
                                check_property_key(key).empty() ? key.c_str() : "(bad key)", bad.c_str());
            return "ERR " + bad + "\n";
        }
        return "OK\n";
    }
    return "ERR unknown request (GET <key>, SET <key> <value> or LIST)\n";
}

} // namespace ombrix_init

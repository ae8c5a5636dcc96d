#include "line_server.h"

#include <android/log.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {
constexpr const char *kTag = "rild";

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};
} // namespace

struct LineServer::Client {
    int fd = -1;
    std::uint64_t id = 0;
    std::string in;     // poll thread only
    std::string out;    // under lock_
    bool dropping = false; // skipping the rest of an over-long line
    ~Client()
    {
        if (fd >= 0) ::close(fd);
    }
};

LineServer::LineServer(Handlers h) : handlers_(std::move(h)) {}

LineServer::~LineServer()
{
    stop();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool LineServer::listen(const std::string &path, std::string &error)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
        error = "socket path \"" + path + "\" is empty or too long";
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    // Parent directories, as init would have made them on a device.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string dir = path.substr(0, pos);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            error = "cannot create " + dir + ": " + std::strerror(errno);
            return false;
        }
    }

    {
        // A socket file left by an earlier daemon that ended is replaced; one that still
        // answers belongs to a running daemon.
        Fd probe{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        if (probe.fd >= 0 && ::connect(probe.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            error = "another daemon serves " + path;
            return false;
        }
        ::unlink(path.c_str());
    }

    Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (s.fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    if (::bind(s.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(s.fd, 64) != 0) {
        error = "cannot listen at " + path + ": " + std::strerror(errno);
        return false;
    }
    Fd w{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    if (w.fd < 0) {
        error = std::string("eventfd: ") + std::strerror(errno);
        return false;
    }
    listen_fd_ = s.release();
    wake_fd_ = w.release();
    path_ = path;
    return true;
}

void LineServer::start() { thread_ = std::thread([this] { run(); }); }

void LineServer::stop()
{
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> g(lock_);
    clients_.clear();
}

void LineServer::wake()
{
    if (wake_fd_ < 0) return;
    std::uint64_t one = 1;
    ssize_t n = ::write(wake_fd_, &one, sizeof one);
    (void)n; // a full counter already wakes the poll thread
}

bool LineServer::send_to(std::uint64_t client, const std::string &line)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = clients_.find(client);
        if (it == clients_.end()) return false;
        Client &c = *it->second;
        if (c.out.size() + line.size() + 1 > kMaxQueued) {
            // A client that does not read its answers may not hold the daemon's memory.
            __android_log_print(ANDROID_LOG_WARN, kTag, "client %llu does not read; closing it",
                                static_cast<unsigned long long>(client));
            ::shutdown(c.fd, SHUT_RDWR);
            c.out.clear();
        } else {
            c.out += line;
            c.out += '\n';
        }
    }
    wake();
    return true;
}

void LineServer::broadcast(const std::string &line)
{
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto &kv : clients_) ids.push_back(kv.first);
    }
    for (auto id : ids) send_to(id, line);
}

size_t LineServer::clients() const
{
    std::lock_guard<std::mutex> g(lock_);
    return clients_.size();
}

void LineServer::accept_clients()
{
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors: stop watching the listening socket (it would stay
                // readable and spin the loop) until a client leaves.
                accept_paused_ = true;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                __android_log_print(ANDROID_LOG_WARN, kTag, "accept: %s", std::strerror(errno));
            return;
        }
        auto c = std::make_unique<Client>();
        c->fd = fd;
        std::uint64_t id;
        {
            std::lock_guard<std::mutex> g(lock_);
            id = next_id_++;
            c->id = id;
            clients_.emplace(id, std::move(c));
        }
        if (handlers_.connected) handlers_.connected(id);
    }
}

bool LineServer::read_client(Client &c)
{
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        size_t start = 0;
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            if (buf[i] != '\n') continue;
            if (c.dropping) {
                c.dropping = false;
            } else {
                c.in.append(buf + start, i - start);
                std::string line;
                line.swap(c.in);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty() && handlers_.line) handlers_.line(c.id, line);
            }
            start = i + 1;
        }
        if (!c.dropping) c.in.append(buf + start, static_cast<size_t>(n) - start);
        if (c.in.size() > kMaxLine) {
            c.in.clear();
            c.dropping = true;
            if (handlers_.overlong) handlers_.overlong(c.id);
        }
    }
}

bool LineServer::write_client(Client &c)
{
    std::lock_guard<std::mutex> g(lock_);
    while (!c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        c.out.erase(0, static_cast<size_t>(n));
    }
    return true;
}

void LineServer::close_client(std::uint64_t id)
{
    std::unique_ptr<Client> gone;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = clients_.find(id);
        if (it == clients_.end()) return;
        gone = std::move(it->second);
        clients_.erase(it);
    }
    gone.reset();
    accept_paused_ = false;
    if (handlers_.disconnected) handlers_.disconnected(id);
}

void LineServer::run()
{
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    for (;;) {
        fds.clear();
        ids.clear();
        fds.push_back({wake_fd_, POLLIN, 0});
        fds.push_back({accept_paused_ ? -1 : listen_fd_, POLLIN, 0});
        {
            std::lock_guard<std::mutex> g(lock_);
            if (stopping_) return;
            for (auto &kv : clients_) {
                short events = POLLIN;
                if (!kv.second->out.empty()) events |= POLLOUT;
                fds.push_back({kv.second->fd, events, 0});
                ids.push_back(kv.first);
            }
        }
        int r = ::poll(fds.data(), fds.size(), -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            __android_log_print(ANDROID_LOG_ERROR, kTag, "poll: %s", std::strerror(errno));
            return;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t v;
            while (::read(wake_fd_, &v, sizeof v) > 0) {
            }
        }
        if (fds[1].revents & POLLIN) accept_clients();
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            std::uint64_t id = ids[i - 2];
            Client *c;
            {
                std::lock_guard<std::mutex> g(lock_);
                auto it = clients_.find(id);
                if (it == clients_.end()) continue;
                c = it->second.get(); // only this thread removes clients
            }
            bool keep = true;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) keep = read_client(*c);
            if (keep && (fds[i].revents & POLLOUT)) keep = write_client(*c);
            if (!keep) close_client(id);
        }
    }
}

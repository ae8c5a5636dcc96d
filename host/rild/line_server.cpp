#include "line_server.h"

#include <android/log.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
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
    std::string in;          // the polling thread only
    bool lines_waiting = false; // the polling thread only: complete lines left in `in` by a pause
    // Under lock_:
    std::string out;
    size_t out_sent = 0;     // bytes of `out` already written
    bool paused = false;
    bool closing = false;    // shut down for not reading: nothing more is queued
    bool finish = false;     // close once `out` is written (after an over-long line)
    bool next_round = false; // `out` holds lines left for the next round
    size_t pending() const { return out.size() - out_sent; }
    ~Client()
    {
        if (fd >= 0) ::close(fd);
    }
};

LineServer::LineServer(Handlers h) : handlers_(std::move(h)) {}

LineServer::~LineServer()
{
    clients_.clear();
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
    // Mode 0660 from the start: the file never exists with wider rights. The daemon is still
    // single-threaded for files here (the event thread creates none), so the umask is safe.
    mode_t old_mask = ::umask(0117);
    int bound = ::bind(s.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::umask(old_mask);
    if (bound != 0 || ::chmod(path.c_str(), 0660) != 0 || ::listen(s.fd, 64) != 0) {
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

void LineServer::wake()
{
    if (wake_fd_ < 0) return;
    std::uint64_t one = 1;
    ssize_t n = ::write(wake_fd_, &one, sizeof one);
    (void)n; // a full counter already wakes the poll thread
}

namespace {

/* Bytes of the line and its newline the socket took without waiting. */
size_t send_now(int fd, const std::string &line)
{
    char newline = '\n';
    iovec iov[2] = {{const_cast<char *>(line.data()), line.size()}, {&newline, 1}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    for (;;) {
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return 0;
    }
}

} // namespace

bool LineServer::send_to(std::uint64_t client, const std::string &line, bool next_round)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = clients_.find(client);
        if (it == clients_.end()) return false;
        Client &c = *it->second;
        if (c.closing) return false;
        const size_t add = line.size() + 1;
        // A client that does not read its answers may not hold the daemon's memory: neither
        // past its own limit nor, when all slow readers together reach theirs, past its share.
        if (c.pending() + add > kMaxQueuedPerClient) {
            shed_locked(c, "above the limit for one client");
            return false;
        }
        while (stats_.queued + add > kMaxQueuedTotal) {
            Client *largest = nullptr;
            for (auto &kv : clients_)
                if (!kv.second->closing && (largest == nullptr || kv.second->pending() > largest->pending()))
                    largest = kv.second.get();
            if (largest == nullptr || largest->pending() == 0) break;
            shed_locked(*largest, "the most of all clients when their total reached its limit");
            if (largest == &c) return false;
        }
        // With nothing queued before it, the line goes out at once from this thread, so an
        // answer does not wait for the polling thread to wake; what the socket does not take
        // now is queued as usual. A held line waits for the polling thread's next round.
        size_t sent = c.pending() == 0 && !next_round ? send_now(c.fd, line) : 0;
        if (sent == add) return true;
        if (sent < line.size()) c.out.append(line, sent, std::string::npos);
        c.out += '\n';
        stats_.queued += add - sent;
        if (stats_.queued > stats_.peak) stats_.peak = stats_.queued;
        if (next_round) {
            c.next_round = true;
            next_round_ = true;
            return true; // the caller polls next: no wake-up
        }
    }
    wake();
    return true;
}

void LineServer::release_output_locked(Client &c)
{
    stats_.queued -= c.pending();
    std::string().swap(c.out); // gives the memory back, not only the length
    c.out_sent = 0;
}

void LineServer::shed_locked(Client &c, const char *why)
{
    __android_log_print(ANDROID_LOG_WARN, kTag,
                        "client %llu does not read: %zu bytes wait for it, %s (%zu bytes for all clients, "
                        "limits %zu and %zu); closing it",
                        static_cast<unsigned long long>(c.id), c.pending(), why, stats_.queued, kMaxQueuedPerClient,
                        kMaxQueuedTotal);
    release_output_locked(c);
    c.closing = true;
    ++stats_.shed;
    // The poll thread sees the hang-up and forgets the client.
    ::shutdown(c.fd, SHUT_RDWR);
}

void LineServer::set_paused(std::uint64_t client, bool paused)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = clients_.find(client);
        if (it == clients_.end() || it->second->paused == paused) return;
        it->second->paused = paused;
    }
    if (!paused) wake();
}

LineServer::OutputStats LineServer::output_stats() const
{
    std::lock_guard<std::mutex> g(lock_);
    return stats_;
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

bool LineServer::peer_allowed(int fd)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        __android_log_print(ANDROID_LOG_WARN, kTag, "connection refused: no peer credentials: %s",
                            std::strerror(errno));
        return false;
    }
    if (cred.uid == 0 || cred.uid == ::geteuid() || cred.gid == ::getegid()) return true;
    __android_log_print(ANDROID_LOG_WARN, kTag, "connection of uid %u gid %u (pid %d) refused",
                        static_cast<unsigned>(cred.uid), static_cast<unsigned>(cred.gid), static_cast<int>(cred.pid));
    return false;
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
        if (!peer_allowed(fd)) {
            ::close(fd);
            continue;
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

bool LineServer::dispatch_lines(Client &c)
{
    size_t start = 0;
    c.lines_waiting = false;
    for (;;) {
        size_t nl = c.in.find('\n', start);
        if (nl == std::string::npos) break;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (c.paused) {
                c.lines_waiting = true;
                break;
            }
        }
        std::string line = c.in.substr(start, nl - start);
        start = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && handlers_.line) handlers_.line(c.id, line);
    }
    c.in.erase(0, start);
    if (!c.lines_waiting && c.in.size() > kMaxLine) {
        // Answered once; the rest of the line is not worth reading, so the client is closed
        // as soon as the answer is written.
        std::string().swap(c.in);
        if (handlers_.overlong) handlers_.overlong(c.id);
        std::lock_guard<std::mutex> g(lock_);
        c.finish = true;
        return c.pending() > 0;
    }
    return true;
}

bool LineServer::read_client(Client &c)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        if (c.paused || c.finish) return true;
    }
    // One read per round: a client that writes without pause waits its turn behind the others.
    char buf[65536];
    ssize_t n;
    do {
        n = ::recv(c.fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    c.in.append(buf, static_cast<size_t>(n));
    return dispatch_lines(c);
}

bool LineServer::write_client(Client &c)
{
    std::lock_guard<std::mutex> g(lock_);
    return write_locked(c);
}

void LineServer::flush()
{
    gone_.clear();
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!next_round_) return;
        next_round_ = false;
        for (auto &kv : clients_) {
            Client &c = *kv.second;
            if (!c.next_round) continue;
            c.next_round = false;
            if (!c.closing && !write_locked(c)) gone_.push_back(kv.first);
        }
    }
    for (std::uint64_t id : gone_) close_client(id);
}

bool LineServer::write_locked(Client &c)
{
    c.next_round = false;
    while (c.pending() > 0) {
        ssize_t n = ::send(c.fd, c.out.data() + c.out_sent, c.pending(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        c.out_sent += static_cast<size_t>(n);
        stats_.queued -= static_cast<size_t>(n);
    }
    release_output_locked(c);
    return !c.finish;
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
        release_output_locked(*gone);
    }
    gone.reset();
    accept_paused_ = false;
    if (handlers_.disconnected) handlers_.disconnected(id);
}

void LineServer::poll_once(const std::chrono::nanoseconds *timeout)
{
    std::vector<pollfd> &fds = fds_;
    std::vector<std::uint64_t> &ids = ids_;
    std::vector<Client *> &resumed = resumed_;
    fds.clear();
    ids.clear();
    resumed.clear();
    flush();
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({accept_paused_ ? -1 : listen_fd_, POLLIN, 0});
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto &kv : clients_) {
            Client &c = *kv.second;
            if (c.lines_waiting && !c.paused) resumed.push_back(&c);
            // A paused or finishing client is not read; poll still reports its hang-up.
            short events = (c.paused || c.finish) ? 0 : POLLIN;
            if (c.pending() > 0) events |= POLLOUT;
            fds.push_back({c.fd, events, 0});
            ids.push_back(kv.first);
        }
    }
    // Only the polling thread removes clients, so the pointers stay valid until it does.
    if (!resumed.empty()) {
        for (Client *c : resumed)
            if (!dispatch_lines(*c)) close_client(c->id);
        return; // the set of clients and their flags may have changed
    }

    timespec limit{};
    if (timeout != nullptr) {
        const auto ns = timeout->count() > 0 ? timeout->count() : 0;
        limit.tv_sec = static_cast<time_t>(ns / 1000000000);
        limit.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    int r = ::ppoll(fds.data(), fds.size(), timeout != nullptr ? &limit : nullptr, nullptr);
    if (r < 0) {
        if (errno != EINTR) {
            // Out of memory in the kernel: the next round tries again, not at once.
            __android_log_print(ANDROID_LOG_ERROR, kTag, "poll: %s", std::strerror(errno));
            ::usleep(10000);
        }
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
        bool reading;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = clients_.find(id);
            if (it == clients_.end()) continue;
            c = it->second.get();
            reading = !c->paused && !c->finish && !c->closing;
        }
        bool keep = true;
        if (fds[i].revents & POLLIN) keep = read_client(*c);
        // Gone while it was not read (paused, finishing or shed): its unread lines go too.
        if (keep && !reading && (fds[i].revents & (POLLHUP | POLLERR))) keep = false;
        // Gone while being read: the read sees the end of input.
        if (keep && reading && (fds[i].revents & (POLLHUP | POLLERR)) && !(fds[i].revents & POLLIN))
            keep = read_client(*c);
        if (keep && (fds[i].revents & POLLOUT)) keep = write_client(*c);
        if (!keep) close_client(id);
    }
}

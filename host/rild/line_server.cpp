#include "line_server.h"

#include <android/log.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {
constexpr const char *kTag = "rild";
// epoll tags of the server's own descriptors; clients are tagged with their id (from 1 on).
constexpr std::uint64_t kWakeTag = 0;
constexpr std::uint64_t kListenTag = ~std::uint64_t{0};
// Memory of clients that left is given back once at least this many came and most went, or
// once this much of input buffers was let go.
constexpr size_t kTrimClients = 64;
constexpr size_t kTrimInput = 4u << 20;
// An input buffer larger than this is let go when it is mostly empty again (after a long line),
// so that a client sending short lines does not keep the memory of its longest.
constexpr size_t kKeptInputBuffer = 4096;
// Descriptors left to the library whatever the limit: its AT and data ports, a property
// connection for each of its threads, the channel's and the monitor's event and netlink
// descriptors, the log; with a large limit, a quarter of it.
constexpr size_t kLibraryDescriptors = 64;
// A limit taken as is up to this (an unlimited one is read as this).
constexpr size_t kMaxDescriptors = 1u << 20;
// Connections taken from the listening queue in one round: a client reconnecting without
// pause does not hold the polling thread.
constexpr int kAcceptsPerRound = 64;
// Out of descriptors without the spare one, it is tried for again this often: the descriptors
// that free up may be the library's, not a client's that leaves.
constexpr std::chrono::milliseconds kSpareRetry{100};
constexpr unsigned kWarningBurst = 5;
constexpr std::chrono::seconds kWarningInterval{1};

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
    uid_t uid = 0;
    std::string in;          // the polling thread only
    size_t in_counted = 0;   // under lock_: bytes of `in` counted in the input held by all clients
    bool lines_waiting = false; // the polling thread only: complete lines left in `in` by a pause
    // Under lock_:
    std::string out;
    size_t out_sent = 0;     // bytes of `out` already written
    bool paused = false;
    bool closing = false;    // shut down for not reading: nothing more is queued
    bool finish = false;     // close once `out` is written (after an over-long line)
    bool next_round = false; // `out` holds lines left for the next round; the client is on held_
    bool blocked = false;    // the socket took only part of `out`: written when it is writable
    bool resumed = false;    // on resumed_
    std::uint32_t interest = 0; // the events it is registered for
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
    if (spare_fd_ >= 0) ::close(spare_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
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
    Fd e{::epoll_create1(EPOLL_CLOEXEC)};
    if (e.fd < 0) {
        error = std::string("epoll_create1: ") + std::strerror(errno);
        return false;
    }
    // Tags below any client's id (ids start at 1 after these).
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (::epoll_ctl(e.fd, EPOLL_CTL_ADD, w.fd, &ev) != 0) {
        error = std::string("epoll_ctl: ") + std::strerror(errno);
        return false;
    }
    ev.data.u64 = kListenTag;
    if (::epoll_ctl(e.fd, EPOLL_CTL_ADD, s.fd, &ev) != 0) {
        error = std::string("epoll_ctl: ") + std::strerror(errno);
        return false;
    }
    listen_fd_ = s.release();
    wake_fd_ = w.release();
    spare_fd_ = ::fcntl(wake_fd_, F_DUPFD_CLOEXEC, 0);
    epoll_fd_ = e.release();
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
    bool wake_poller = false;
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
        // now is written when the socket is writable again. A held line waits for the polling
        // thread's next round.
        const bool first = c.pending() == 0;
        size_t sent = first && !next_round ? send_now(c.fd, line) : 0;
        if (sent == add) return true;
        if (sent < line.size()) c.out.append(line, sent, std::string::npos);
        c.out += '\n';
        stats_.queued += add - sent;
        if (stats_.queued > stats_.peak) stats_.peak = stats_.queued;
        if (next_round) {
            if (!c.next_round) {
                c.next_round = true;
                held_.push_back(c.id);
            }
            return true; // the caller polls next: no wake-up
        }
        if (first) {
            c.blocked = true;
            update_interest_locked(c);
        } else if (!c.blocked) {
            // Behind held output: the next round writes both.
            wake_poller = true;
        }
    }
    if (wake_poller) wake();
    return true;
}

void LineServer::update_interest_locked(Client &c)
{
    // A paused or finishing client is not read; epoll still reports its hang-up.
    std::uint32_t want = (c.paused || c.finish) ? 0u : static_cast<std::uint32_t>(EPOLLIN);
    if (c.blocked && c.pending() > 0) want |= EPOLLOUT;
    if (want == c.interest) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = c.id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "epoll_ctl for client %llu: %s",
                            static_cast<unsigned long long>(c.id), std::strerror(errno));
        return;
    }
    c.interest = want;
    ++rounds_.interest_changes;
}

void LineServer::release_output_locked(Client &c)
{
    stats_.queued -= c.pending();
    std::string().swap(c.out); // gives the memory back, not only the length
    c.out_sent = 0;
    c.blocked = false;
}

void LineServer::shed_locked(Client &c, const char *why)
{
    __android_log_print(ANDROID_LOG_WARN, kTag,
                        "client %llu does not read: %zu bytes wait for it, %s (%zu bytes for all clients, "
                        "limits %zu and %zu); closing it",
                        static_cast<unsigned long long>(c.id), c.pending(), why, stats_.queued, kMaxQueuedPerClient,
                        kMaxQueuedTotal);
    release_output_locked(c);
    update_interest_locked(c);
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
        Client &c = *it->second;
        c.paused = paused;
        update_interest_locked(c);
        if (paused) return;
        // Lines it sent before the pause may wait in its buffer, where epoll does not see them.
        if (!c.resumed) {
            c.resumed = true;
            resumed_.push_back(client);
        }
    }
    wake();
}

LineServer::OutputStats LineServer::output_stats() const
{
    std::lock_guard<std::mutex> g(lock_);
    return stats_;
}

LineServer::InputStats LineServer::input_stats() const
{
    std::lock_guard<std::mutex> g(lock_);
    return input_;
}

LineServer::RoundStats LineServer::round_stats() const
{
    std::lock_guard<std::mutex> g(lock_);
    return rounds_;
}

void LineServer::broadcast(const std::string &line)
{
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard<std::mutex> g(lock_);
        ids.reserve(clients_.size());
        for (auto &kv : clients_) ids.push_back(kv.first);
    }
    for (auto id : ids) send_to(id, line);
}

size_t LineServer::clients() const
{
    std::lock_guard<std::mutex> g(lock_);
    return clients_.size();
}

bool LineServer::peer_allowed(int fd, ucred &cred)
{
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

void LineServer::set_accepting(bool on)
{
    if (accept_paused_ == !on) return;
    epoll_event ev{};
    ev.events = on ? EPOLLIN : 0u;
    ev.data.u64 = kListenTag;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev) == 0) accept_paused_ = !on;
}

LineServer::ClientCaps LineServer::client_caps()
{
    size_t limit = kMaxDescriptors;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < kMaxDescriptors)
        limit = static_cast<size_t>(rl.rlim_cur);
    const size_t reserve = std::max(kLibraryDescriptors, limit / 4);
    ClientCaps caps;
    caps.total = limit > 2 * reserve ? limit - reserve : limit / 2;
    // One user (root included) may hold half: a client of another user still gets in.
    caps.per_uid = std::max<size_t>(1, caps.total / 2);
    return caps;
}

bool LineServer::WarningLimit::allow(std::uint64_t &left_out)
{
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_) {
        next_ = now + kWarningInterval;
        burst_ = 0;
    }
    if (burst_ >= kWarningBurst) {
        ++left_out_;
        return false;
    }
    ++burst_;
    left_out = left_out_;
    left_out_ = 0;
    return true;
}

bool LineServer::within_caps(const ucred &cred, const ClientCaps &caps)
{
    size_t total;
    {
        std::lock_guard<std::mutex> g(lock_);
        total = clients_.size();
    }
    auto it = per_uid_.find(cred.uid);
    const size_t mine = it == per_uid_.end() ? 0 : it->second;
    if (mine < caps.per_uid && total < caps.total) return true;
    std::uint64_t left_out = 0;
    if (cap_warnings_.allow(left_out)) {
        const bool own = mine >= caps.per_uid;
        __android_log_print(ANDROID_LOG_WARN, kTag,
                            "connection of uid %u (pid %d) refused: %zu clients %s, the most the descriptor limit "
                            "leaves room for (%llu more refusals not logged)",
                            static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid), own ? mine : total,
                            own ? "of that user" : "in all", static_cast<unsigned long long>(left_out));
    }
    return false;
}

void LineServer::refuse_with_spare()
{
    ::close(spare_fd_);
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    spare_fd_ = ::fcntl(wake_fd_, F_DUPFD_CLOEXEC, 0);
    std::uint64_t left_out = 0;
    if (fd >= 0 && cap_warnings_.allow(left_out))
        __android_log_print(ANDROID_LOG_WARN, kTag,
                            "connection refused: no descriptor left in the process (%llu more refusals not logged)",
                            static_cast<unsigned long long>(left_out));
}

void LineServer::accept_clients()
{
    const ClientCaps caps = client_caps();
    for (int round = 0; round < kAcceptsPerRound; ++round) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (errno == EMFILE || errno == ENFILE) {
                // Out of descriptors (the library holds them, or the limit was lowered): the
                // spare one is given up for a moment to take the connection and close it, so
                // that connecting clients are told at once instead of waiting in the queue.
                if (spare_fd_ >= 0) {
                    refuse_with_spare();
                    continue;
                }
                // Without one (another thread took its place), stop watching the listening
                // socket (it would stay readable and spin the loop) until a client leaves or
                // the spare is had again.
                set_accepting(false);
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                __android_log_print(ANDROID_LOG_WARN, kTag, "accept: %s", std::strerror(errno));
            return;
        }
        ucred cred{};
        if (!peer_allowed(fd, cred) || !within_caps(cred, caps)) {
            ::close(fd);
            continue;
        }
        auto c = std::make_unique<Client>();
        c->fd = fd;
        c->uid = cred.uid;
        c->interest = EPOLLIN;
        std::uint64_t id;
        {
            std::lock_guard<std::mutex> g(lock_);
            id = next_id_++;
            c->id = id;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = id;
            if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
                __android_log_print(ANDROID_LOG_WARN, kTag, "connection refused: epoll_ctl: %s",
                                    std::strerror(errno));
                continue; // the descriptor is closed with its record
            }
            clients_.emplace(id, std::move(c));
            if (clients_.size() > peak_clients_) peak_clients_ = clients_.size();
        }
        ++per_uid_[cred.uid];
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
        size_t end = nl;
        if (end > start && c.in[end - 1] == '\r') --end;
        // One buffer for every line: a request costs no allocation of its own here.
        line_.assign(c.in, start, end - start);
        start = nl + 1;
        if (!line_.empty() && handlers_.line) handlers_.line(c.id, line_);
        if (line_.capacity() > kKeptInputBuffer) std::string().swap(line_); // not kept for a long line
    }
    c.in.erase(0, start);
    account_input(c);
    if (!c.lines_waiting && c.in.size() > kMaxLine) {
        // Answered once; the rest of the line is not worth reading, so the client is closed
        // as soon as the answer is written.
        freed_input_ += c.in.capacity();
        std::string().swap(c.in);
        account_input(c);
        if (handlers_.overlong) handlers_.overlong(c.id);
        std::lock_guard<std::mutex> g(lock_);
        c.finish = true;
        // Its answer is written when the socket takes it (a held one by the next flush).
        if (c.pending() > 0 && !c.next_round) c.blocked = true;
        update_interest_locked(c);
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
    if (!dispatch_lines(c) || !bound_input(c)) return false;
    if (freed_input_ >= kTrimInput) release_memory();
    return true;
}

void LineServer::account_input(Client &c)
{
    // A buffer grown for a long line is let go once it is mostly empty.
    if (c.in.capacity() > kKeptInputBuffer && c.in.size() < c.in.capacity() / 4) {
        freed_input_ += c.in.capacity();
        std::string(c.in).swap(c.in);
    }
    // What the buffer holds of the heap, not only the bytes in it.
    const size_t counted = c.in.capacity() > std::string().capacity() ? c.in.capacity() : 0;
    std::lock_guard<std::mutex> g(lock_);
    input_.held = input_.held - c.in_counted + counted;
    c.in_counted = counted;
    if (input_.held > input_.peak) input_.peak = input_.held;
}

bool LineServer::bound_input(Client &c)
{
    for (;;) {
        // The client holding the most goes, not the one whose read crossed the limit: a client
        // sending a short line is never closed for what others hold, and clients holding long
        // unfinished lines cannot keep the others out.
        Client *largest = nullptr;
        size_t total;
        {
            std::lock_guard<std::mutex> g(lock_);
            total = input_.held;
            if (total <= kMaxInputTotal) return true;
            for (auto &kv : clients_)
                if (largest == nullptr || kv.second->in_counted > largest->in_counted) largest = kv.second.get();
            if (largest == nullptr || largest->in_counted == 0) return true;
            ++input_.shed;
        }
        std::uint64_t left_out = 0;
        if (input_warnings_.allow(left_out))
            __android_log_print(ANDROID_LOG_WARN, kTag,
                                "client %llu holds %zu bytes of input without its end of line, the most of all "
                                "clients when their total reached %zu bytes (limit %zu); closing it (%llu more "
                                "closings not logged)",
                                static_cast<unsigned long long>(largest->id), largest->in_counted, total,
                                kMaxInputTotal, static_cast<unsigned long long>(left_out));
        if (largest == &c) return false;
        close_client(largest->id);
    }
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
        if (held_.empty()) return;
        work_.swap(held_);
        for (std::uint64_t id : work_) {
            auto it = clients_.find(id);
            if (it == clients_.end()) continue;
            Client &c = *it->second;
            if (!c.next_round) continue;
            ++rounds_.visited;
            if (!c.closing && !write_locked(c)) gone_.push_back(id);
        }
        work_.clear();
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
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            // Full: the rest goes when epoll reports the socket writable.
            c.blocked = true;
            update_interest_locked(c);
            return true;
        }
        c.out_sent += static_cast<size_t>(n);
        stats_.queued -= static_cast<size_t>(n);
    }
    release_output_locked(c);
    update_interest_locked(c);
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
        input_.held -= gone->in_counted;
        freed_input_ += gone->in_counted;
        ++rounds_.visited;
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, gone->fd, nullptr);
    }
    auto mine = per_uid_.find(gone->uid);
    if (mine != per_uid_.end() && --mine->second == 0) per_uid_.erase(mine);
    gone.reset();
    if (spare_fd_ < 0) spare_fd_ = ::fcntl(wake_fd_, F_DUPFD_CLOEXEC, 0);
    set_accepting(true);
    if (handlers_.disconnected) handlers_.disconnected(id);
    release_memory();
}

void LineServer::release_memory()
{
    size_t now;
    {
        std::lock_guard<std::mutex> g(lock_);
        now = clients_.size();
        const bool most_left = peak_clients_ >= kTrimClients && now <= peak_clients_ / 2;
        if (!most_left && freed_input_ < kTrimInput) return;
        // The table's buckets, and the lists sized for the peak, shrink to what is left.
        clients_.rehash(0);
        std::vector<std::uint64_t>(held_).swap(held_);
        std::vector<std::uint64_t>(resumed_).swap(resumed_);
        ++rounds_.trims;
    }
    // work_ and gone_ may be in use by the caller: they shrink at the start of the next round.
    shrink_lists_ = true;
    peak_clients_ = now;
    freed_input_ = 0;
#if defined(__GLIBC__)
    // The records of the clients that left are free but lie between live blocks, where the
    // allocator keeps them; this returns their pages (in every thread's arena) to the system.
    ::malloc_trim(0);
#endif
}

namespace {

/* epoll_wait with a time-out of nanoseconds (null: none). */
int wait_events(int epfd, epoll_event *events, int max, const std::chrono::nanoseconds *timeout)
{
    if (timeout == nullptr) return ::epoll_wait(epfd, events, max, -1);
    const auto ns = timeout->count() > 0 ? timeout->count() : 0;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
    static std::atomic<bool> precise{true};
    if (precise.load(std::memory_order_relaxed)) {
        timespec limit{};
        limit.tv_sec = static_cast<time_t>(ns / 1000000000);
        limit.tv_nsec = static_cast<long>(ns % 1000000000);
        int r = ::epoll_pwait2(epfd, events, max, &limit, nullptr);
        if (r >= 0 || errno != ENOSYS) return r;
        precise.store(false, std::memory_order_relaxed); // a kernel before 5.11
    }
#endif
    // Whole milliseconds, rounded up: a task is never polled for before it is due.
    const long long ms = (ns + 999999) / 1000000;
    return ::epoll_wait(epfd, events, max, ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms));
}

} // namespace

void LineServer::poll_once(const std::chrono::nanoseconds *timeout)
{
    if (shrink_lists_) {
        std::vector<std::uint64_t>().swap(work_);
        std::vector<std::uint64_t>().swap(gone_);
        shrink_lists_ = false;
    }
    flush();
    {
        std::lock_guard<std::mutex> g(lock_);
        work_.swap(resumed_);
    }
    // Only the polling thread removes clients, so a resumed client is either still there or gone.
    if (!work_.empty()) {
        gone_.clear();
        for (std::uint64_t id : work_) {
            Client *c;
            {
                std::lock_guard<std::mutex> g(lock_);
                auto it = clients_.find(id);
                if (it == clients_.end()) continue;
                c = it->second.get();
                c->resumed = false;
                if (c->paused) continue;
                ++rounds_.visited;
            }
            if (c->lines_waiting && !dispatch_lines(*c)) gone_.push_back(id);
        }
        work_.clear();
        for (std::uint64_t id : gone_) close_client(id);
        return; // the set of clients and their flags may have changed
    }

    // Out of descriptors without the spare: tried for again, and connections taken once it is had.
    const std::chrono::nanoseconds retry = kSpareRetry;
    if (accept_paused_) {
        if (spare_fd_ < 0) spare_fd_ = ::fcntl(wake_fd_, F_DUPFD_CLOEXEC, 0);
        if (spare_fd_ >= 0) set_accepting(true);
        else if (timeout == nullptr || *timeout > retry) timeout = &retry;
    }
    const int r = wait_events(epoll_fd_, events_, kEvents, timeout);
    if (r < 0) {
        if (errno != EINTR) {
            // Out of memory in the kernel: the next round tries again, not at once.
            __android_log_print(ANDROID_LOG_ERROR, kTag, "epoll_wait: %s", std::strerror(errno));
            ::usleep(10000);
        }
        return;
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        ++rounds_.rounds;
    }
    for (int i = 0; i < r; ++i) {
        const std::uint64_t id = events_[i].data.u64;
        const std::uint32_t ready = events_[i].events;
        if (id == kWakeTag) {
            std::uint64_t v;
            while (::read(wake_fd_, &v, sizeof v) > 0) {
            }
            continue;
        }
        if (id == kListenTag) {
            accept_clients();
            continue;
        }
        Client *c;
        bool reading;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = clients_.find(id);
            if (it == clients_.end()) continue; // closed earlier in this round
            c = it->second.get();
            reading = !c->paused && !c->finish && !c->closing;
            ++rounds_.visited;
        }
        bool keep = true;
        if (ready & EPOLLIN) keep = read_client(*c);
        // Gone while it was not read (paused, finishing or shed): its unread lines go too.
        if (keep && !reading && (ready & (EPOLLHUP | EPOLLERR))) keep = false;
        // Gone while being read: the read sees the end of input.
        if (keep && reading && (ready & (EPOLLHUP | EPOLLERR)) && !(ready & EPOLLIN)) keep = read_client(*c);
        if (keep && (ready & EPOLLOUT)) keep = write_client(*c);
        if (!keep) close_client(id);
    }
}

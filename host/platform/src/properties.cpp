/*
 * property_get / property_set. By default they talk to the property service of the device init
 * (one short connection per call, so a restarted daemon or service is picked up at once).
 * A call waits a bounded time for the service: a stuck service costs the caller its default,
 * not its thread. Unit tests switch a process to a private in-memory store instead.
 * As on a device, an empty value reads as unset (the default is returned) and storing ""
 * clears a key.
 */
#include <cutils/properties.h>

#include "platform/device_root.h"
#include "platform/host_testing.h"
#include "platform/property_client.h"
#include "platform/property_protocol.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

/* Connecting (a full backlog), sending and waiting for the reply: each at most this long. */
constexpr timeval kServiceTimeout = {3, 0};

struct Store {
    std::mutex lock;
    bool in_process = false;
    int fail_writes = 0;
    std::map<std::string, std::string> values;
    std::shared_ptr<const hostplatform::PropertyWatcher> watcher;
};

Store &store()
{
    static Store &s = *new Store; /* outlives exit: detached threads may still use it */
    return s;
}

int copy_out(char *value, const std::string &v)
{
    size_t n = v.size() < PROPERTY_VALUE_MAX - 1 ? v.size() : PROPERTY_VALUE_MAX - 1;
    std::memcpy(value, v.data(), n);
    value[n] = '\0';
    return static_cast<int>(n);
}

class Socket {
  public:
    Socket() : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

bool send_all(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t w = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(w);
    }
    return true;
}

/* Sends one request line and returns the reply (without the newline); false when the
 * service cannot be reached or gives no answer. */
bool transact(const std::string &request, std::string &reply)
{
    hostplatform::PropsReply r = hostplatform::props_request(request);
    if (r.outcome != hostplatform::PropsOutcome::kAnswered) return false;
    reply = std::move(r.text);
    return true;
}

bool valid_key(const char *key)
{
    if (key == nullptr || *key == '\0') return false;
    for (const char *p = key; *p; ++p)
        if (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t') return false;
    return true;
}

} // namespace

extern "C" int property_get(const char *key, char *value, const char *default_value)
{
    if (value == nullptr) return 0;
    std::string def = default_value ? default_value : "";
    if (!valid_key(key)) return copy_out(value, def);
    Store &s = store();
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.in_process) {
            auto it = s.values.find(key);
            return copy_out(value, it != s.values.end() && !it->second.empty() ? it->second : def);
        }
    }
    std::string reply;
    if (transact(std::string("GET ") + key, reply) && reply.rfind("V ", 0) == 0 && reply.size() > 2)
        return copy_out(value, reply.substr(2));
    return copy_out(value, def);
}

extern "C" int property_set(const char *key, const char *value)
{
    if (!valid_key(key)) return -1;
    std::string v = value ? value : "";
    if (v.size() > PROPERTY_VALUE_MAX - 1 || v.find('\n') != std::string::npos) return -1;
    Store &s = store();
    {
        std::unique_lock<std::mutex> g(s.lock);
        if (s.in_process) {
            if (s.fail_writes > 0) {
                --s.fail_writes;
                return -1;
            }
            if (v.empty()) s.values.erase(key);
            else s.values[key] = v;
            /* Outside the lock: the watcher may write properties itself. */
            std::shared_ptr<const hostplatform::PropertyWatcher> watcher = s.watcher;
            g.unlock();
            if (watcher) (*watcher)(key, v);
            return 0;
        }
    }
    std::string reply;
    if (!transact(std::string("SET ") + key + " " + v, reply)) return -1;
    return reply == "OK" ? 0 : -1;
}

void hostplatform::props_use_in_process()
{
    Store &s = store();
    std::lock_guard<std::mutex> g(s.lock);
    s.in_process = true;
}

void hostplatform::props_fail_next_writes(int n)
{
    Store &s = store();
    std::lock_guard<std::mutex> g(s.lock);
    s.fail_writes = n;
}

void hostplatform::props_watch(PropertyWatcher watcher)
{
    Store &s = store();
    std::lock_guard<std::mutex> g(s.lock);
    s.watcher = watcher ? std::make_shared<const PropertyWatcher>(std::move(watcher)) : nullptr;
}

void hostplatform::props_unset(const std::string &key)
{
    Store &s = store();
    std::lock_guard<std::mutex> g(s.lock);
    s.values.erase(key);
}

std::string hostplatform::props_get(const std::string &key)
{
    Store &s = store();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.values.find(key);
    return it != s.values.end() ? it->second : "";
}

std::string hostplatform::props_socket_path()
{
    const char *env = std::getenv(PROPERTY_SOCKET_ENV);
    if (env != nullptr && *env != '\0') return env;
    return platform_path(PROPERTY_SOCKET_DEFAULT);
}

hostplatform::PropsReply hostplatform::props_request(const std::string &line, bool whole_answer)
{
    PropsReply r;
    std::string path = props_socket_path();
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        r.outcome = PropsOutcome::kNotRunning;
        r.error = ENAMETOOLONG;
        return r;
    }
    Socket s;
    if (s.fd() < 0 ||
        setsockopt(s.fd(), SOL_SOCKET, SO_SNDTIMEO, &kServiceTimeout, sizeof kServiceTimeout) != 0 ||
        setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &kServiceTimeout, sizeof kServiceTimeout) != 0) {
        r.error = errno;
        return r;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(s.fd(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        r.error = errno;
        if (r.error == EACCES || r.error == EPERM) r.outcome = PropsOutcome::kRefused;
        else if (r.error == ENOENT || r.error == ECONNREFUSED || r.error == ENOTDIR) r.outcome = PropsOutcome::kNotRunning;
        return r; /* otherwise (a full backlog past the wait, ...): kFailed */
    }
    if (!send_all(s.fd(), line + "\n")) {
        r.error = errno;
        return r;
    }
    std::string &reply = r.text;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(s.fd(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.error = errno;
            return r;
        }
        if (n == 0) break;
        reply.append(buf, static_cast<size_t>(n));
        if (!whole_answer && reply.find('\n') != std::string::npos) break;
    }
    if (!whole_answer) {
        size_t nl = reply.find('\n');
        if (nl == std::string::npos) {
            r.error = EPROTO; /* closed before a whole line */
            return r;
        }
        reply.resize(nl);
    }
    r.outcome = PropsOutcome::kAnswered;
    return r;
}

/*
 * The property service: a Unix stream socket serving the line protocol of
 * <platform/property_protocol.h>, one request per connection. It runs inside init's poll loop:
 * every socket is non-blocking, so a slow or silent client never holds up another. A connection
 * that sends no complete request within a short time is dropped. When the connections reach
 * their limit, the oldest one that has sent nothing at all makes room for a new one, so idle
 * peers cannot lock others out, while a client that has written its request is always answered;
 * when every connection has sent something, new ones wait in the backlog until one finishes.
 * The socket is open to every user, as a device's property service is: anyone may read the
 * keys, except those beginning with "ril.private." (link credentials), which are served only
 * to init's own user and root; only those two may set keys.
 */
#ifndef OMBRIX_INIT_PROPERTY_SERVER_H
#define OMBRIX_INIT_PROPERTY_SERVER_H

#include "property_store.h"

#include <chrono>
#include <functional>
#include <list>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ombrix_init {

class PropertyServer {
  public:
    /* Called for every well-formed SET; returns "" when accepted or the reason for refusing.
     * The handler stores the value itself (or not, for control keys). */
    using SetHandler = std::function<std::string(const std::string &key, const std::string &value)>;

    /* idle_limit: how long a connection may take to send its request. */
    PropertyServer(PropertyStore &store, SetHandler on_set,
                   std::chrono::milliseconds idle_limit = std::chrono::seconds(2));
    ~PropertyServer();
    PropertyServer(const PropertyServer &) = delete;
    PropertyServer &operator=(const PropertyServer &) = delete;

    /* Creates the socket's directory, removes a stale socket (refusing when another service
     * still answers on it) and listens. */
    bool open(const std::string &path, std::string &error);
    const std::string &path() const { return path_; }

    /* Poll loop integration: append the descriptors to watch, then hand back the results of
     * poll() for the range that was appended. */
    void add_pollfds(std::vector<pollfd> &fds) const;
    void process(const pollfd *fds, size_t n);
    /* Milliseconds until the next idle connection expires or accepting is tried again (-1: none). */
    int next_timeout_ms() const;

  private:
    struct Connection {
        int fd = -1;
        uid_t uid = static_cast<uid_t>(-1);
        std::string in, out;
        bool replied = false;
        std::chrono::steady_clock::time_point deadline;
    };

    void accept_clients();
    /* Frees one place: a connection found finished once read, or else the oldest that has sent
     * nothing since it connected. false when every connection has sent something. */
    bool make_room(size_t &evicted);
    /* false when the connection is finished and must be closed. */
    bool serve(Connection &c, short revents);
    std::string answer(const Connection &c, const std::string &line);

    PropertyStore &store_;
    SetHandler on_set_;
    std::string path_;
    int listen_fd_ = -1;
    uid_t own_uid_;
    std::chrono::milliseconds idle_limit_;
    std::list<Connection> conns_;
    /* No place could be made: the listening socket is left alone (its backlog waits) until a
     * connection closes, or until retry_accept_ when there is none to wait for. */
    bool accept_paused_ = false;
    std::chrono::steady_clock::time_point retry_accept_;
};

} // namespace ombrix_init

#endif

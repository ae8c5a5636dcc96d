/*
 * A Unix stream socket server of newline-terminated lines, served by whichever thread calls
 * poll_once (one at a time: the daemon's event thread, see RilEventLoop::serve). Lines from a
 * client go to the handler on that thread; lines to a client (or to all) may be queued from any
 * thread. A client that leaves is forgotten: lines queued for it are dropped.
 *
 * Only the daemon's own user, its group and root may connect (the socket is mode 0660 and each
 * peer's credentials are checked). The memory clients can hold is bounded: a client may be
 * paused (its further lines stay unread in the socket until it is resumed), a line past the
 * length limit is answered once and its client closed, the unfinished input of all clients
 * together is bounded (past it the client holding the most is closed), and the output waiting
 * for clients that do not read is bounded per client and for all of them together.
 *
 * So are the descriptors they can hold: the clients of one user, and of all users, are capped
 * well below the process's descriptor limit (read again at every round of accepting), leaving
 * room for the library's own ports, property connections and event descriptors. A connection
 * past a cap is closed as soon as it is accepted, so the listening queue never fills.
 *
 * A round costs what its ready clients cost, not what all connected clients do: each client is
 * registered with epoll once, its interest changed only when its state changes (paused, writing
 * blocked, finishing), and the clients with output held for the next round are kept in a list.
 * When most clients have left, the memory they held is given back to the system.
 */
#ifndef RILD_LINE_SERVER_H
#define RILD_LINE_SERVER_H

#include "ril_event_loop.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>

class LineServer : public RilEventLoop::Poller {
  public:
    struct Handlers {
        std::function<void(std::uint64_t client)> connected;
        std::function<void(std::uint64_t client)> disconnected;
        std::function<void(std::uint64_t client, const std::string &line)> line;
        // A line longer than the limit: answered by the owner, then the client is closed.
        std::function<void(std::uint64_t client)> overlong;
    };
    static constexpr size_t kMaxLine = 1 << 20;              // bytes of one incoming line
    static constexpr size_t kMaxQueuedPerClient = 4u << 20;  // bytes waiting for one slow client
    static constexpr size_t kMaxQueuedTotal = 16u << 20;     // bytes waiting for all of them
    static constexpr size_t kMaxInputTotal = 16u << 20;      // bytes of unfinished input of all clients

    struct OutputStats {
        size_t queued = 0; // bytes waiting for clients now
        size_t peak = 0;   // the most that ever waited at once
        std::uint64_t shed = 0; // clients closed because they did not read
    };
    struct InputStats {
        size_t held = 0;        // bytes of the buffers holding input not yet handled as lines
        size_t peak = 0;        // the most that was ever held at once
        std::uint64_t shed = 0; // clients closed because their total reached its limit
    };
    // The most clients the descriptor limit allows: of one user, and of all together.
    struct ClientCaps {
        size_t per_uid = 0;
        size_t total = 0;
    };
    static ClientCaps client_caps();
    // What the polling thread did since the start: what a round costs and what it depends on.
    struct RoundStats {
        std::uint64_t rounds = 0;           // waits for the sockets
        std::uint64_t visited = 0;          // clients read, written or closed in rounds and flushes
        std::uint64_t interest_changes = 0; // changes of a client's registration
        std::uint64_t trims = 0;            // times the memory of clients that left was given back
    };

    explicit LineServer(Handlers h);
    ~LineServer() override;
    LineServer(const LineServer &) = delete;
    LineServer &operator=(const LineServer &) = delete;

    // Binds and listens at `path` (a stale socket file is replaced; a live one is an error).
    bool listen(const std::string &path, std::string &error);
    // One round: waits for the sockets (or wake(), or the time-out), then accepts, reads and
    // dispatches lines, and writes queued output.
    void poll_once(const std::chrono::nanoseconds *timeout) override;
    void wake() override;
    void flush() override;
    // Queues one line (a newline is appended) for a client; false when it is gone or closing.
    // With nothing queued before it, the line is written at once; with `next_round` it is held
    // for the next flush or poll_once instead and goes out with what was queued meanwhile (for
    // the thread that polls next, without a wake-up: see RilEventLoop::hold).
    bool send_to(std::uint64_t client, const std::string &line, bool next_round = false);
    void broadcast(const std::string &line);
    // A paused client's lines are not read until it is resumed (any thread may call this).
    void set_paused(std::uint64_t client, bool paused);
    size_t clients() const;
    OutputStats output_stats() const;
    InputStats input_stats() const;
    RoundStats round_stats() const;

  private:
    struct Client;
    // A warning that a client can make repeat at will: a burst, then one per interval, each
    // counting those left out since the last.
    class WarningLimit {
      public:
        // True when this one is to be logged; `left_out` is how many were not since the last.
        bool allow(std::uint64_t &left_out);

      private:
        unsigned burst_ = 0;
        std::chrono::steady_clock::time_point next_{};
        std::uint64_t left_out_ = 0;
    };
    void accept_clients();
    // False when the peer may not connect (refused in the log); its credentials in `cred`.
    bool peer_allowed(int fd, ucred &cred);
    // True when one more client of this peer's user stays within the caps (refused in the log
    // if not).
    bool within_caps(const ucred &cred, const ClientCaps &caps);
    // Takes one connection with the spare descriptor and closes it (at the descriptor limit).
    void refuse_with_spare();
    // After `c.in` changed: the input held by all clients follows it.
    void account_input(Client &c);
    // The input held by all clients back within its limit, closing those that hold the most.
    // False when `c` is to be closed.
    bool bound_input(Client &c);
    bool read_client(Client &c);  // false: close it
    bool dispatch_lines(Client &c); // false: close it
    bool write_client(Client &c); // false: close it
    bool write_locked(Client &c); // under lock_; false: close it
    void close_client(std::uint64_t id);
    // Under lock_: closes a client that does not read, with the reason in the log.
    void shed_locked(Client &c, const char *why);
    void release_output_locked(Client &c);
    // Under lock_: registers the events the client's state asks for, when they changed.
    void update_interest_locked(Client &c);
    void set_accepting(bool on);
    // After clients left: gives their memory back once most of the peak have gone.
    void release_memory();

    Handlers handlers_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    int epoll_fd_ = -1;
    std::string path_;
    mutable std::mutex lock_; // guards clients_, each client's output and flags, held_, resumed_, stats
    std::unordered_map<std::uint64_t, std::unique_ptr<Client>> clients_;
    OutputStats stats_;
    RoundStats rounds_;
    std::uint64_t next_id_ = 1;
    std::vector<std::uint64_t> held_;    // clients with output left for the next round
    std::vector<std::uint64_t> resumed_; // clients resumed since the last round
    InputStats input_;
    // The polling thread only:
    bool accept_paused_ = false; // out of descriptors without the spare: not accepting
    int spare_fd_ = -1;       // given up for a moment to refuse a connection at the descriptor limit
    size_t peak_clients_ = 0; // the most clients since memory was last given back
    size_t freed_input_ = 0;  // bytes of input buffers let go since memory was last given back
    bool shrink_lists_ = false;
    std::unordered_map<uid_t, size_t> per_uid_; // clients of each user
    WarningLimit cap_warnings_, input_warnings_;
    static constexpr int kEvents = 64;
    epoll_event events_[kEvents];
    std::vector<std::uint64_t> work_; // ids taken from held_ or resumed_ for one round
    std::string line_;                // the line being handled
    std::vector<std::uint64_t> gone_;
};

#endif

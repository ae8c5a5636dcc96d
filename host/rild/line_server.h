/*
 * A Unix stream socket server of newline-terminated lines, run by one poll thread.
 * Lines from a client go to the handler on that thread; lines to a client (or to all) may be
 * queued from any thread. A client that leaves is forgotten: lines queued for it are dropped.
 */
#ifndef RILD_LINE_SERVER_H
#define RILD_LINE_SERVER_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class LineServer {
  public:
    struct Handlers {
        std::function<void(std::uint64_t client)> connected;
        std::function<void(std::uint64_t client)> disconnected;
        std::function<void(std::uint64_t client, const std::string &line)> line;
        // A line longer than the limit: answered by the owner, then the client is closed.
        std::function<void(std::uint64_t client)> overlong;
    };
    static constexpr size_t kMaxLine = 1 << 20;         // bytes of one incoming line
    static constexpr size_t kMaxQueued = 16u << 20;     // bytes waiting for a slow client

    explicit LineServer(Handlers h);
    ~LineServer();
    LineServer(const LineServer &) = delete;
    LineServer &operator=(const LineServer &) = delete;

    // Binds and listens at `path` (a stale socket file is replaced; a live one is an error).
    bool listen(const std::string &path, std::string &error);
    // Starts the poll thread.
    void start();
    // Queues one line (a newline is appended) for a client; false when it is gone.
    bool send_to(std::uint64_t client, const std::string &line);
    void broadcast(const std::string &line);
    size_t clients() const;
    // Stops the poll thread and closes every socket.
    void stop();

  private:
    struct Client;
    void run();
    void wake();
    void accept_clients();
    bool read_client(Client &c);   // false: close it
    bool write_client(Client &c);  // false: close it
    void close_client(std::uint64_t id);

    Handlers handlers_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::string path_;
    mutable std::mutex lock_; // guards clients_ and each client's outgoing queue
    std::map<std::uint64_t, std::unique_ptr<Client>> clients_;
    std::uint64_t next_id_ = 1;
    bool stopping_ = false;
    bool accept_paused_ = false; // poll thread only
    std::thread thread_;
};

#endif

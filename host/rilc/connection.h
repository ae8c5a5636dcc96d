// rilc's connection to the radio daemon: JSON lines over its Unix socket.
#ifndef RILC_CONNECTION_H
#define RILC_CONNECTION_H

#include <chrono>
#include <optional>
#include <string>

namespace rilc {

class Connection {
  public:
    Connection() = default;
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool open(const std::string &path, std::string &error);
    // After a failed open: the socket is there but does not admit this user (the error says
    // so), which is not the same as no daemon at all.
    bool permission_refused() const { return permission_refused_; }
    bool send_line(const std::string &line);
    enum class Read { Line, Closed, TimedOut };
    // Next line, waiting until `deadline` (none: forever) or until `stop_fd` (a signalfd, or -1
    // for none) is readable, which also ends the wait as TimedOut.
    Read next_line(std::string &line, std::optional<std::chrono::steady_clock::time_point> deadline,
                   int stop_fd = -1);

  private:
    int fd_ = -1;
    bool permission_refused_ = false;
    std::string buf_;
};

}  // namespace rilc

#endif

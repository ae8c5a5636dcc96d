// The phone service's connection to the radio daemon, kept by a thread of its own: it
// connects, hands each line to the service's event thread in order, and when the daemon goes
// away (restarted by init after every unplug) connects again with a growing pause, logging
// each attempt.
#ifndef PHONE_RILD_LINK_H
#define PHONE_RILD_LINK_H

#include "connection.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace phone {

class RildLink {
  public:
    struct Handlers {
        // Each called on the link's thread; the owner passes them on to its own thread.
        std::function<void()> connected;
        std::function<void(std::string line)> line;
        std::function<void()> disconnected;
    };
    static constexpr std::chrono::milliseconds kFirstPause{100};
    static constexpr std::chrono::milliseconds kLongestPause{5000};

    RildLink(std::string path, Handlers handlers);
    ~RildLink();  // stop()
    RildLink(const RildLink &) = delete;
    RildLink &operator=(const RildLink &) = delete;

    void start();
    // Ends the connection and the thread (joined); no handler is called after it returns.
    void stop();
    // One line to the daemon, from any thread; false when not connected.
    bool send(const std::string &line);

  private:
    void run();
    bool pause(std::chrono::milliseconds how_long);  // false: stopping

    std::string path_;
    Handlers handlers_;
    int stop_fd_ = -1;
    std::mutex lock_;
    std::shared_ptr<rilc::Connection> conn_;
    std::thread thread_;
};

}  // namespace phone

#endif

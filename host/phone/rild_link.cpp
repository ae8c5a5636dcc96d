#include "rild_link.h"

#include <android/log.h>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace phone {

namespace {
constexpr const char *kTag = "ombrix-phone";
}

RildLink::RildLink(std::string path, Handlers handlers)
    : path_(std::move(path)), handlers_(std::move(handlers)), stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

RildLink::~RildLink()
{
    stop();
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

void RildLink::stop()
{
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
}

void RildLink::start() { thread_ = std::thread([this] { run(); }); }

bool RildLink::send(const std::string &line)
{
    std::shared_ptr<rilc::Connection> c;
    {
        std::lock_guard<std::mutex> g(lock_);
        c = conn_;
    }
    return c && c->send_line(line);
}

bool RildLink::pause(std::chrono::milliseconds how_long)
{
    pollfd p{stop_fd_, POLLIN, 0};
    for (;;) {
        int r = ::poll(&p, 1, static_cast<int>(how_long.count()));
        if (r < 0 && errno == EINTR) continue;
        return r == 0;
    }
}

void RildLink::run()
{
    std::chrono::milliseconds next_pause = kFirstPause;
    unsigned attempt = 0;
    for (;;) {
        auto c = std::make_shared<rilc::Connection>();
        std::string error;
        ++attempt;
        if (!c->open(path_, error)) {
            __android_log_print(ANDROID_LOG_INFO, kTag, "connecting to the radio daemon, attempt %u: %s; next in %lld ms",
                                attempt, error.c_str(), static_cast<long long>(next_pause.count()));
            if (!pause(next_pause)) return;
            next_pause = std::min(next_pause * 2, kLongestPause);
            continue;
        }
        attempt = 0;
        next_pause = kFirstPause;
        {
            std::lock_guard<std::mutex> g(lock_);
            conn_ = c;
        }
        handlers_.connected();
        bool stopping = false;
        for (;;) {
            std::string line;
            rilc::Connection::Read r = c->next_line(line, std::nullopt, stop_fd_);
            if (r == rilc::Connection::Read::Line) {
                handlers_.line(std::move(line));
                continue;
            }
            stopping = r == rilc::Connection::Read::TimedOut;  // only the stop descriptor ends the wait so
            break;
        }
        {
            std::lock_guard<std::mutex> g(lock_);
            conn_.reset();
        }
        if (stopping) return;
        handlers_.disconnected();
        // A daemon that went away is being restarted: give it a moment before the first try.
        if (!pause(next_pause)) return;
    }
}

}  // namespace phone

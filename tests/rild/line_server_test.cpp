// The clients' socket server of rild, in process: one thread polls it as the event thread does,
// clients are plain Unix sockets of the test.
#include "line_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds limit = 30s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class Peer {
  public:
    explicit Peer(const std::string &path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Peer() { close(); }
    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool ok() const { return fd_ >= 0; }
    bool send(const std::string &text)
    {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // The next line, waiting up to 30 s for it; empty when none came.
    std::string line()
    {
        for (;;) {
            size_t nl = in_.find('\n');
            if (nl != std::string::npos) {
                std::string l = in_.substr(0, nl);
                in_.erase(0, nl + 1);
                return l;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) return {};
            char buf[65536];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return {};
            in_.append(buf, static_cast<size_t>(n));
        }
    }
    // True when nothing arrives within `quiet`.
    bool silent_for(std::chrono::milliseconds quiet)
    {
        if (in_.find('\n') != std::string::npos) return false;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
    }

  private:
    int fd_ = -1;
    std::string in_;
};

// A server whose handler answers every line "<line>!" to its client: at once, or held for the
// next round when the line starts with "held"; a line "pause" pauses its client.
class LineServerTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/rild-line-server-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/socket";
        server_ = std::make_unique<LineServer>(LineServer::Handlers{
            [this](std::uint64_t c) {
                std::lock_guard<std::mutex> g(lock_);
                last_client_ = c;
            },
            [this](std::uint64_t) { ++disconnected_; },
            [this](std::uint64_t c, const std::string &l) {
                {
                    std::lock_guard<std::mutex> g(lock_);
                    lines_.push_back(l);
                }
                if (l == "pause") server_->set_paused(c, true);
                else if (answer_) server_->send_to(c, l + "!", l.rfind("held", 0) == 0);
            },
            nullptr,
        });
        std::string error;
        ASSERT_TRUE(server_->listen(path_, error)) << error;
        poller_ = std::thread([this] {
            const std::chrono::nanoseconds limit = 20ms;
            while (!stop_) server_->poll_once(&limit);
        });
    }
    void TearDown() override
    {
        stop_ = true;
        if (poller_.joinable()) poller_.join();
        server_.reset();
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> g(lock_);
        return lines_;
    }
    std::uint64_t last_client()
    {
        std::lock_guard<std::mutex> g(lock_);
        return last_client_;
    }
    std::vector<std::unique_ptr<Peer>> connect(int n)
    {
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < n; ++i) {
            peers.push_back(std::make_unique<Peer>(path_));
            EXPECT_TRUE(peers.back()->ok());
        }
        return peers;
    }

    std::string dir_, path_;
    std::unique_ptr<LineServer> server_;
    std::thread poller_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> answer_{true};
    std::atomic<int> disconnected_{0};
    std::mutex lock_;
    std::vector<std::string> lines_;
    std::uint64_t last_client_ = 0;
};

TEST_F(LineServerTest, ARoundCostsTheClientsThatAreReadyNotEveryConnectedOne)
{
    auto idle = connect(1000);
    Peer active(path_);
    ASSERT_TRUE(active.ok());
    ASSERT_TRUE(eventually([&] { return server_->clients() == 1001; }));

    const LineServer::RoundStats before = server_->round_stats();
    constexpr int kLines = 200;
    for (int i = 0; i < kLines; ++i) {
        // Answers written at once and answers held for the next round alike.
        const std::string l = (i % 2 ? "held " : "now ") + std::to_string(i);
        ASSERT_TRUE(active.send(l + "\n"));
        ASSERT_EQ(active.line(), l + "!");
    }
    const LineServer::RoundStats after = server_->round_stats();
    // Each line is read once and a held answer flushed once; the idle clients are never looked at.
    EXPECT_LE(after.visited - before.visited, 3u * kLines);
    // Nobody's state changed: no registration was touched.
    EXPECT_EQ(after.interest_changes, before.interest_changes);
}

TEST_F(LineServerTest, OutputTheSocketCannotTakeIsWrittenInOrderOnceTheClientReads)
{
    Peer slow(path_);
    ASSERT_TRUE(slow.ok());
    ASSERT_TRUE(eventually([&] { return server_->clients() == 1; }));
    const std::uint64_t id = last_client();
    const LineServer::RoundStats before = server_->round_stats();
    // About 2 MB, far more than a socket buffer holds, well below the limit for one client.
    const std::string filler(1000, 'x');
    constexpr int kLines = 2000;
    for (int i = 0; i < kLines; ++i) ASSERT_TRUE(server_->send_to(id, std::to_string(i) + " " + filler));
    EXPECT_GT(server_->output_stats().queued, 0u);
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(slow.line(), std::to_string(i) + " " + filler) << "line " << i;
    EXPECT_TRUE(eventually([&] { return server_->output_stats().queued == 0; }));
    // Writing waited for the socket once it was full, and stopped waiting when all was written.
    EXPECT_GE(server_->round_stats().interest_changes - before.interest_changes, 2u);
    // A line after that goes out at once, as before the socket filled.
    ASSERT_TRUE(slow.send("now\n"));
    EXPECT_EQ(slow.line(), "now!");
}

TEST_F(LineServerTest, APausedClientIsNotReadUntilResumedAndThenItsWaitingLinesArrive)
{
    Peer p(path_);
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(eventually([&] { return server_->clients() == 1; }));
    const std::uint64_t id = last_client();
    // The pause comes with lines behind it in the same read, and more follow it.
    ASSERT_TRUE(p.send("pause\nheld 1\nnow 2\n"));
    ASSERT_TRUE(eventually([&] { return lines().size() == 1; }));
    ASSERT_TRUE(p.send("now 3\n"));
    EXPECT_TRUE(p.silent_for(200ms));
    EXPECT_EQ(lines(), std::vector<std::string>{"pause"});

    server_->set_paused(id, false);
    EXPECT_EQ(p.line(), "held 1!");
    EXPECT_EQ(p.line(), "now 2!");
    EXPECT_EQ(p.line(), "now 3!");

    // Paused again, its hang-up is still seen: it is forgotten with its unread lines.
    ASSERT_TRUE(p.send("pause\nnow 4\n"));
    ASSERT_TRUE(eventually([&] { return lines().size() == 5; }));
    p.close();
    EXPECT_TRUE(eventually([&] { return server_->clients() == 0 && disconnected_.load() == 1; }));
    EXPECT_EQ(lines().back(), "pause");
}

TEST_F(LineServerTest, WhenMostOfManyClientsHaveLeftTheirMemoryIsGivenBack)
{
    {
        // A few come and go: nothing to give back.
        auto few = connect(20);
        ASSERT_TRUE(eventually([&] { return server_->clients() == 20; }));
    }
    ASSERT_TRUE(eventually([&] { return server_->clients() == 0; }));
    EXPECT_EQ(server_->round_stats().trims, 0u);

    auto many = connect(300);
    ASSERT_TRUE(eventually([&] { return server_->clients() == 300; }));
    many.resize(100); // 200 leave
    ASSERT_TRUE(eventually([&] { return server_->clients() == 100; }));
    EXPECT_EQ(server_->round_stats().trims, 1u);
    // The clients still there are served as before.
    ASSERT_TRUE(many.front()->send("now 1\n"));
    EXPECT_EQ(many.front()->line(), "now 1!");
}

} // namespace

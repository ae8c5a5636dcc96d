// The clients' socket server of rild, in process: one thread polls it as the event thread does,
// clients are plain Unix sockets of the test.
#include "line_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
    // Writes it all (false when the server closed the connection on the way).
    bool send_all(const std::string &text)
    {
        for (size_t off = 0; off < text.size();) {
            ssize_t n = ::send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // True when the server has closed the connection by now (anything it sent is skipped).
    bool closed_now()
    {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) return false;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
            if (n < 0) return false;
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
        // Read once, at the first line logged (each test runs in a process of its own).
        ::setenv("OMBRIX_LOG_FILE", (dir_ + "/log").c_str(), 1);
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile_), 0);
        // The server's caps follow this process's limit: the shell's soft one must not decide
        // how many clients a case may open.
        rlimit up = nofile_;
        if (up.rlim_cur < 65536) up.rlim_cur = std::min<rlim_t>(up.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &up);
        start_server();
    }
    void TearDown() override
    {
        stop_server();
        ::setrlimit(RLIMIT_NOFILE, &nofile_);
        ::unlink(path_.c_str());
        ::unlink((dir_ + "/log").c_str());
        ::rmdir(dir_.c_str());
    }
    void start_server()
    {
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
        stop_ = false;
        poller_ = std::thread([this] {
            const std::chrono::nanoseconds limit = 20ms;
            while (!stop_) server_->poll_once(&limit);
        });
    }
    void stop_server()
    {
        stop_ = true;
        if (poller_.joinable()) poller_.join();
        server_.reset();
    }
    // Takes every descriptor the limit leaves; false when something else than the limit stopped
    // it. (No gtest scope helper while none is left: UBSan's check of its type needs one.)
    static bool take_descriptors(std::vector<int> &taken)
    {
        for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) taken.push_back(fd);
        return errno == EMFILE;
    }
    std::string log()
    {
        std::ifstream f(dir_ + "/log");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Lowers the descriptor limit of this process (server and clients alike).
    void limit_descriptors(rlim_t n)
    {
        rlimit r = nofile_;
        r.rlim_cur = n;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0);
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> g(lock_);
        return lines_;
    }
    // The id of the one client, once the server has told the handler of it: the server counts
    // a client before its connected handler has run.
    std::uint64_t connected_client()
    {
        auto last = [this] {
            std::lock_guard<std::mutex> g(lock_);
            return last_client_;
        };
        EXPECT_TRUE(eventually([&] { return last() != 0 && server_->clients() == 1; }));
        return last();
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
    rlimit nofile_{};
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
    if (LineServer::client_caps().per_uid < 1001) GTEST_SKIP() << "the descriptor limit is too low for 1001 clients";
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
    const std::uint64_t id = connected_client();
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
    const std::uint64_t id = connected_client();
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

// ---- what clients can hold of the daemon's memory and descriptors ----

TEST_F(LineServerTest, UnfinishedLinesOfAllClientsAreBoundedByClosingTheLargestHolders)
{
    // Each holds a line just below the length limit, never ended; together far past the bound.
    constexpr int kHogs = 24;
    const std::string unfinished(1000000, 'x');
    auto hogs = connect(kHogs);
    for (auto &h : hogs) h->send_all(unfinished); // may fail: the server closes some on the way
    const size_t kept_whole = LineServer::kMaxInputTotal / (1u << 20);
    ASSERT_TRUE(eventually([&] { return server_->input_stats().shed >= kHogs - kept_whole; }))
        << "held " << server_->input_stats().held << " bytes, shed " << server_->input_stats().shed;
    EXPECT_LE(server_->input_stats().held, LineServer::kMaxInputTotal);
    EXPECT_TRUE(eventually([&] {
        int closed = 0;
        for (auto &h : hogs) closed += h->closed_now() ? 1 : 0;
        return closed == static_cast<int>(server_->input_stats().shed);
    }));
    EXPECT_NE(log().find("bytes of input without its end of line, the most of all clients"), std::string::npos);

    // A client with a short line is served though the total is at its bound: it costs a hog.
    const std::uint64_t shed = server_->input_stats().shed;
    Peer fair(path_);
    ASSERT_TRUE(fair.ok());
    ASSERT_TRUE(fair.send("now 1\n"));
    EXPECT_EQ(fair.line(), "now 1!");
    EXPECT_GE(server_->input_stats().shed, shed);

    // The hogs leave: their buffers are given back to the system, not kept for the next ones.
    const std::uint64_t trims = server_->round_stats().trims;
    hogs.clear();
    ASSERT_TRUE(eventually([&] { return server_->clients() == 1; }));
    EXPECT_LT(server_->input_stats().held, 4096u);
    EXPECT_GT(server_->round_stats().trims, trims);
    ASSERT_TRUE(fair.send("now 2\n"));
    EXPECT_EQ(fair.line(), "now 2!");
}

TEST_F(LineServerTest, AClientThatSentOneLongLineDoesNotKeepItsBuffer)
{
    Peer p(path_);
    ASSERT_TRUE(p.ok());
    const std::string line(900000, 'y');
    ASSERT_TRUE(p.send_all(line + "\nnow 1\n"));
    EXPECT_EQ(p.line(), line + "!");
    EXPECT_EQ(p.line(), "now 1!");
    // Many such clients staying connected would otherwise hold a buffer of 1 MiB each.
    EXPECT_LT(server_->input_stats().held, 4096u);
    EXPECT_GE(server_->input_stats().peak, line.size());
}

namespace {

// Opens n connections and sends each a line: how many were answered and how many closed by
// the server instead (answered + closed < n: some neither, left waiting).
std::pair<int, int> open_and_try(const std::string &path, int n, std::vector<std::unique_ptr<Peer>> &kept)
{
    int answered = 0, closed = 0;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < n; ++i) peers.push_back(std::make_unique<Peer>(path));
    for (int i = 0; i < n; ++i) {
        Peer &p = *peers[static_cast<size_t>(i)];
        const std::string l = "now " + std::to_string(i);
        p.send(l + "\n"); // fails on a connection closed already
        const std::string answer = p.ok() ? p.line() : std::string();
        if (answer == l + "!") {
            ++answered;
            kept.push_back(std::move(peers[static_cast<size_t>(i)]));
        } else if (p.ok() && p.closed_now()) {
            ++closed;
        }
    }
    return {answered, closed};
}

// In a child running as `uid` (with this process's group, which the server lets in): opens n
// connections, writes how many were answered and closed to the report pipe, and holds them
// until the hold pipe is closed. Its pid.
pid_t clients_of_user(uid_t uid, const std::string &path, int n, const int report[2], const int hold[2])
{
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::close(report[0]);
    ::close(hold[1]);
    if (::setuid(uid) != 0) ::_exit(3);
    std::vector<std::unique_ptr<Peer>> kept;
    auto [answered, closed] = open_and_try(path, n, kept);
    int figures[2] = {answered, closed};
    if (::write(report[1], figures, sizeof figures) != sizeof figures) ::_exit(4);
    char c;
    while (::read(hold[0], &c, 1) > 0) {
    }
    ::_exit(0);
}

} // namespace

TEST_F(LineServerTest, ConnectionsPastTheCapsAreClosedAtOnceAndOtherUsersStillGetIn)
{
    // Caps of a small limit: a quarter (at least 64) is left to the rest of the process, the
    // clients of one user may hold half of what remains.
    limit_descriptors(128);
    const LineServer::ClientCaps caps = LineServer::client_caps();
    ASSERT_EQ(caps.total, 64u);
    ASSERT_EQ(caps.per_uid, 32u);

    std::vector<std::unique_ptr<Peer>> mine;
    auto [answered, closed] = open_and_try(path_, 40, mine);
    EXPECT_EQ(answered, 32);
    EXPECT_EQ(closed, 8) << "every connection past the cap is closed, none left waiting";
    EXPECT_NE(log().find("connection of uid " + std::to_string(::geteuid())), std::string::npos);
    EXPECT_NE(log().find("refused: 32 clients of that user"), std::string::npos) << log();

    // One leaves: the next connection of the same user takes its place.
    mine.pop_back();
    ASSERT_TRUE(eventually([&] { return server_->clients() == 31; }));
    {
        std::vector<std::unique_ptr<Peer>> again;
        EXPECT_EQ(open_and_try(path_, 1, again).first, 1);
        mine.push_back(std::move(again.front()));
    }

    if (::geteuid() != 0) GTEST_SKIP() << "needs root for clients of other users";
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    int report[2], hold[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    pid_t other = clients_of_user(65534, path_, 40, report, hold);
    ASSERT_GT(other, 0);
    int figures[2] = {-1, -1};
    ASSERT_EQ(::read(report[0], figures, sizeof figures), static_cast<ssize_t>(sizeof figures));
    EXPECT_EQ(figures[0], 32) << "another user gets its own share";
    EXPECT_EQ(figures[1], 8);
    // Both shares taken: a third user finds the total reached.
    pid_t third = clients_of_user(65533, path_, 1, report, hold);
    ASSERT_GT(third, 0);
    ASSERT_EQ(::read(report[0], figures, sizeof figures), static_cast<ssize_t>(sizeof figures));
    EXPECT_EQ(figures[0], 0);
    EXPECT_EQ(figures[1], 1);
    EXPECT_EQ(server_->clients(), caps.total);
    // The clients already there are served as before.
    ASSERT_TRUE(mine.front()->send("now x\n"));
    EXPECT_EQ(mine.front()->line(), "now x!");
    ::close(hold[1]);
    int st = 0;
    EXPECT_EQ(::waitpid(other, &st, 0), other);
    EXPECT_EQ(::waitpid(third, &st, 0), third);
    ::close(hold[0]);
    ::close(report[0]);
    ::close(report[1]);
}

TEST_F(LineServerTest, WithNoDescriptorLeftAConnectionIsClosedAtOnceNotLeftWaiting)
{
    limit_descriptors(256);
    // Every descriptor but one taken (as by the library's own), then a client takes the last.
    std::vector<int> taken;
    ASSERT_TRUE(take_descriptors(taken));
    ::close(taken.back());
    taken.pop_back();
    Peer waiting(path_);
    ASSERT_TRUE(waiting.ok());
    EXPECT_TRUE(eventually([&] { return waiting.closed_now(); })) << "the connection waits in the queue";
    EXPECT_EQ(server_->clients(), 0u);
    waiting.close();

    for (int fd : taken) ::close(fd);
    Peer served(path_);
    ASSERT_TRUE(served.ok());
    ASSERT_TRUE(served.send("now 1\n"));
    EXPECT_EQ(served.line(), "now 1!");
}

TEST_F(LineServerTest, WithoutItsSpareDescriptorTheServerTakesConnectionsAgainOnceDescriptorsAreFree)
{
    // The server starts with its own three descriptors and no spare; then a client takes the
    // last one.
    stop_server();
    limit_descriptors(256);
    std::vector<int> taken;
    ASSERT_TRUE(take_descriptors(taken));
    ASSERT_GE(taken.size(), 4u);
    auto give_back = [&taken] {
        ::close(taken.back());
        taken.pop_back();
    };
    for (int i = 0; i < 3; ++i) give_back();
    start_server();
    give_back();
    Peer first(path_);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first.send("now 1\n"));
    // Rounds that began after the connection: the server has met the limit and stopped accepting.
    const std::uint64_t rounds = server_->round_stats().rounds;
    ASSERT_TRUE(eventually([&] { return server_->round_stats().rounds >= rounds + 3; }));
    EXPECT_EQ(server_->clients(), 0u);

    // The descriptors free up elsewhere in the process, not by a client leaving.
    for (int fd : taken) ::close(fd);
    EXPECT_EQ(first.line(), "now 1!");
    Peer second(path_);
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(second.send("now 2\n"));
    EXPECT_EQ(second.line(), "now 2!");
}

} // namespace

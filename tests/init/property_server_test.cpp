/*
 * The property service under a flood of connections, run in the test's own process: the test
 * takes the turns of init's poll loop itself, so it can act exactly where a real client races
 * the service (between the service's poll and its accepting the next connection).
 */
#include "property_server.h"
#include "property_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace ombrix_init;

namespace {

constexpr size_t kLimit = 256; /* the service's connection limit */

class FloodedPropertyService : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ombrix-props-flood-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/property_service";
        ASSERT_EQ(store_.set("test.key", "value"), "");
        std::string error;
        ASSERT_TRUE(server_.open(path_, error)) << error;
    }

    void TearDown() override
    {
        for (int fd : clients_) close(fd);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    /* One turn of init's loop, without waiting. `between` runs after the poll and before its
     * results are processed: what a client does while the service is busy. */
    void turn(const std::function<void()> &between = {})
    {
        std::vector<pollfd> fds;
        server_.add_pollfds(fds);
        ASSERT_GE(poll(fds.data(), fds.size(), 0), 0);
        if (between) between();
        server_.process(fds.data(), fds.size());
    }

    /* A connected client; while the backlog is full the service takes turns. */
    int connect_client()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        EXPECT_GE(fd, 0);
        clients_.push_back(fd);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        for (int tries = 0; connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0; ++tries) {
            EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
            if (errno != EAGAIN || tries > 1000) return fd;
            turn();
        }
        return fd;
    }

    static void write_text(int fd, const std::string &text)
    {
        ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }

    /* n clients that connect and never write, the service taking a turn after each. */
    std::vector<int> silent_flood(size_t n)
    {
        std::vector<int> fds;
        for (size_t i = 0; i < n; ++i) {
            fds.push_back(connect_client());
            turn();
        }
        return fds;
    }

    /* Everything the service sends until it closes, taking turns while it has not; "(reset)"
     * when it dropped the connection with the request unread. */
    std::string answer(int fd)
    {
        std::string reply;
        for (int turns = 0; turns < 1000; ++turns) {
            char buf[512];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                reply.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) return reply;
            if (errno == ECONNRESET) return reply + "(reset)";
            turn();
        }
        return reply + "(no end)";
    }

    /* True when the service has closed the connection (it was evicted). */
    static bool closed_by_service(int fd)
    {
        char c;
        ssize_t n = recv(fd, &c, 1, MSG_PEEK);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    std::string dir_, path_;
    PropertyStore store_{""};
    /* Deadlines far beyond the test: only the flood may close a connection. */
    PropertyServer server_{store_, [this](const std::string &k, const std::string &v) { return store_.set(k, v); },
                           std::chrono::hours(1)};
    std::vector<int> clients_;
};

TEST_F(FloodedPropertyService, ClientsThatHaveWrittenAreAnsweredAndOnlySilentOnesMakeRoom)
{
    /* A has connected; its request arrives just after the service's poll, in the turn that
     * finds every place taken. */
    int a = connect_client();
    turn();
    /* P has sent the first half of its request. */
    int p = connect_client();
    write_text(p, "GET test.k");
    turn();
    std::vector<int> silent = silent_flood(kLimit - 2);
    connect_client();
    turn([&] { write_text(a, "GET test.key\n"); });

    /* The flood goes on past the limit, with clients writing their requests in it. */
    std::vector<int> writers;
    for (int i = 0; i < 10; ++i) {
        std::vector<int> more = silent_flood(10);
        silent.insert(silent.end(), more.begin(), more.end());
        writers.push_back(connect_client());
        turn([&] { write_text(writers.back(), "GET test.key\n"); });
    }
    write_text(p, "ey\n");

    EXPECT_EQ(answer(a), "V value\n");
    EXPECT_EQ(answer(p), "V value\n") << "a client that has sent part of its request is not idle";
    for (int w : writers) EXPECT_EQ(answer(w), "V value\n");
    /* Oldest first: the first silent clients made room, the last ones are still connected. */
    EXPECT_TRUE(closed_by_service(silent.front()));
    EXPECT_FALSE(closed_by_service(silent.back()));
    int late = connect_client();
    write_text(late, "SET test.key later\n");
    EXPECT_EQ(answer(late), "OK\n");
    EXPECT_EQ(store_.get("test.key"), "later");
}

TEST_F(FloodedPropertyService, WhenEveryConnectionHasSentSomethingNewOnesWaitTheirTurn)
{
    std::vector<int> partial;
    for (size_t i = 0; i < kLimit; ++i) {
        partial.push_back(connect_client());
        write_text(partial.back(), "GET test.");
        turn();
    }
    int waiting = connect_client();
    write_text(waiting, "GET test.key\n");
    for (int i = 0; i < 20; ++i) turn();
    for (int fd : partial) ASSERT_FALSE(closed_by_service(fd)) << "a client in the middle of its request was dropped";

    write_text(partial.front(), "key\n");
    EXPECT_EQ(answer(partial.front()), "V value\n");
    EXPECT_EQ(answer(waiting), "V value\n") << "the connection waiting in the backlog is taken once a place is free";
    for (size_t i = 1; i < partial.size(); ++i) write_text(partial[i], "key\n");
    for (size_t i = 1; i < partial.size(); ++i) EXPECT_EQ(answer(partial[i]), "V value\n");
}

} // namespace

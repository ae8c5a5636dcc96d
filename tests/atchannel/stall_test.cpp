/*
 * The AT channel when the tty's bytes are taken by something else between the reader's wake-up
 * and its read: another open of the same port, or the reader of a channel closed meanwhile.
 * epoll_wait and read are interposed, so that the test can hold a reader right after the tty
 * woke it and see when a reader goes to read. Built without sanitizers only: their runtimes
 * interpose the same calls.
 */
#include "atchannel.h"

#include "atchannel_testing.h"
#include "pty_modem.h"

#include <platform/host_testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <dlfcn.h>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <string>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

/* ---- the interposition ---- */

std::mutex g_hook;
std::condition_variable g_hookCond;
bool g_holding = false;     /* hold every epoll_wait that reports a tty ready */
int g_held = 0;             /* waits held so far */
int g_released = 0;         /* held waits let go, in the order they were held */
dev_t g_tty = 0;            /* the test's pty, for counting reads of it */
int g_ttyReads = 0;         /* reads of it begun on the channel's threads */
thread_local bool t_testThread = false;

bool isCharDevice(int fd, dev_t *rdev = nullptr)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    if (rdev != nullptr) *rdev = st.st_rdev;
    return true;
}

void holdIfTtyReady(const epoll_event *events, int n)
{
    bool tty = false;
    for (int i = 0; i < n; ++i) tty = tty || isCharDevice(events[i].data.fd);
    std::unique_lock<std::mutex> g(g_hook);
    if (!tty || !g_holding) return;
    const int ticket = g_held++;
    g_hookCond.notify_all();
    g_hookCond.wait(g, [ticket] { return g_released > ticket; });
}

void countTtyRead(int fd)
{
    dev_t rdev = 0;
    if (t_testThread || !isCharDevice(fd, &rdev)) return;
    std::lock_guard<std::mutex> g(g_hook);
    if (g_tty == 0 || rdev != g_tty) return;
    ++g_ttyReads;
    g_hookCond.notify_all();
}

} // namespace

extern "C" int epoll_wait(int epfd, epoll_event *events, int maxevents, int timeout)
{
    using Fn = int (*)(int, epoll_event *, int, int);
    static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "epoll_wait"));
    const int n = real(epfd, events, maxevents, timeout);
    if (n > 0) holdIfTtyReady(events, n);
    return n;
}

extern "C" ssize_t read(int fd, void *buf, size_t count)
{
    using Fn = ssize_t (*)(int, void *, size_t);
    static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "read"));
    countTtyRead(fd);
    return real(fd, buf, count);
}

namespace {

std::mutex g_lock;
std::vector<std::string> g_unsolicited;

void onUnsolicited(const char *line, const char *)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_unsolicited.emplace_back(line);
}

std::vector<std::string> unsolicited()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_unsolicited;
}

/* Waits (10 s at most) until n waits are held. */
bool waitHeld(int n)
{
    std::unique_lock<std::mutex> g(g_hook);
    return g_hookCond.wait_for(g, std::chrono::seconds(10), [n] { return g_held >= n; });
}

void holdReaders(bool on)
{
    std::lock_guard<std::mutex> g(g_hook);
    g_holding = on;
}

void releaseOne()
{
    std::lock_guard<std::mutex> g(g_hook);
    ++g_released;
    g_hookCond.notify_all();
}

int ttyReads()
{
    std::lock_guard<std::mutex> g(g_hook);
    return g_ttyReads;
}

bool waitTtyReads(int n)
{
    std::unique_lock<std::mutex> g(g_hook);
    return g_hookCond.wait_for(g, std::chrono::seconds(10), [n] { return g_ttyReads >= n; });
}

class ATChannelStall : public testing::Test {
  protected:
    void SetUp() override
    {
        t_testThread = true;
        hostplatform::clock_set_scale(1.0, 1.0);
        const int tty = modem.takeTty();
        dev_t rdev = 0;
        ASSERT_TRUE(isCharDevice(tty, &rdev));
        {
            std::lock_guard<std::mutex> g(g_hook);
            g_tty = rdev;
        }
        ASSERT_EQ(at_open(tty, onUnsolicited), 0);
    }
    void TearDown() override
    {
        holdReaders(false);
        {
            std::lock_guard<std::mutex> g(g_hook);
            g_released = g_held;
            g_hookCond.notify_all();
        }
        at_close();
    }

    /* Leaves the reader in a read of a tty whose bytes another open of the port took. */
    void starveTheReader()
    {
        const int other = ::open(modem.ttyPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        holdReaders(true);
        modem.send("\r\nRING\r\n");
        ASSERT_TRUE(waitHeld(1));
        char buf[64];
        EXPECT_GT(::read(other, buf, sizeof buf), 0);
        ::close(other);
        holdReaders(false);
        const int reads = ttyReads();
        releaseOne();
        ASSERT_TRUE(waitTtyReads(reads + 1));
    }

    /* The result, or the modem answers once the wait has shown the fault. */
    int resultWithin10s(std::future<int> &result)
    {
        const bool ready = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(ready) << "the sender waits for the modem to send again";
        if (!ready) modem.send("\r\nOK\r\n");
        return result.get();
    }

    PtyModem modem;
};

TEST_F(ATChannelStall, CommandTimesOutWhileTheReaderFindsNothingToRead)
{
    starveTheReader();
    auto result = std::async(std::launch::async, [] { return at_send_command_timeout("AT+CSQ", 50, nullptr); });
    EXPECT_EQ(resultWithin10s(result), AT_ERROR_TIMEOUT);
    /* The channel still serves the next command. */
    auto next = std::async(std::launch::async, [] { return at_send_command("AT", nullptr); });
    EXPECT_EQ(modem.expectCommand(), "AT+CSQ");
    EXPECT_EQ(modem.expectCommand(), "AT");
    modem.send("\r\nOK\r\n");
    EXPECT_EQ(next.get(), 0);
}

TEST_F(ATChannelStall, CloseFreesASenderWhileTheReaderFindsNothingToRead)
{
    starveTheReader();
    auto result = std::async(std::launch::async, [] { return at_send_command_timeout("AT+COPS=?", 0, nullptr); });
    EXPECT_EQ(modem.expectCommand(), "AT+COPS=?");
    auto closing = std::async(std::launch::async, [] {
        at_close();
        return 0;
    });
    EXPECT_EQ(resultWithin10s(result), AT_ERROR_CHANNEL_CLOSED);
    EXPECT_EQ(resultWithin10s(closing), 0);
}

/* The port closed and opened again: both descriptors read the same input queue, and the bytes
 * that woke the old reader belong to the new channel. */
TEST_F(ATChannelStall, ReaderOfAClosedChannelLeavesTheReopenedPortsBytes)
{
    holdReaders(true);
    modem.send("\r\n+CREG: 1\r\n");
    ASSERT_TRUE(waitHeld(1)); /* the old reader, woken */
    at_close();
    const int again = ::open(modem.ttyPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(again, 0);
    ASSERT_EQ(at_open(again, onUnsolicited), 0);
    ASSERT_TRUE(waitHeld(2)); /* the new reader, woken by the same bytes */
    holdReaders(false);
    releaseOne();
    ASSERT_TRUE(eventually([] { return at_test_running_readers() == 1; }));
    releaseOne();
    const bool delivered = eventually([] { return !unsolicited().empty(); });
    EXPECT_TRUE(delivered);
    if (!delivered) modem.send("\r\n"); /* frees a reader left in read() */
    EXPECT_EQ(unsolicited(), std::vector<std::string>{"+CREG: 1"});
}

} // namespace

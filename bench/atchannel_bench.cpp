/*
 * What the AT channel costs on top of the tty it drives.
 *
 * Round trip: one command answered by a responder thread on the other side of a pty, through
 * the channel and, as the floor, by a bare write and blocking reads on the same pty.
 * Reader throughput: one million unsolicited lines through the reader, the sorting and the
 * handler call, against a bare memchr split of the same bytes.
 */
#include "atchannel.h"

#include <android/log.h>
#include <platform/host_testing.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

std::string multiLineAnswer()
{
    std::string a = "\r\n";
    for (int i = 1; i <= 20; ++i)
        a += "+CMGL: " + std::to_string(i) + ",1,,23\r\n07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07\r\n";
    return a + "\r\nOK\r\n";
}

/* A pty whose master side answers every command line: "+CMGL" with 20 entries, anything
 * else with OK. */
class Responder {
  public:
    Responder()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ::grantpt(master_);
        ::unlockpt(master_);
        char name[128];
        ::ptsname_r(master_, name, sizeof name);
        tty_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        ::tcgetattr(tty_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(tty_, TCSANOW, &t);
        thread_ = std::thread([this] { run(); });
        thread_.detach();
    }
    int tty() const { return tty_; }

  private:
    void run()
    {
        const std::string ok = "\r\nOK\r\n";
        const std::string list = multiLineAnswer();
        std::string pending;
        char buf[512];
        for (;;) {
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) return;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t cr;
            while ((cr = pending.find('\r')) != std::string::npos) {
                const std::string &answer = pending.compare(0, 7, "AT+CMGL") == 0 ? list : ok;
                if (::write(master_, answer.data(), answer.size()) < 0) return;
                pending.erase(0, cr + 1);
            }
        }
    }
    int master_ = -1;
    int tty_ = -1;
    std::thread thread_;
};

Responder &responder()
{
    static Responder *r = new Responder;
    return *r;
}

void quietLog()
{
    /* Lines are still formatted, as on a device; only the host's printing is left out. */
    hostplatform::log_set_min_priority(ANDROID_LOG_ERROR);
}

/* Writes the command and reads until the answer's final "OK" line: no channel in between. */
void bareExchange(int fd, const char *command, std::size_t answerSize)
{
    if (::write(fd, command, std::strlen(command)) < 0) std::abort();
    char buf[8192];
    std::size_t got = 0;
    while (got < answerSize) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) std::abort();
        got += static_cast<std::size_t>(n);
    }
}

void BM_RoundTrip_BarePty(benchmark::State &state)
{
    quietLog();
    const int fd = responder().tty();
    for (auto _ : state) bareExchange(fd, "AT\r", 6);
}

void BM_MultiLine20_BarePty(benchmark::State &state)
{
    quietLog();
    const int fd = responder().tty();
    const std::size_t size = multiLineAnswer().size();
    for (auto _ : state) bareExchange(fd, "AT+CMGL=4\r", size);
}

void openChannelOnce()
{
    static bool opened = false;
    if (!opened) {
        /* The same pty as the floor, from here on read by the channel's reader. */
        opened = at_open(responder().tty(), nullptr) == 0;
        if (!opened) std::abort();
    }
}

void BM_RoundTrip_Channel(benchmark::State &state)
{
    quietLog();
    openChannelOnce();
    for (auto _ : state) {
        if (at_send_command("AT", nullptr) != 0) state.SkipWithError("command failed");
    }
}

void BM_MultiLine20_Channel(benchmark::State &state)
{
    quietLog();
    openChannelOnce();
    for (auto _ : state) {
        ATResponseHandle resp;
        if (at_send_command_multiline("AT+CMGL=4", "+CMGL:", resp.out()) != 0 || !resp.ok())
            state.SkipWithError("command failed");
    }
}

constexpr int kLines = 1000000;

const std::string &unsolicitedStream()
{
    static const std::string *s = [] {
        auto *out = new std::string;
        for (int i = 0; i < kLines; ++i) out->append(i % 2 ? "+CREG: 1,\"25AF\",\"0001B2C3\"\r\n" : "+CSQ: 17,99\r\n");
        return out;
    }();
    return *s;
}

std::mutex g_countLock;
std::condition_variable g_countCond;
int g_count = 0;

void countLine(const char *, const char *)
{
    std::lock_guard<std::mutex> g(g_countLock);
    if (++g_count == kLines) g_countCond.notify_all();
}

void BM_ReaderThroughput_Channel(benchmark::State &state)
{
    quietLog();
    const std::string &bytes = unsolicitedStream();
    for (auto _ : state) {
        int sv[2];
        if (::pipe2(sv, O_CLOEXEC) != 0) std::abort();
        ::fcntl(sv[1], F_SETPIPE_SZ, 1 << 20);
        {
            std::lock_guard<std::mutex> g(g_countLock);
            g_count = 0;
        }
        if (at_open(sv[0], countLine) != 0) std::abort();
        std::thread writer([&] {
            std::size_t off = 0;
            while (off < bytes.size()) {
                ssize_t n = ::write(sv[1], bytes.data() + off, bytes.size() - off);
                if (n <= 0) std::abort();
                off += static_cast<std::size_t>(n);
            }
        });
        {
            std::unique_lock<std::mutex> g(g_countLock);
            g_countCond.wait(g, [] { return g_count == kLines; });
        }
        writer.join();
        at_close();
        ::close(sv[1]);
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_ReaderThroughput_MemchrSplit(benchmark::State &state)
{
    const std::string &bytes = unsolicitedStream();
    for (auto _ : state) {
        const char *p = bytes.data();
        const char *end = p + bytes.size();
        int lines = 0;
        while (const void *nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
            ++lines;
            p = static_cast<const char *>(nl) + 1;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}

/* One wake-up of a thread waiting on a condition variable, the hop the channel adds between its
 * reader and the sender: half of this ping-pong's time. */
void BM_ThreadWakeup_PingPong(benchmark::State &state)
{
    std::mutex m;
    std::condition_variable cv;
    int turn = 0; /* 1: the partner's turn, 2: back to the caller, 3: stop */
    std::thread partner([&] {
        std::unique_lock<std::mutex> g(m);
        for (;;) {
            cv.wait(g, [&] { return turn == 1 || turn == 3; });
            if (turn == 3) return;
            turn = 2;
            g.unlock();
            cv.notify_all();
            g.lock();
        }
    });
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> g(m);
            turn = 1;
        }
        cv.notify_all();
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return turn == 2; });
    }
    {
        std::lock_guard<std::mutex> g(m);
        turn = 3;
    }
    cv.notify_all();
    partner.join();
}

} // namespace

BENCHMARK(BM_ThreadWakeup_PingPong)->UseRealTime();
BENCHMARK(BM_RoundTrip_BarePty)->UseRealTime();
BENCHMARK(BM_MultiLine20_BarePty)->UseRealTime();
BENCHMARK(BM_RoundTrip_Channel)->UseRealTime();
BENCHMARK(BM_MultiLine20_Channel)->UseRealTime();
BENCHMARK(BM_ReaderThroughput_Channel)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReaderThroughput_MemchrSplit)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

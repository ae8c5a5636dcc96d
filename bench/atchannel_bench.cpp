/*
 * What the AT channel costs on top of the tty it drives, each figure against a floor measured
 * in the same run, on the same pty, in interleaved rounds (so a change of machine load hits
 * both alike):
 *  - round trip: at_send_command("AT") answered by a responder on the pty's other side, against
 *    one thread that writes the command and reads the answer (the least any channel can do on
 *    that tty), and, as reports, against a bare two-thread hand-off (the sender writes and
 *    sleeps, a reader thread reads the answer and wakes it: a channel whose reader thread sorts
 *    every line, without the channel), the same with its reader sleeping in epoll_wait as a
 *    reader that at_close can stop must, and the same with its sender also waiting with a
 *    time-out as every command does; and against one thread that makes the channel's own system
 *    calls, which leaves the channel's own work as the difference;
 *  - a 41-line answer, against one thread that writes the command and reads and splits the 41
 *    lines, and against the two-thread hand-off;
 *  - reader throughput: unsolicited lines through the reader, the sorting and the handler, at
 *    the production log level (I) and at D, read from a pipe filled in advance, against a loop
 *    that reads the same bytes from such a pipe and splits them with memchr (at D, writing each
 *    line to the log file as well), so that the floor is the parsing and not the pty;
 *  - the secret mask on a modem line, against one scan of the line for its markers.
 */
#include "at_secrets.h"
#include "atchannel.h"
#include "bench_report.h"

#include <android/log.h>
#include <platform/host_testing.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

int at_test_running_readers();

namespace {

struct Pty {
    int master = -1;
    int tty = -1;
    char name[128] = {};
    Pty()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::abort();
        if (::ptsname_r(master, name, sizeof name) != 0) std::abort();
        tty = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (tty < 0) std::abort();
        for (int fd : {tty, master}) {
            termios t{};
            ::tcgetattr(fd, &t);
            ::cfmakeraw(&t);
            ::tcsetattr(fd, TCSANOW, &t);
        }
    }
};

void writeAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) std::abort();
        p += w;
        n -= static_cast<size_t>(w);
    }
}

std::string listAnswer()
{
    std::string a = "\r\n";
    for (int i = 1; i <= 20; ++i)
        a += "+CMGL: " + std::to_string(i) +
             ",1,,23\r\n07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07\r\n";
    return a + "\r\nOK\r\n";
}

/* The modem's side: "+CMGL" gets 20 entries, any other command OK. */
void respond(int master)
{
    const std::string ok = "\r\nOK\r\n";
    const std::string list = listAnswer();
    std::string pending;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) return;
        pending.append(buf, static_cast<size_t>(n));
        size_t cr;
        while ((cr = pending.find('\r')) != std::string::npos) {
            const std::string &answer = pending.compare(0, 7, "AT+CMGL") == 0 ? list : ok;
            writeAll(master, answer.data(), answer.size());
            pending.erase(0, cr + 1);
        }
    }
}

void waitReadersEnded()
{
    while (at_test_running_readers() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

/* ---- round trip ---- */

/* An epoll instance that waits for input on fd. */
int epollOn(int fd)
{
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (ep < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) std::abort();
    return ep;
}

/* The channel gets the port opened anew, as the connection loop opens it: it makes its open
 * file non-blocking, which the floors' blocking reads on `tty` must not share. */
double channelRoundTrips(const Pty &pty, const char *command, int n)
{
    if (at_open(::open(pty.name, O_RDWR | O_NOCTTY | O_CLOEXEC), nullptr) != 0) std::abort();
    const bool multiline = std::strncmp(command, "AT+CMGL", 7) == 0;
    auto one = [&] {
        ATResponseHandle resp;
        int err = multiline ? at_send_command_multiline(command, "+CMGL:", resp.out())
                            : at_send_command(command, resp.out());
        if (err != 0 || !resp.ok()) std::abort();
    };
    for (int i = 0; i < 5; ++i) one();
    auto start = bench::Clock::now();
    for (int i = 0; i < n; ++i) one();
    double s = bench::seconds_since(start);
    at_close();
    waitReadersEnded();
    return s / n;
}

/* A channel whose reader thread sorts every line, without the channel: the reader splits lines
 * and wakes the sender at the final "OK". With `epoll` the reader sleeps in epoll_wait before
 * each read, as a reader that at_close can stop must (at_close wakes it there through an
 * eventfd; a read blocked on a tty cannot be woken); with `timed` the sender waits with a
 * time-out, as every command does. */
double handoffRoundTrips(int tty, const char *command, int n, bool epoll = false, bool timed = false)
{
    std::mutex m;
    std::condition_variable cv;
    bool answered = false;
    bool stop = false;
    const int ep = epoll ? epollOn(tty) : -1;
    std::thread reader([&] {
        char buf[8192];
        std::string partial;
        for (;;) {
            epoll_event ready;
            if (ep >= 0 && ::epoll_wait(ep, &ready, 1, -1) < 0) std::abort();
            ssize_t got = ::read(tty, buf, sizeof buf);
            if (got <= 0) std::abort();
            partial.append(buf, static_cast<size_t>(got));
            size_t start = 0;
            while (const void *nl = std::memchr(partial.data() + start, '\n', partial.size() - start)) {
                const size_t end = static_cast<size_t>(static_cast<const char *>(nl) - partial.data());
                const bool ok = end - start == 3 && partial.compare(start, 2, "OK") == 0;
                start = end + 1;
                if (!ok) continue;
                std::unique_lock<std::mutex> g(m);
                answered = true;
                const bool last = stop;
                g.unlock();
                cv.notify_all();
                if (last) return;
            }
            partial.erase(0, start);
        }
    });
    const std::string line = std::string(command) + "\r";
    auto one = [&] {
        std::unique_lock<std::mutex> g(m);
        answered = false;
        writeAll(tty, line.data(), line.size());
        if (timed)
            cv.wait_for(g, std::chrono::seconds(10), [&] { return answered; });
        else
            cv.wait(g, [&] { return answered; });
    };
    for (int i = 0; i < 5; ++i) one();
    auto start = bench::Clock::now();
    for (int i = 0; i < n; ++i) one();
    double s = bench::seconds_since(start);
    {
        std::lock_guard<std::mutex> g(m);
        stop = true;
    }
    one();
    reader.join();
    if (ep >= 0) ::close(ep);
    return s / n;
}

/* Adds what a read got to the partial line before it and splits it into lines with memchr, as
 * any reader must; true when the final "OK" line was among them. */
bool splitUntilOk(std::string &partial, const char *buf, ssize_t got)
{
    if (got <= 0) std::abort();
    partial.append(buf, static_cast<size_t>(got));
    bool ok = false;
    size_t start = 0;
    while (const void *nl = std::memchr(partial.data() + start, '\n', partial.size() - start)) {
        const size_t end = static_cast<size_t>(static_cast<const char *>(nl) - partial.data());
        ok = ok || (end - start == 3 && partial.compare(start, 2, "OK") == 0);
        start = end + 1;
    }
    partial.erase(0, start);
    return ok;
}

/* Seconds per call of `one`, after five calls to warm up. */
template <class One> double secondsPerOp(One one, int n)
{
    for (int i = 0; i < 5; ++i) one();
    auto start = bench::Clock::now();
    for (int i = 0; i < n; ++i) one();
    return bench::seconds_since(start) / n;
}

/* One thread writes the command and reads until the final "OK" line, splitting what it reads
 * into lines with memchr as any reader must. With `epoll` it sleeps in epoll_wait before each
 * read, as a sender that at_close can wake must; with `ahead` it also looks, with a zero
 * epoll_wait, for input that came before the command, as the channel's sender does while its
 * reader keeps out of the tty's wait. */
double singleThreadRoundTrips(int tty, const char *command, int n, bool epoll = false, bool ahead = false)
{
    const std::string line = std::string(command) + "\r";
    std::string partial;
    const int ep = epoll ? epollOn(tty) : -1;
    auto one = [&] {
        epoll_event early;
        if (ahead && ::epoll_wait(ep, &early, 1, 0) != 0) std::abort();
        writeAll(tty, line.data(), line.size());
        char buf[8192];
        for (bool ok = false; !ok;) {
            epoll_event ready;
            if (ep >= 0 && ::epoll_wait(ep, &ready, 1, -1) < 0) std::abort();
            ok = splitUntilOk(partial, buf, ::read(tty, buf, sizeof buf));
        }
    };
    const double s = secondsPerOp(one, n);
    if (ep >= 0) ::close(ep);
    return s;
}

/* The tty's read times: VMIN bytes at least, or VTIME tenths of a second of silence. */
void setReadTimes(int tty, int vmin, int vtime)
{
    termios t{};
    if (::tcgetattr(tty, &t) != 0) std::abort();
    t.c_cc[VMIN] = static_cast<cc_t>(vmin);
    t.c_cc[VTIME] = static_cast<cc_t>(vtime);
    if (::tcsetattr(tty, TCSANOW, &t) != 0) std::abort();
}

/* One thread as a sender that blocks in read() and still sees at_close and its deadline within
 * 100 ms must: it writes, then reads a second, blocking open of the port with the tty set to
 * return at the first byte or after 100 ms of silence (VMIN 0, VTIME 1). With `ahead` it first
 * asks the tty, with FIONREAD, whether input came before the command, as a sender must that
 * sorts such input as unsolicited. */
double silenceBoundedRoundTrips(const Pty &pty, const char *command, int n, bool ahead)
{
    const int blocking = ::open(pty.name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (blocking < 0) std::abort();
    setReadTimes(pty.tty, 0, 1);
    const std::string line = std::string(command) + "\r";
    std::string partial;
    auto one = [&] {
        int early = 0;
        if (ahead && (::ioctl(blocking, FIONREAD, &early) != 0 || early != 0)) std::abort();
        writeAll(pty.tty, line.data(), line.size());
        char buf[8192];
        for (bool ok = false; !ok;) ok = splitUntilOk(partial, buf, ::read(blocking, buf, sizeof buf));
    };
    const double s = secondsPerOp(one, n);
    setReadTimes(pty.tty, 1, 0);
    ::close(blocking);
    return s;
}

/* One figure against its floor over the rounds: both, and their ratio round by round. */
struct Compared {
    std::vector<double> figure, floor, ratio;
    void add(double seconds, double floorSeconds)
    {
        figure.push_back(seconds);
        floor.push_back(floorSeconds);
        ratio.push_back(seconds / floorSeconds);
    }
    double ratioMedian() const { return bench::median(ratio); }
    /* The medians, in microseconds. */
    void row(const std::string &what, const char *goal = "report", const char *met = "-") const
    {
        bench::row(what, bench::fmt(bench::median(figure) * 1e6, 1, "us"), bench::fmt(bench::median(floor) * 1e6, 1, "us"),
                   ratioMedian(), goal, met);
    }
};

void roundTrips(int rounds)
{
    Pty pty;
    std::thread(respond, pty.master).detach();
    hostplatform::log_set_min_priority(ANDROID_LOG_INFO);
    /* Short rounds, many of them, the order turned each round: load that comes and goes
     * falls on all three alike, and the median ratio leaves out the rounds it hit unevenly. */
    constexpr int kOps = 100;
    Compared single, singleEpoll, silent, silentAhead, calls, hand, handEpoll, handWaits, list, listHand;
    for (int r = 0; r < rounds * 7; ++r) {
        double c = 0, h = 0, s1 = 0, he = 0, hw = 0, se = 0, sc = 0, sb = 0, sa = 0;
        for (int k = 0; k < 9; ++k) {
            switch ((r + k) % 9) {
            case 8: sa = silenceBoundedRoundTrips(pty, "AT", kOps, true); break;
            case 7: sb = silenceBoundedRoundTrips(pty, "AT", kOps, false); break;
            case 6: sc = singleThreadRoundTrips(pty.tty, "AT", kOps, true, true); break;
            case 5: se = singleThreadRoundTrips(pty.tty, "AT", kOps, true); break;
            case 0: c = channelRoundTrips(pty, "AT", kOps); break;
            case 1: h = handoffRoundTrips(pty.tty, "AT", kOps); break;
            case 2: he = handoffRoundTrips(pty.tty, "AT", kOps, true); break;
            case 3: hw = handoffRoundTrips(pty.tty, "AT", kOps, true, true); break;
            default: s1 = singleThreadRoundTrips(pty.tty, "AT", kOps); break;
            }
        }
        double l = 0, lh = 0, ls = 0;
        for (int k = 0; k < 3; ++k) {
            switch ((r + k) % 3) {
            case 0: l = channelRoundTrips(pty, "AT+CMGL=4", kOps / 4); break;
            case 1: lh = handoffRoundTrips(pty.tty, "AT+CMGL=4", kOps / 4); break;
            default: ls = singleThreadRoundTrips(pty.tty, "AT+CMGL=4", kOps / 4); break;
            }
        }
        single.add(c, s1);
        singleEpoll.add(se, s1);
        silent.add(sb, s1);
        silentAhead.add(sa, s1);
        calls.add(c, sc);
        hand.add(c, h);
        handEpoll.add(c, he);
        handWaits.add(c, hw);
        list.add(l, ls);
        listHand.add(l, lh);
    }
    const double rs = single.ratioMedian();
    single.row("AT round trip \"AT\" -> OK, channel vs bare single thread write + read (pty)", "<= 1.05",
               bench::met(rs <= 1.05));
    singleEpoll.row("AT round trip, the single thread sleeping in epoll_wait before each read (as a sender that "
                    "at_close can wake), vs the same thread blocking in read");
    silent.row("AT round trip, the single thread blocking in read on a second open of the port that returns at the "
               "first byte or after 100 ms of silence (VMIN 0, VTIME 1: at_close and deadlines seen within 100 ms), vs "
               "the same thread blocking in a plain read");
    silentAhead.row("AT round trip, the same silence-bounded read after a FIONREAD for input that came before the "
                    "command, vs the same thread blocking in a plain read");
    calls.row("AT round trip, channel vs the single thread making the channel's system calls (a zero epoll_wait for "
              "input that came before the command, the write, epoll_wait and read): what is left is the channel's own "
              "work");
    hand.row("AT round trip, channel vs bare two-thread hand-off (pty)");
    handEpoll.row("AT round trip, channel vs the same hand-off with its reader woken by epoll_wait, as a reader that "
                  "at_close can stop");
    handWaits.row("AT round trip, channel vs the same hand-off with its reader in epoll_wait and its sender waiting "
                  "with a time-out");
    const double rl = list.ratioMedian();
    list.row("41-line +CMGL answer, channel vs bare single thread write + read of the 41 lines (pty)", "<= 1.05",
             bench::met(rl <= 1.05));
    listHand.row("41-line +CMGL answer, channel vs bare two-thread hand-off (pty)");
}

/* ---- reader throughput ---- */

/* Every figure reads whole pipes filled before the first read, so that neither waits for a
 * writer: what is measured is the reading and the parsing. */
constexpr int kPipeBytes = 1 << 20;
constexpr int kPipesPerFigure = 8;

int pipeCapacity()
{
    static const int capacity = [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        const int got = ::fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes) > 0 ? ::fcntl(fds[1], F_GETPIPE_SZ) : 65536;
        ::close(fds[0]);
        ::close(fds[1]);
        return got;
    }();
    return capacity;
}

/* Unsolicited lines of two kinds, as many whole ones as a pipe holds. */
const std::string &unsolicitedStream(int *lines = nullptr)
{
    static int count = 0;
    static const std::string *s = [] {
        auto *out = new std::string;
        for (int i = 0;; ++i) {
            const char *line = i % 2 ? "+CREG: 1,\"25AF\",\"0001B2C3\"\r\n" : "+CSQ: 17,99\r\n";
            if (out->size() + std::strlen(line) > static_cast<size_t>(pipeCapacity())) break;
            out->append(line);
            ++count;
        }
        return out;
    }();
    if (lines != nullptr) *lines = count;
    return *s;
}

int streamLines()
{
    int n = 0;
    unsolicitedStream(&n);
    return n;
}

/* The read side of a pipe that holds the whole stream; the write side is closed. */
int filledPipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    if (::fcntl(fds[1], F_SETPIPE_SZ, pipeCapacity()) < 0) std::abort();
    const std::string &bytes = unsolicitedStream();
    writeAll(fds[1], bytes.data(), bytes.size());
    ::close(fds[1]);
    return fds[0];
}

std::mutex g_countLock;
std::condition_variable g_countCond;
std::atomic<int> g_count{0};
int g_expected = 0;

/* The least a handler does: count, and wake the benchmark at the last line. */
void countLine(const char *, const char *)
{
    /* Only the reader thread counts: no read-modify-write needed. */
    const int n = g_count.load(std::memory_order_relaxed) + 1;
    g_count.store(n, std::memory_order_relaxed);
    if (n != g_expected) return;
    std::lock_guard<std::mutex> g(g_countLock);
    g_countCond.notify_all();
}

/* Seconds from the opening of each channel on a filled pipe until its last line was handled. */
double channelReader(int level)
{
    hostplatform::log_set_min_priority(level);
    double s = 0;
    for (int p = 0; p < kPipesPerFigure; ++p) {
        const int fd = filledPipe();
        {
            std::lock_guard<std::mutex> g(g_countLock);
            g_count.store(0);
            g_expected = streamLines();
        }
        auto start = bench::Clock::now();
        if (at_open(fd, countLine) != 0) std::abort();
        {
            std::unique_lock<std::mutex> g(g_countLock);
            g_countCond.wait(g, [] { return g_count.load() == g_expected; });
        }
        s += bench::seconds_since(start);
        at_close();
        waitReadersEnded();
    }
    hostplatform::log_set_min_priority(ANDROID_LOG_INFO);
    return s;
}

/* The floor: read each filled pipe and split its bytes with memchr; with a log descriptor,
 * write each line to it as well, once, as a logged line is. */
double memchrReader(int logFd)
{
    double s = 0;
    for (int p = 0; p < kPipesPerFigure; ++p) {
        const int fd = filledPipe();
        auto start = bench::Clock::now();
        char buf[8192];
        int lines = 0;
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) std::abort();
            if (n == 0) break;
            const char *q = buf, *end = buf + n;
            while (const void *nl = std::memchr(q, '\n', static_cast<size_t>(end - q))) {
                const char *next = static_cast<const char *>(nl) + 1;
                if (logFd >= 0 && ::write(logFd, q, static_cast<size_t>(next - q)) < 0) std::abort();
                ++lines;
                q = next;
            }
        }
        s += bench::seconds_since(start);
        ::close(fd);
        if (lines != streamLines()) std::abort();
    }
    return s;
}

/* With `infoOnly`, the rows at level I alone (for a profiler). */
void readerThroughput(int rounds, bool infoOnly = false)
{
    const int logFd = ::open(std::getenv("OMBRIX_LOG_FILE"), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (logFd < 0) std::abort();
    const double lines = static_cast<double>(streamLines()) * kPipesPerFigure;
    std::vector<double> atI, atD, floorI, floorD, ratioI, ratioD;
    for (int r = 0; r < rounds; ++r) {
        double i = 0, d = 0, fi = 0, fd = 0;
        for (int k = 0; k < 4; ++k) {
            if (infoOnly && (r + k) % 4 >= 2) continue;
            switch ((r + k) % 4) {
            case 0: i = channelReader(ANDROID_LOG_INFO); break;
            case 1: fi = memchrReader(-1); break;
            case 2: d = channelReader(ANDROID_LOG_DEBUG); break;
            default: fd = memchrReader(logFd); break;
            }
        }
        atI.push_back(lines / i);
        atD.push_back(lines / d);
        floorI.push_back(lines / fi);
        floorD.push_back(lines / fd);
        ratioI.push_back(fi / i);
        ratioD.push_back(fd / d);
    }
    ::close(logFd);
    const double ri = bench::median(ratioI);
    const double rd = bench::median(ratioD);
    bench::row("Reader: unsolicited lines sorted and handled, log level I, vs read + memchr split of the same bytes "
               "(pipes filled in advance)",
               bench::fmt(bench::median(atI) / 1e6, 2, "M lines/s"),
               bench::fmt(bench::median(floorI) / 1e6, 2, "M lines/s"), ri, ">= 0.7", bench::met(ri >= 0.7));
    if (infoOnly) return;
    bench::row("Reader at log level D (every line logged to the file), vs the same floor writing each line to the "
               "log file",
               bench::fmt(bench::median(atD) / 1e6, 2, "M lines/s"),
               bench::fmt(bench::median(floorD) / 1e6, 2, "M lines/s"), rd, ">= 0.5", bench::met(rd >= 0.5));
}

/* ---- secret mask ---- */

void secretMask()
{
    static char modemLine[] = "+CREG: 1,\"25AF\",\"0001B2C3\"";
    const char *volatile linePtr = modemLine;
    const char *line = linePtr;
    constexpr int kCalls = 2000000;
    std::vector<double> mask, scan, ratio;
    for (int r = 0; r < 5; ++r) {
        std::string scratch;
        auto t0 = bench::Clock::now();
        for (int i = 0; i < kCalls; ++i) {
            const char *out = at_loggable(line, scratch);
            asm volatile("" : : "r"(out) : "memory");
        }
        const double m = bench::seconds_since(t0) / kCalls;
        auto t1 = bench::Clock::now();
        for (int i = 0; i < kCalls; ++i) {
            const char *out = std::strpbrk(linePtr, "=*");
            asm volatile("" : : "r"(out) : "memory");
        }
        const double s = bench::seconds_since(t1) / kCalls;
        mask.push_back(m);
        scan.push_back(s);
        ratio.push_back(m / s);
    }
    const double r = bench::median(ratio);
    bench::row("Secret mask on a modem line without secrets, vs one scan of the line for its markers ('=' or '*')",
               bench::fmt(bench::median(mask) * 1e9, 1, "ns"), bench::fmt(bench::median(scan) * 1e9, 1, "ns"), r,
               "<= 2", bench::met(r <= 2));
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    if (rounds < 1) rounds = 1;
    /* The log goes to a file, as on the device; the caller may name it. */
    char logTemplate[] = "/tmp/ombrix-bench-log-XXXXXX";
    const bool ownLog = std::getenv("OMBRIX_LOG_FILE") == nullptr;
    if (ownLog) {
        int fd = ::mkstemp(logTemplate);
        if (fd < 0) std::abort();
        ::close(fd);
        ::setenv("OMBRIX_LOG_FILE", logTemplate, 1);
    }
    /* A second argument runs one part alone (for a profiler): mask, roundtrip, reader, or
     * reader-i (the reader at level I and its floor). */
    const std::string only = argc > 2 ? argv[2] : "";
    if (only.empty() || only == "mask") secretMask();
    if (only.empty() || only == "roundtrip") roundTrips(rounds);
    if (only.empty() || only == "reader") readerThroughput(rounds);
    if (only == "reader-i") readerThroughput(rounds, true);
    if (ownLog) ::unlink(logTemplate);
    return 0;
}

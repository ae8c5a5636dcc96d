/*
 * What a log record costs, against floors measured in the same run:
 *  - a record below the level, against a call into the log that loads the level and compares
 *    it (__android_log_is_loggable: one atomic read);
 *  - a printed record, against one write() of a line of the same length to the same file;
 *  - four threads printing at once, against four threads each doing those write()s: the log
 *    holds no lock over the I/O, so it scales as the writes do.
 */
#include "bench_report.h"

#include <android/log.h>
#include <platform/host_testing.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char *kLine = "AT< +CREG: 1,\"25AF\",\"0001B2C3\"";

double perCall(int calls, void (*fn)(int))
{
    auto start = bench::Clock::now();
    for (int i = 0; i < calls; ++i) fn(i);
    return bench::seconds_since(start) / calls;
}

void belowLevel(int i)
{
    __android_log_print(ANDROID_LOG_DEBUG, "AT", "AT< %s line %d", kLine, i);
}

void floorBelowLevel(int i)
{
    int r = __android_log_is_loggable(ANDROID_LOG_DEBUG + (i & 0), "AT", ANDROID_LOG_DEBUG);
    asm volatile("" : : "r"(r) : "memory");
}

void printed(int i)
{
    __android_log_print(ANDROID_LOG_INFO, "AT", "%s line %d", kLine, i);
}

int g_fd = -1;
std::string g_sameLength;

void floorPrinted(int)
{
    if (::write(g_fd, g_sameLength.data(), g_sameLength.size()) < 0) std::abort();
}

double threaded(int threads, int calls, void (*fn)(int))
{
    auto start = bench::Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < calls; ++i) fn(i);
        });
    for (auto &t : ts) t.join();
    return bench::seconds_since(start) / (static_cast<double>(threads) * calls);
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    if (rounds < 1) rounds = 1;
    char path[] = "/tmp/ombrix-bench-log-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return 1;
    ::close(fd);
    ::setenv("OMBRIX_LOG_FILE", path, 1);
    ::setenv("OMBRIX_LOG_LEVEL", "I", 1);
    g_fd = ::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    /* "MM-DD HH:MM:SS.mmm  pid   tid I AT: " and the message, as the log writes it. */
    g_sameLength = std::string(35, 'x') + kLine + " line 123456\n";

    std::vector<double> below, belowFloor, belowRatio, print, printFloor, printRatio, mt, mtFloor, mtRatio;
    for (int r = 0; r < rounds; ++r) {
        const double b = perCall(5000000, belowLevel), bf = perCall(5000000, floorBelowLevel);
        const double p = perCall(100000, printed), pf = perCall(100000, floorPrinted);
        const double m = threaded(4, 50000, printed), mf = threaded(4, 50000, floorPrinted);
        below.push_back(b);
        belowFloor.push_back(bf);
        belowRatio.push_back(b / bf);
        print.push_back(p);
        printFloor.push_back(pf);
        printRatio.push_back(p / pf);
        mt.push_back(m);
        mtFloor.push_back(mf);
        mtRatio.push_back(m / mf);
        ::ftruncate(g_fd, 0);
    }
    const double rb = bench::median(belowRatio), rp = bench::median(printRatio), rm = bench::median(mtRatio);
    bench::row("Log: record below the level (D at I), vs a call into the log that reads the level (one atomic)",
               bench::fmt(bench::median(below) * 1e9, 1, "ns"), bench::fmt(bench::median(belowFloor) * 1e9, 1, "ns"), rb,
               "<= 2", bench::met(rb <= 2));
    bench::row("Log: printed record, vs one write() of the same length to the same file",
               bench::fmt(bench::median(print) * 1e9, 0, "ns"), bench::fmt(bench::median(printFloor) * 1e9, 0, "ns"), rp,
               "<= 1.5", bench::met(rp <= 1.5));
    bench::row("Log: 4 threads printing at once, vs 4 threads doing those write()s",
               bench::fmt(bench::median(mt) * 1e9, 0, "ns/record"),
               bench::fmt(bench::median(mtFloor) * 1e9, 0, "ns/record"), rm, "<= 1.5", bench::met(rm <= 1.5));
    ::close(g_fd);
    ::unlink(path);
    return 0;
}

/*
 * The line framer alone, without I/O or sorting: the bytes of a stream copied into it a read's
 * worth at a time (as read() would store them) and every line taken, against the least a
 * framer must do with the same bytes: the same copies into a buffer of the same size and one
 * memchr per line for the byte that ends it. Streams: the unsolicited lines of the reader
 * benchmark ending in CR LF as the modem sends them, and the same lines ending in a bare LF,
 * a bare CR and LF CR, as a scripted or odd modem may send them. Rounds interleave the framer
 * and the floor; each row gives the median of the rounds' ratios.
 *
 *   framing_bench [rounds]
 */
#include "at_framing.h"
#include "bench_report.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kReadSize = ATLineFramer::kMaxData;
constexpr std::size_t kStreamBytes = 1 << 20;
constexpr int kPasses = 16;

std::string stream(const char *lineEnd)
{
    std::string s;
    for (int i = 0; s.size() < kStreamBytes; ++i) {
        s += i % 2 ? "+CREG: 1,\"25AF\",\"0001B2C3\"" : "+CSQ: 17,99";
        s += lineEnd;
    }
    return s;
}

/* Seconds for the framer to take every line of kPasses passes over the stream. */
double framer(const std::string &s, long expectedLines)
{
    auto f = std::make_unique<ATLineFramer>();
    long lines = 0;
    auto start = bench::Clock::now();
    for (int pass = 0; pass < kPasses; ++pass) {
        std::size_t off = 0;
        while (off < s.size()) {
            if (!f->prepareInput()) std::abort();
            const std::size_t n = std::min({f->inputRoom(), kReadSize, s.size() - off});
            std::memcpy(f->inputSpace(), s.data() + off, n);
            f->received(n);
            off += n;
            while (char *line = f->nextLine()) {
                asm volatile("" : : "r"(line) : "memory");
                ++lines;
            }
        }
    }
    const double t = bench::seconds_since(start);
    if (lines != expectedLines * kPasses) std::abort();
    return t;
}

/* The floor: the same copies, one memchr per line for its last byte. */
double memchrSplit(const std::string &s, char last, long expectedLines)
{
    static char buf[kReadSize];
    long lines = 0;
    auto start = bench::Clock::now();
    for (int pass = 0; pass < kPasses; ++pass) {
        std::size_t off = 0;
        while (off < s.size()) {
            const std::size_t n = std::min(kReadSize, s.size() - off);
            std::memcpy(buf, s.data() + off, n);
            off += n;
            const char *q = buf, *end = buf + n;
            while (const void *e = std::memchr(q, last, static_cast<std::size_t>(end - q))) {
                asm volatile("" : : "r"(q) : "memory");
                ++lines;
                q = static_cast<const char *>(e) + 1;
            }
        }
    }
    const double t = bench::seconds_since(start);
    if (lines != expectedLines * kPasses) std::abort();
    return t;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    if (rounds < 1) rounds = 1;
    struct Kind {
        const char *what;
        const char *lineEnd;
    };
    const Kind kinds[] = {{"CR LF", "\r\n"}, {"bare LF", "\n"}, {"bare CR", "\r"}, {"LF CR", "\n\r"}};
    for (const Kind &k : kinds) {
        const std::string s = stream(k.lineEnd);
        const char last = k.lineEnd[std::strlen(k.lineEnd) - 1];
        long lines = 0;
        for (char c : s) lines += c == last;
        std::vector<double> fr, fl, ratio;
        for (int r = 0; r < rounds; ++r) {
            double a = 0, b = 0;
            if (r % 2) {
                a = framer(s, lines);
                b = memchrSplit(s, last, lines);
            } else {
                b = memchrSplit(s, last, lines);
                a = framer(s, lines);
            }
            const double n = static_cast<double>(lines) * kPasses;
            fr.push_back(a * 1e9 / n);
            fl.push_back(b * 1e9 / n);
            ratio.push_back(b / a);
        }
        const double rt = bench::median(ratio);
        bench::row(std::string("Line framer alone, lines ending in ") + k.what +
                       ", vs copies of the same reads and one memchr per line",
                   bench::fmt(bench::median(fr), 2, "ns/line"), bench::fmt(bench::median(fl), 2, "ns/line"), rt,
                   "report", "-");
    }
    return 0;
}

/*
 * The line framer alone, without I/O or sorting: the bytes of a stream copied into it a read's
 * worth at a time (as read() would store them) and every line taken, against the least a
 * framer must do with the same bytes: the same copies into a buffer of the same size and one
 * memchr per line for the byte that ends it. Streams: the unsolicited lines of the reader
 * benchmark ending in CR LF as the modem sends them, and the same lines ending in a bare LF,
 * a bare CR and LF CR, as a scripted or odd modem may send them; a message listing of
 * full-length PDUs, the longest lines a modem sends in numbers, in CR LF, and the same with
 * every other pair of lines ending in a bare LF (a line end unlike the last one's). Rounds
 * interleave the framer and the floor; each row gives the median of the rounds' ratios.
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

/* The reader benchmark's unsolicited lines, alternately. */
const char *const kReports[] = {"+CSQ: 17,99", "+CREG: 1,\"25AF\",\"0001B2C3\""};

/* A message listing (27.005 §3.4.2, PDU mode): headers and full-length messages (160 septets),
 * the longest lines a modem sends in numbers. */
std::string fullPdu()
{
    const std::string text = "C8F71D14969741F977FD07"; /* septets packed into octets, in hex */
    std::string pdu = "07911326040000F0040B911346610089F6000020806291731408A0";
    for (std::size_t i = 0; i < 140; ++i) pdu += text.substr(2 * i % text.size(), 2);
    return pdu;
}

/* The two lines by turns, each pair ending in the first line end and the next pair in the
 * second. */
std::string stream(const std::string lines[2], const char *lineEnd, const char *nextEnd)
{
    std::string s;
    for (int i = 0; s.size() < kStreamBytes; ++i) {
        s += lines[i % 2];
        s += i / 2 % 2 ? nextEnd : lineEnd;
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
    const std::string reports[2] = {kReports[0], kReports[1]};
    const std::string listing[2] = {"+CMGL: 4,1,,153", fullPdu()};
    struct Kind {
        const char *what;
        const std::string *lines;
        const char *lineEnd;
        const char *nextEnd;
    };
    const Kind kinds[] = {{"lines ending in CR LF", reports, "\r\n", "\r\n"},
                          {"lines ending in bare LF", reports, "\n", "\n"},
                          {"lines ending in bare CR", reports, "\r", "\r"},
                          {"lines ending in LF CR", reports, "\n\r", "\n\r"},
                          {"a message listing of full-length PDUs in CR LF", listing, "\r\n", "\r\n"},
                          {"that listing, CR LF and bare LF by turns", listing, "\r\n", "\n"}};
    for (const Kind &k : kinds) {
        const std::string s = stream(k.lines, k.lineEnd, k.nextEnd);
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
        bench::row(std::string("Line framer alone, ") + k.what +
                       ", vs copies of the same reads and one memchr per line",
                   bench::fmt(bench::median(fr), 2, "ns/line"), bench::fmt(bench::median(fl), 2, "ns/line"), rt,
                   "report", "-");
    }
    return 0;
}

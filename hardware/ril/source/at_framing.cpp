#include "at_framing.h"

#include <cstddef>
#include <cstring>

namespace {

bool isLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

using Word = std::size_t; /* the machine's word: 8 bytes on 64-bit targets, 4 on armhf */
constexpr Word kOnes = ~Word{0} / 0xff; /* 0x0101...01 */
constexpr Word kHighs = kOnes * 0x80;

/* A word with the high bit set in the byte of the first CR or LF of w (in memory order) and
 * maybe in bytes after it; zero when w holds neither. The borrow of the subtraction can only
 * mark a byte after a real match, so the lowest mark is exact. */
Word lineEndMarks(Word w)
{
    const Word cr = w ^ (kOnes * '\r');
    const Word lf = w ^ (kOnes * '\n');
    return ((cr - kOnes) & ~cr & kHighs) | ((lf - kOnes) & ~lf & kHighs);
}

/* The first CR or LF from p on; there is one right after the data at the latest. */
char *findLineEnd(char *p)
{
    for (;;) {
        Word w;
        std::memcpy(&w, p, sizeof w);
        const Word marks = lineEndMarks(w);
        if (marks == 0) {
            p += sizeof w;
            continue;
        }
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        return p + __builtin_ctzll(marks) / 8;
#else
        while (!isLineEnd(*p)) ++p;
        return p;
#endif
    }
}

} // namespace

static_assert(sizeof(Word) <= sizeof(unsigned long long), "the scan tail holds one word");

ATLineFramer::ATLineFramer()
{
    std::memset(buf_ + kMaxData + 1, '\r', kScanTail);
}

char *ATLineFramer::nextLine()
{
    char *p = buf_ + cur_;
    char *const end = buf_ + end_;
    while (p < end && isLineEnd(*p)) ++p;
    if (p == end) {
        cur_ = end_ = 0;
        buf_[0] = '\r';
        return nullptr;
    }
    /* buf_[end_] is a CR, so p[1] may be read even when only p is data. */
    if (p[0] == '>' && p[1] == ' ') {
        /* The prompt: the modem waits for the PDU and ends it with no line end, so whatever
         * it sends next (an unsolicited report) may follow in the same read. */
        cur_ = static_cast<std::size_t>(p - buf_) + 2;
        return prompt_;
    }
    char *eol = findLineEnd(p);
    if (eol >= end) {
        cur_ = static_cast<std::size_t>(p - buf_);
        return nullptr;
    }
    /* The LF of a CR LF pair goes with its line (the CR after the data is never taken). */
    cur_ = static_cast<std::size_t>(eol - buf_) + (eol[1] == '\n' ? 2 : 1);
    *eol = '\0';
    return p;
}

bool ATLineFramer::prepareInput()
{
    if (cur_ > 0) {
        std::memmove(buf_, buf_ + cur_, end_ - cur_);
        end_ -= cur_;
        cur_ = 0;
        buf_[end_] = '\r';
    }
    if (end_ >= kMaxData) {
        cur_ = end_ = 0;
        buf_[0] = '\r';
        return false;
    }
    return true;
}

void ATLineFramer::received(std::size_t n)
{
    if (n > kMaxData - end_) n = kMaxData - end_;
    end_ += n;
    buf_[end_] = '\r';
}

#include "at_framing.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

/* The quickest case inlined whole, the others kept out of it (see nextLine). */
#if defined(__GNUC__)
#define FRAMING_INLINE __attribute__((always_inline)) inline
#define FRAMING_OUTLINE __attribute__((noinline))
#else
#define FRAMING_INLINE inline
#define FRAMING_OUTLINE
#endif

namespace {

bool isLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

using Word = std::size_t; /* the machine's word: 8 bytes on 64-bit targets, 4 on armhf */
constexpr Word kOnes = ~Word{0} / 0xff; /* 0x0101...01 */
constexpr Word kHighs = kOnes * 0x80;

/* A word with the high bit set in the first byte of w (in memory order) below 0x0e, the class
 * of CR (0x0d) and LF (0x0a), and maybe in bytes after it; zero when w holds none. Three
 * operations a word, against eight to tell CR and LF apart; the borrow of the subtraction can
 * only mark a byte after a real one, so the lowest mark is exact. Modem text rarely holds the
 * other control bytes of the class (NUL, TAB, FF, ...), which the caller steps over. */
Word controlMarks(Word w)
{
    return (w - kOnes * 0x0e) & ~w & kHighs;
}

/* The first CR or LF in the kShortScan bytes from p on, or null when they hold none. Most
 * modem lines are shorter: a word at a time, with no call, is the quickest look at them. There
 * is a line end right after the data at the latest. */
FRAMING_INLINE char *findShortLineEnd(char *p)
{
    char *const limit = p + ATLineFramer::kShortScan;
    while (p < limit) {
        /* Two words a step: one test for both. */
        Word w[2];
        std::memcpy(w, p, sizeof w);
        Word marks = controlMarks(w[0]);
        const Word next = controlMarks(w[1]);
        if ((marks | next) == 0) {
            p += sizeof w;
            continue;
        }
        char *at = p;
        if (marks == 0) {
            marks = next;
            at += sizeof(Word);
        }
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        char *const c = at + static_cast<unsigned>(__builtin_ctzll(marks)) / 8;
#else
        char *c = at;
        while (static_cast<unsigned char>(*c) >= 0x0e) ++c;
#endif
        if (isLineEnd(*c)) return c;
        p = c + 1;
    }
    return nullptr;
}

char *find(char *p, char c, std::size_t n)
{
    return static_cast<char *>(std::memchr(p, c, n));
}

} // namespace

static_assert(sizeof(Word) <= sizeof(unsigned long long), "the scan tail holds one word");

ATLineFramer::ATLineFramer()
{
    std::memset(buf_ + kMaxData + 1, '\r', kScanTail);
}

char *ATLineFramer::nextLine()
{
    char *p = cur_;
    char *const end = buf_ + end_;
    while (p < end && isLineEnd(*p)) ++p;
    if (p == end) {
        empty();
        return nullptr;
    }
    /* buf_[end_] is a CR, so p[1] may be read even when only p is data. */
    if (p[0] == '>' && p[1] == ' ') {
        /* The prompt: the modem waits for the PDU and ends it with no line end, so whatever
         * it sends next (an unsolicited report) may follow in the same read. */
        cur_ = p + 2;
        return prompt_;
    }
    if (clear_ != 0) return resumedLine(p, end);
    return lineFrom(p, p, end);
}

/* The line at p, its end looked for from `from` on: a word at a time first, then, past
 * kShortScan bytes, as a long line. */
FRAMING_INLINE char *ATLineFramer::lineFrom(char *p, char *from, char *end)
{
    char *const eol = findShortLineEnd(from);
    if (eol == nullptr) return longLine(p, from + kShortScan, end);
    return take(p, eol, end);
}

/* The line from p to its end at eol, NUL-terminated in place; or, when eol is the end of the
 * data, nothing yet, with how far the line is known to hold no line end. */
FRAMING_INLINE char *ATLineFramer::take(char *p, char *eol, char *end)
{
    if (eol >= end) {
        cur_ = p;
        clear_ = end_;
        return nullptr;
    }
    /* What follows, the LF of a CR LF pair included, is skipped by the next call. */
    cur_ = eol + 1;
    *eol = '\0';
    return p;
}

/* The cases with calls apart from the quickest one, so that it saves no registers for them:
 * a line longer than kShortScan with no line end in [p, from), and a line that came in pieces,
 * looked at from where the last look stopped. */
FRAMING_OUTLINE char *ATLineFramer::longLine(char *p, char *from, char *end)
{
    return take(p, findLongLineEnd(from, end), end);
}

FRAMING_OUTLINE char *ATLineFramer::resumedLine(char *p, char *end)
{
    char *const from = buf_ + clear_ > p ? buf_ + clear_ : p;
    clear_ = 0;
    return lineFrom(p, from, end);
}

/* The first CR or LF from p on, or end when there is none: with memchr, a window at a time,
 * first for the byte the last long line ended with and then for the other, up to where the
 * first one is. A window is as long as the line so far and kWindow bytes at least, so a look
 * past the line's end, for the byte it does not end with, is no longer than the line itself
 * or kWindow; memchr takes far more than a few bytes at a time. */
char *ATLineFramer::findLongLineEnd(char *p, char *end)
{
    const char *const start = p - kShortScan;
    for (;;) {
        const std::size_t n = std::min(static_cast<std::size_t>(end - p),
                                       std::max(kWindow, static_cast<std::size_t>(p - start)));
        if (n == 0) return end;
        char *const first = find(p, longLineEnd_, n);
        const char other = longLineEnd_ == '\r' ? '\n' : '\r';
        if (char *const e = find(p, other, first ? static_cast<std::size_t>(first - p) : n)) {
            longLineEnd_ = other;
            return e;
        }
        if (first) return first;
        p += n;
    }
}

bool ATLineFramer::prepareInput()
{
    const std::size_t done = static_cast<std::size_t>(cur_ - buf_);
    if (done > 0) {
        std::memmove(buf_, cur_, end_ - done);
        end_ -= done;
        clear_ = clear_ > done ? clear_ - done : 0;
        cur_ = buf_;
        buf_[end_] = '\r';
    }
    if (end_ >= kMaxData) {
        empty();
        return false;
    }
    return true;
}

void ATLineFramer::empty()
{
    cur_ = buf_;
    end_ = clear_ = 0;
    buf_[0] = '\r';
}

void ATLineFramer::received(std::size_t n)
{
    if (n > kMaxData - end_) n = kMaxData - end_;
    end_ += n;
    buf_[end_] = '\r';
}

/*
 * The AT command channel: one command at a time on the modem's AT tty, and the modem's output
 * split into lines, each sorted into the pending command's final result, one of its
 * intermediate lines, or an unsolicited line for the handler. A reader thread reads and sorts
 * while no command waits; a command's sender reads and sorts until its answer is complete.
 */
#include "atchannel.h"

#include "at_framing.h"
#include "at_secrets.h"

#include <android/log.h>
#include <platform/clock.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <limits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define LOG_TAG "AT"
#define ATLOGD(...) __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, __VA_ARGS__)
#define ATLOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)
/* A command or modem line at DEBUG with its secrets masked; the mask runs only for a line that
 * is logged, since every line the modem sends passes here. */
#define ATLOGD_MASKED(fmt, text)                                                                   \
    do {                                                                                           \
        if (__android_log_is_loggable(ANDROID_LOG_DEBUG, LOG_TAG, ANDROID_LOG_DEBUG)) {            \
            std::string masked_;                                                                   \
            ATLOGD(fmt, at_loggable(text, masked_));                                               \
        }                                                                                          \
    } while (0)

namespace {

constexpr std::int64_t kDefaultTimeoutMs = 10000;
constexpr std::int64_t kProbeTimeoutMs = 3000;
constexpr std::int64_t kSmsTimeoutMs = 60000;
constexpr std::int64_t kHandshakeTimeoutMs = 250;
constexpr std::uint64_t kHandshakePauseUs = 250000;
constexpr int kHandshakeAttempts = 8;
/* Longer waits are taken as "no limit" rather than overflowing the clock (about 24 days). */
constexpr std::int64_t kMaxTimeoutMs = 1LL << 31;

/* The final result codes of V.250 §5.7.1 in verbose form (RING, the only other one, is
 * unsolicited), the errors of 27.005 §3.2.5 and 27.007 §9.2, and the modem's own refusal. */
constexpr const char *s_finalResponsesSuccess[] = {"OK", "CONNECT"};
constexpr const char *s_finalResponsesError[] = {
    "ERROR", "+CMS ERROR:", "+CME ERROR:", "NO CARRIER", "NO ANSWER", "NO DIALTONE", "BUSY", "not support",
};
/* Read-outs of a message: the header line is followed by the PDU line that belongs to it. */
constexpr const char *s_smsUnsoliciteds[] = {"+CMGR:", "+CCMGR:"};
/* Lines MULTILINE_NO_PREFIX leaves to the handler: message announcements. */
const char *const s_multilineNoPrefixExcluded[] = {"+CMTI:", "+CMT:", "+CDSI", "+CDS:"};
/* The commands that make a connection (V.250 §6.3.1 D, §6.3.5 A, §6.3.7 O; 27.007 §10.1.12
 * +CGDATA), the only ones NO CARRIER can end. Matched without regard to case (V.250 §5.1). */
const char *const s_connectingCommands[] = {"ATD", "ATA", "ATO", "AT+CGDATA"};

/* strStartsWith, inline: every line the modem sends meets several of these tests. */
inline bool hasPrefix(const char *line, const char *prefix)
{
    for (; *prefix != '\0'; ++line, ++prefix)
        if (*line != *prefix) return false;
    return true;
}

/* strStartsWith for the pending command's prefix, inline: it meets every line of a list. */
inline bool takesPrefix(const char *line, const char *prefix)
{
    return prefix == nullptr || hasPrefix(line, prefix);
}

template <std::size_t N> bool startsWithAny(const char *line, const char *const (&prefixes)[N])
{
    for (const char *prefix : prefixes)
        if (hasPrefix(line, prefix)) return true;
    return false;
}

/* The bytes the prefixes of a table have at each of their first K places: most lines of an
 * answer (a PDU, a list entry) start with none of a table's prefixes, and are told so by K
 * looks instead of a compare with each prefix. The reports that come most often ("+CREG:",
 * "+CSQ:") share the "+C" of a read-out's header, so that table is looked at on three bytes.
 * Every prefix is at least K long: a shorter line fails at its NUL, before any byte past it is
 * read. */
template <std::size_t K> struct LeadBytes {
    bool has[K][256] = {};
    bool allLongEnough = true;
    constexpr void add(const char *prefix)
    {
        for (std::size_t i = 0; i < K; ++i) {
            if (prefix[i] == '\0') {
                allLongEnough = false;
                return;
            }
            has[i][static_cast<unsigned char>(prefix[i])] = true;
        }
    }
    template <std::size_t N> constexpr void add(const char *const (&prefixes)[N])
    {
        for (const char *prefix : prefixes) add(prefix);
    }
    /* Unrolled: for most lines these looks are the whole test. */
    bool mayStart(const char *line) const { return mayStartAt<0>(line); }
    template <std::size_t I> bool mayStartAt(const char *line) const
    {
        if constexpr (I == K) {
            return true;
        } else {
            return has[I][static_cast<unsigned char>(line[I])] && mayStartAt<I + 1>(line);
        }
    }
};

constexpr const char *prefixOf(const char *prefix)
{
    return prefix;
}

/* The rows of a table by the first byte of their prefix (a bit each): a line is compared,
 * from its second byte on, only with the prefixes that begin with its first byte. Most lines
 * meet none; a "+C..." list entry or report meets the two or three "+C" ones of a table
 * rather than each of its prefixes. Rows are tried in the table's order. */
template <std::size_t N> struct PrefixIndex {
    static_assert(N <= 16, "a table's rows fit the bits of a 16-bit mask");
    std::uint16_t rows[256] = {};
    bool noneEmpty = true;
    template <class Row> constexpr explicit PrefixIndex(const Row (&table)[N])
    {
        for (std::size_t i = 0; i < N; ++i) {
            const char *prefix = prefixOf(table[i]);
            if (prefix[0] == '\0') noneEmpty = false;
            else rows[static_cast<unsigned char>(prefix[0])] |= static_cast<std::uint16_t>(1u << i);
        }
    }
    /* Whether the line starts with the prefix of a row that `accepts` too. */
    template <class Row, class Accepts> bool any(const char *line, const Row (&table)[N], Accepts accepts) const
    {
        for (unsigned bits = rows[static_cast<unsigned char>(line[0])]; bits != 0; bits &= bits - 1) {
            const Row &row = table[__builtin_ctz(bits)];
            if (hasPrefix(line + 1, prefixOf(row) + 1) && accepts(row)) return true;
        }
        return false;
    }
    bool any(const char *line, const char *const (&table)[N]) const
    {
        return any(line, table, [](const char *) { return true; });
    }
};

constexpr PrefixIndex<std::size(s_finalResponsesSuccess)> s_successIndex{s_finalResponsesSuccess};
constexpr PrefixIndex<std::size(s_finalResponsesError)> s_errorIndex{s_finalResponsesError};
static_assert(s_successIndex.noneEmpty && s_errorIndex.noneEmpty, "a final line is indexed by its first byte");

constexpr LeadBytes<3> smsUnsolicitedLead()
{
    LeadBytes<3> bytes;
    bytes.add(s_smsUnsoliciteds);
    return bytes;
}
constexpr LeadBytes<3> s_smsUnsolicitedLead = smsUnsolicitedLead();
static_assert(s_smsUnsolicitedLead.allLongEnough, "a read-out header is tested on its first three bytes");

/*
 * The channel's conditions, whose time-outs run on the monotonic clock: a step of the wall
 * clock (network time, the user setting the date) must neither stretch nor cut short a
 * command's wait. std::condition_variable::wait_until on steady_clock would do with libstdc++ (it uses
 * pthread_cond_clockwait), but libc++ before Android API 30 converts the deadline to the wall
 * clock; a pthread condition created with CLOCK_MONOTONIC waits on that clock everywhere.
 * It is used with a std::mutex, whose native handle is the pthread mutex.
 */
class MonotonicCondition {
  public:
    MonotonicCondition()
    {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&cond_, &attr);
        pthread_condattr_destroy(&attr);
    }
    ~MonotonicCondition() { pthread_cond_destroy(&cond_); }
    MonotonicCondition(const MonotonicCondition &) = delete;
    MonotonicCondition &operator=(const MonotonicCondition &) = delete;

    void notify_all() { pthread_cond_broadcast(&cond_); }

    template <class Predicate> void wait(std::unique_lock<std::mutex> &lock, Predicate done)
    {
        while (!done()) pthread_cond_wait(&cond_, lock.mutex()->native_handle());
    }

    /* False when `limit` passed with `done` still false. */
    template <class Predicate>
    bool wait_for(std::unique_lock<std::mutex> &lock, std::chrono::microseconds limit, Predicate done)
    {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::int64_t us = limit.count() > 0 ? limit.count() : 0;
        std::int64_t sec = static_cast<std::int64_t>(now.tv_sec) + us / 1000000;
        long nsec = now.tv_nsec + static_cast<long>(us % 1000000) * 1000;
        if (nsec >= 1000000000L) {
            ++sec;
            nsec -= 1000000000L;
        }
        /* A 32-bit time_t holds 68 years of uptime; beyond that is as good as no limit. */
        constexpr std::int64_t kLatest = std::numeric_limits<time_t>::max();
        const timespec deadline{static_cast<time_t>(sec < kLatest ? sec : kLatest), nsec};
        while (!done()) {
            if (pthread_cond_timedwait(&cond_, lock.mutex()->native_handle(), &deadline) == ETIMEDOUT)
                return done();
        }
        return true;
    }

  private:
    pthread_cond_t cond_;
};

/*
 * The AT tty's read times while a channel uses it: VMIN 0 and VTIME 1, so that a blocking read
 * returns at the first byte or after a tenth of a second of silence (a "read with time-out" of
 * POSIX's non-canonical input). The tty's own values come back when the last channel on it is
 * closed, so that a later opener of the port finds it as it was; a closed channel's sender no
 * longer blocks in that read (see ReaderChannel::releaseAnswerWait). A channel opened on the
 * same tty meanwhile keeps them set.
 */
constexpr cc_t kAnswerReadTenths = 1;

struct ReadTimes {
    dev_t tty;
    int channels;
    cc_t vmin;
    cc_t vtime;
};
std::mutex &s_readTimesLock = *new std::mutex;
std::vector<ReadTimes> &s_readTimes = *new std::vector<ReadTimes>;

std::vector<ReadTimes>::iterator readTimesOf(dev_t tty)
{
    return std::find_if(s_readTimes.begin(), s_readTimes.end(), [tty](const ReadTimes &t) { return t.tty == tty; });
}

bool claimReadTimes(int fd, dev_t tty)
{
    std::lock_guard<std::mutex> lock(s_readTimesLock);
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return false;
    const ReadTimes own{tty, 1, t.c_cc[VMIN], t.c_cc[VTIME]};
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = kAnswerReadTenths;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return false;
    auto it = readTimesOf(tty);
    if (it == s_readTimes.end()) s_readTimes.push_back(own);
    else ++it->channels;
    return true;
}

void releaseReadTimes(int fd, dev_t tty)
{
    std::lock_guard<std::mutex> lock(s_readTimesLock);
    auto it = readTimesOf(tty);
    if (it == s_readTimes.end() || --it->channels > 0) return;
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
        t.c_cc[VMIN] = it->vmin;
        t.c_cc[VTIME] = it->vtime;
        ::tcsetattr(fd, TCSANOW, &t);
    }
    s_readTimes.erase(it);
}

/*
 * One opened channel, as its reader thread sees it. The reader owns a duplicate of the tty
 * descriptor and reads only that one, so a descriptor number that at_close frees and a later
 * at_open reuses can never be read by an old reader. The descriptor is non-blocking: whoever
 * reads it holds inputLock, and bytes that something else took after the wake-up (another open
 * of the port) must not leave that lock held in a read() until the modem sends again. at_close
 * wakes the reader through wakeFd; it then ends without reporting anything.
 *
 * While a command waits for its answer, its sender reads the input itself: the answer then
 * wakes the sender directly, instead of waking the reader, which would wake the sender. For
 * that turn the reader stays out of the tty's wait (it still wakes for at_close), and every
 * line, unsolicited ones included, is sorted by the same rules on the sender's thread.
 *
 * Commands come in runs. Taking the tty out of the reader's wait and putting it back costs two
 * epoll_ctl calls, each of which polls the tty: more than the rest of the channel's own work
 * on a command. So after a turn the reader lingers out of the tty's wait (a timed sleep on
 * turnEnded: a wake-up a linger while commands come, none once they stop) until no turn has
 * come for kLinger, and only then watches the tty again; a run of commands leaves the
 * registration as it is. While it lingers, a sender reads what came before its command itself
 * before it writes (a look at how many bytes the tty holds, then the reads), and lines with no
 * command pending wait at most two lingers for the reader.
 *
 * On a tty, a sender waits for its answer blocked in read() on a second, blocking open of the
 * port (answerFd), which the answer wakes as directly as anything can: a wait in epoll_wait
 * and then a read costs a second system call at each wake-up. The tty's read times (see
 * claimReadTimes) end that read after a tenth of a second of silence, when the sender looks at
 * its deadline again; with less time than that left it waits in epoll_wait. Marking the
 * channel closed ends the read at once. The read runs without inputLock, so that at_close and
 * other senders are not held up by it; while a turn runs no one else reads the input or
 * touches the framer.
 */
struct ReaderChannel {
    int readFd = -1;
    int wakeFd = -1;
    /* The reader sleeps here on the tty, wakeFd and turnFd. Registered once: poll() on a tty
     * costs the round trip several microseconds per call, epoll_wait next to nothing. */
    int epollFd = -1;
    /* A sender reading its answer sleeps here, on both descriptors too. */
    int senderEpollFd = -1;
    /* Written by a sender whose turn ended while the reader slept in its wait with the tty
     * left out, so that the reader goes on to linger; read back by the reader. */
    int turnFd = -1;
    /* The tty's blocking open for a sender's wait (-1 on any other descriptor), and the tty. */
    int answerFd = -1;
    dev_t answerTty = 0;
    bool readTimesClaimed = false; /* guarded by inputLock */
    /* Set under both inputLock and s_commandmutex, so either lock sees it settled: a reader
     * that checks it before each read never takes bytes meant for a channel opened later on
     * the same tty (a reopened tty shares its input queue with the old descriptor). */
    std::atomic<bool> readerClosed{false};

    /* Whoever reads holds inputLock from the read until every whole line read is sorted, so
     * lines are sorted in the order they came, whichever thread reads them. A sender takes it
     * before it writes its command, so whatever was read before is sorted with no command
     * pending. Taken before s_commandmutex, never while holding it; no one holding it waits
     * without a bound. */
    std::mutex inputLock;
    ATLineFramer framer;           /* guarded by inputLock; during a turn, its sender's */
    std::string smsHeader;         /* guarded by inputLock: a read-out header waiting for its PDU line */
    bool smsHeaderPending = false; /* guarded by inputLock */
    bool senderReading = false;    /* guarded by inputLock */
    bool answerReading = false;    /* guarded by inputLock: a sender is in its read of answerFd */
    bool readFilled = false;       /* guarded by inputLock: the last read took all the room there was */
    /* Senders and at_close on their way to inputLock (see claimInput). */
    std::atomic<int> inputWanted{0};
    /* Where the reader is, as far as a sender needs to know (guarded by inputLock). Watching:
     * in its wait, or on its way there, with the tty in it. Blind: a sender took the tty out
     * while the reader was in (or on its way to) that wait, which only turnFd or at_close ends.
     * Lingering: out of the wait, sleeping on turnEnded. */
    enum class Wait { Watching, Blind, Lingering };
    Wait readerWait = Wait::Watching;
    bool readerNudged = false;     /* guarded by inputLock: turnFd written and not yet read */
    bool readerAwaitsTurn = false; /* guarded by inputLock: the reader sleeps until the turn ends */
    /* Guarded by inputLock: a sender met the end of the input, which the reader is to meet
     * and report at once rather than after its linger. */
    bool inputEnded = false;
    /* The lingering reader sleeps here; a hang-up is reported even to a wait that leaves the
     * tty out, so the reader never goes back to that wait while a turn runs. at_close and
     * the end of a turn the reader awaits signal it (inputLock held). */
    MonotonicCondition turnEnded;
    /* at_close waits here until a sender's read of answerFd, which it has ended, is out. */
    MonotonicCondition answerReadEnded;
    /* Guarded by inputLock: counts the senders' turns, so that a reader woken before a turn
     * knows that what woke it may have been read meanwhile. */
    std::uint64_t senderTurns = 0;
    /* The tty woke the reader, which has not read yet: a sender that takes inputLock first
     * reads those bytes before it writes, as lines that came with no command pending. */
    std::atomic<bool> inputWoke{false};

    ReaderChannel() = default;
    ReaderChannel(const ReaderChannel &) = delete;
    ReaderChannel &operator=(const ReaderChannel &) = delete;
    ~ReaderChannel()
    {
        if (readFd >= 0) ::close(readFd);
        if (wakeFd >= 0) ::close(wakeFd);
        if (turnFd >= 0) ::close(turnFd);
        if (epollFd >= 0) ::close(epollFd);
        if (senderEpollFd >= 0) ::close(senderEpollFd);
        if (answerFd >= 0) {
            giveBackReadTimes();
            ::close(answerFd);
        }
    }

    /* Once the channel is closed (inputLock held), or at the latest when it goes. */
    void giveBackReadTimes()
    {
        if (!readTimesClaimed) return;
        readTimesClaimed = false;
        releaseReadTimes(answerFd, answerTty);
    }

    /* A sender's read of answerFd returns at once, now and later: n_tty looks at O_NONBLOCK
     * again at the wake-up a change of termios gives every reader of the tty (s_commandmutex
     * and inputLock held). */
    void releaseAnswerWait() const
    {
        if (answerFd < 0) return;
        const int flags = ::fcntl(answerFd, F_GETFL);
        if (flags >= 0) ::fcntl(answerFd, F_SETFL, flags | O_NONBLOCK);
        termios t{};
        if (::tcgetattr(answerFd, &t) == 0) ::tcsetattr(answerFd, TCSANOW, &t);
    }

    /* Never read back: once written, every wait on it returns, for good. */
    void wakeReader() const
    {
        const std::uint64_t one = 1;
        ssize_t n;
        do {
            n = ::write(wakeFd, &one, sizeof one);
        } while (n < 0 && errno == EINTR);
    }

    /* Whether the reader's wait includes the tty (inputLock held). */
    void readerWatchesInput(bool watch) const
    {
        epoll_event ev{};
        ev.events = watch ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
        ev.data.fd = readFd;
        ::epoll_ctl(epollFd, EPOLL_CTL_MOD, readFd, &ev);
    }

    /* A sender's turn begins (inputLock held): a reader in its wait no longer watches the tty. */
    void beginTurn()
    {
        senderReading = true;
        ++senderTurns;
        if (readerWait == Wait::Watching) {
            readerWatchesInput(false);
            readerWait = Wait::Blind;
        }
    }

    /* The turn ends (inputLock held): a reader left blind in its wait is sent to linger, one
     * that sleeps until the turn's end is woken; a lingering one finds out at its next look. */
    void endTurn()
    {
        senderReading = false;
        if (readerWait == Wait::Blind && !readerNudged) {
            readerNudged = true;
            const std::uint64_t one = 1;
            ssize_t n;
            do {
                n = ::write(turnFd, &one, sizeof one);
            } while (n < 0 && errno == EINTR);
        }
        if (readerAwaitsTurn || inputEnded) {
            readerAwaitsTurn = false;
            turnEnded.notify_all();
        }
    }
};

/* When a wait must end: never, or at a point of the monotonic clock. */
struct Deadline {
    bool limited = false;
    std::chrono::steady_clock::time_point at{};

    /* Milliseconds left for poll() or epoll_wait(), rounded up (a wait cut short would only come
     * round again); -1 without a limit, 0 once passed. */
    int waitMs() const
    {
        if (!limited) return -1;
        const auto left = at - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return 0;
        return static_cast<int>(
            std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT32_MAX));
    }
};

/*
 * The record a sender hands back, and every text it holds, in as few blocks as will do: the
 * lines of an answer are copied into space that comes with the record and, past that, into
 * chunks of growing size, each line with its list node in front of it. at_response_free (the
 * one way to free a record) frees the record with its chunks.
 */
struct TextChunk {
    TextChunk *next;
};

constexpr std::size_t kRecordSpace = 512;
constexpr std::size_t kFirstChunk = 4096;
constexpr std::size_t kLargestChunk = 65536;

struct ResponseRecord {
    ATResponse response; /* first: the record's address is the response's */
    ATLine *last;        /* the last intermediate line, where the next is appended */
    TextChunk *chunks;
    std::size_t chunkSize; /* of the newest chunk */
    char *space;
    std::size_t room;
    alignas(ATLine) char recordSpace[kRecordSpace];
};
static_assert(offsetof(ResponseRecord, response) == 0, "a response is freed as its record");

ResponseRecord *recordOf(ATResponse *response)
{
    return reinterpret_cast<ResponseRecord *>(response);
}

ATResponse *newResponse()
{
    auto *record = static_cast<ResponseRecord *>(std::malloc(sizeof(ResponseRecord)));
    if (record == nullptr) return nullptr;
    record->response = ATResponse{};
    record->last = nullptr;
    record->chunks = nullptr;
    record->chunkSize = 0;
    record->space = record->recordSpace;
    record->room = kRecordSpace;
    return &record->response;
}

/* n bytes of the record's space, aligned for a list node; null when memory ran out. */
void *takeSpace(ResponseRecord &record, std::size_t n)
{
    n = (n + alignof(ATLine) - 1) & ~(alignof(ATLine) - 1);
    if (n > record.room) {
        const std::size_t size =
            std::max(n, record.chunkSize == 0 ? kFirstChunk : std::min(record.chunkSize * 2, kLargestChunk));
        auto *chunk = static_cast<TextChunk *>(std::malloc(sizeof(TextChunk) + size));
        if (chunk == nullptr) return nullptr;
        chunk->next = record.chunks;
        record.chunks = chunk;
        record.chunkSize = size;
        record.space = reinterpret_cast<char *>(chunk + 1);
        record.room = size;
    }
    void *p = record.space;
    record.space += n;
    record.room -= n;
    return p;
}

/* Never destroyed: a detached reader may still run while the process exits. */
std::mutex &s_commandmutex = *new std::mutex;
MonotonicCondition &s_commandcond = *new MonotonicCondition;
std::shared_ptr<ReaderChannel> &s_channel = *new std::shared_ptr<ReaderChannel>;

/* Guarded by s_commandmutex. */
int s_fd = -1;
ATUnsolHandler s_unsolHandler = nullptr;
ATResponse *sp_response = nullptr;
ATCommandType s_type = NO_RESULT;
const char *s_command = nullptr; /* the pending command's text, as written */
const char *s_responsePrefix = nullptr;
const char *s_smsPDU = nullptr;
bool s_connecting = false; /* the pending command makes a connection: NO CARRIER may end it */
Deadline s_pendingDeadline;

std::atomic<void (*)()> s_onTimeout{nullptr};
std::atomic<void (*)()> s_onReaderClosed{nullptr};
/* Time-outs whose probe timed out too; only the escalation changes it (one sending thread). */
std::atomic<int> s_timeoutCount{0};

/* Every reader thread, including one whose channel is already closed, and a sender while it
 * sorts lines it read (the handlers run there then): neither may send a command. */
thread_local bool s_onReaderThread = false;
thread_local bool s_sortingInput = false;
std::atomic<int> s_runningReaders{0};

bool sendingRefusedHere()
{
    return s_onReaderThread || s_sortingInput;
}

bool channelClosedLocked()
{
    return s_fd < 0 || !s_channel || s_channel->readerClosed;
}

/* ---- writing ---- */

/*
 * Writes every byte of the pieces, continuing after partial writes and interrupted calls. The
 * descriptor is non-blocking, so a tty that takes nothing more is waited for, but only until
 * the deadline or at_close: the writer holds both locks.
 */
int writeAll(int fd, int wakeFd, const Deadline &deadline, iovec *iov, int count)
{
    while (count > 0) {
        ssize_t n = count == 1 ? ::write(fd, iov->iov_base, iov->iov_len) : ::writev(fd, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return AT_ERROR_GENERIC;
            pollfd pfds[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
            const int ready = ::poll(pfds, 2, deadline.waitMs());
            if (ready < 0 && errno != EINTR) return AT_ERROR_GENERIC;
            if (pfds[1].revents != 0) return AT_ERROR_CHANNEL_CLOSED;
            if (ready == 0) return AT_ERROR_TIMEOUT;
            continue;
        }
        auto done = static_cast<std::size_t>(n);
        while (count > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char *>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return 0;
}

/* Writes the text and its terminator as one stream of bytes (lock held). A command line of
 * ordinary length goes out with one write() from a copy: writev first copies in its vector. */
int writeWithTerminator(const char *s, char terminator, const Deadline &deadline)
{
    const std::size_t len = std::strlen(s);
    char line[256];
    if (len < sizeof line) {
        std::memcpy(line, s, len);
        line[len] = terminator;
        iovec whole{line, len + 1};
        return writeAll(s_fd, s_channel->wakeFd, deadline, &whole, 1);
    }
    iovec iov[2] = {{const_cast<char *>(s), len}, {&terminator, 1}};
    return writeAll(s_fd, s_channel->wakeFd, deadline, iov, 2);
}

int writeline(const char *s, const Deadline &deadline)
{
    if (channelClosedLocked()) return AT_ERROR_CHANNEL_CLOSED;
    ATLOGD_MASKED("AT> %s\n", s);
    return writeWithTerminator(s, '\r', deadline);
}

int writeCtrlZ(const char *s)
{
    if (channelClosedLocked()) return AT_ERROR_CHANNEL_CLOSED;
    ATLOGD("AT> %s^Z\n", s);
    return writeWithTerminator(s, '\032', s_pendingDeadline);
}

/* ---- reading ---- */

enum class ReadResult { Lines, Again, End, Closed };

ssize_t readRetried(int fd, char *space, std::size_t room)
{
    ssize_t n;
    do {
        n = ::read(fd, space, room);
    } while (n < 0 && errno == EINTR);
    return n;
}

/* What a read of n bytes into the framer's input space (errno `err` when it failed) gives. */
ReadResult tookInput(ReaderChannel &ch, ssize_t n, int err)
{
    if (n == 0) {
        ATLOGD("atchannel: EOF reached");
        return ReadResult::End;
    }
    if (n < 0) {
        if (err == EAGAIN) return ReadResult::Again;
        ATLOGD("atchannel: read error %s", std::strerror(err));
        return ReadResult::End;
    }
    ch.readFilled = static_cast<std::size_t>(n) == ch.framer.inputRoom();
    ch.framer.received(static_cast<std::size_t>(n));
    return ReadResult::Lines;
}

/* Whether the channel may still be read, with the framer's room made for the read (inputLock
 * held). */
bool readyToRead(ReaderChannel &ch)
{
    if (ch.readerClosed) return false;
    if (!ch.framer.prepareInput()) ATLOGE("ERROR: Input line exceeded buffer\n");
    return true;
}

/* One read of the channel's input into its framer (inputLock held). */
ReadResult readInput(ReaderChannel &ch)
{
    if (!readyToRead(ch)) return ReadResult::Closed;
    const ssize_t n = readRetried(ch.readFd, ch.framer.inputSpace(), ch.framer.inputRoom());
    return tookInput(ch, n, errno);
}

bool hungUp(int fd)
{
    pollfd pfd{fd, 0, 0};
    return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

/* One blocking read of answerFd into the framer by the sender whose turn runs (inputLock held,
 * released during the read). Again after a tenth of a second of silence, told from the end of
 * the input by a hang-up, or once the channel is marked closed. */
ReadResult readAnswerPort(ReaderChannel &ch, std::unique_lock<std::mutex> &input)
{
    if (!readyToRead(ch)) return ReadResult::Closed;
    char *const space = ch.framer.inputSpace();
    const std::size_t room = ch.framer.inputRoom();
    ch.answerReading = true;
    input.unlock();
    const ssize_t n = readRetried(ch.answerFd, space, room);
    const int err = errno;
    input.lock();
    ch.answerReading = false;
    ch.answerReadEnded.notify_all();
    /* Bytes read as the channel closed go with it, as the reader's would. */
    if (ch.readerClosed) return ReadResult::Closed;
    if (n == 0 && !hungUp(ch.answerFd)) return ReadResult::Again;
    return tookInput(ch, n, err);
}

/* ---- sorting (lock held) ---- */

void handleUnsolicited(const char *line)
{
    if (s_unsolHandler != nullptr) s_unsolHandler(line, nullptr);
}

/* The sender is woken once the lines read with this one are sorted (see sortInput). */
void handleFinalResponse(const char *line, int success)
{
    const std::size_t size = std::strlen(line) + 1;
    auto *copy = static_cast<char *>(takeSpace(*recordOf(sp_response), size));
    if (copy == nullptr) {
        ATLOGE("out of memory: final line dropped");
        return;
    }
    std::memcpy(copy, line, size);
    sp_response->success = success;
    sp_response->finalResponse = copy;
}

void addIntermediate(const char *line)
{
    ResponseRecord &record = *recordOf(sp_response);
    const std::size_t size = std::strlen(line) + 1;
    auto *node = static_cast<ATLine *>(takeSpace(record, sizeof(ATLine) + size));
    if (node == nullptr) {
        ATLOGE("out of memory: intermediate line dropped");
        return;
    }
    node->p_next = nullptr;
    node->line = reinterpret_cast<char *>(node + 1);
    std::memcpy(node->line, line, size);
    /* Appended, so the caller sees the lines in the order they came. */
    if (record.last == nullptr) sp_response->p_intermediates = node;
    else record.last->p_next = node;
    record.last = node;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isFinalResponse(const char *line)
{
    return s_successIndex.any(line, s_finalResponsesSuccess) || s_errorIndex.any(line, s_finalResponsesError);
}

bool always(const char *)
{
    return true;
}

/* A call's end, unless the pending command is the connection it ends (lock held). */
bool endsACall(const char *)
{
    return !s_connecting;
}

/* The first parameter is a quoted string, as the number of a call announcement is; the
 * answers to the matching queries start with a number. */
bool numberFirst(const char *line)
{
    const char *p = std::strchr(line, ':');
    if (p == nullptr) return false;
    ++p;
    while (*p == ' ') ++p;
    return *p == '"';
}

/* Lines that belong to no command, although the pending one could take them: the handler
 * reports them whatever is pending, and the command keeps waiting for its own final line. */
struct UnsolicitedShape {
    const char *prefix;
    bool (*matches)(const char *line); /* lock held */
};
constexpr UnsolicitedShape s_alwaysUnsolicited[] = {
    /* The far end hung up (V.250 §5.7.1). Only a command that connects ends with it; any
     * other (a network scan, a mute query) still gets its own answer after it. */
    {"NO CARRIER", endsACall},
    /* Likewise the end of a call that never connected: a voice dial (ATD...;) is answered OK
     * when the call goes out, and the network's busy, no-answer or no-dial-tone comes later,
     * while another command may be pending (V.250 §5.7.1, 27.007 §6.2). */
    {"BUSY", endsACall},
    {"NO ANSWER", endsACall},
    {"NO DIALTONE", endsACall},
    /* A ring (V.250 §5.7.1, 27.007 §6.11) and the modem's end of a call: a command that takes
     * any line (a list without prefix, an identity string) would keep them as its answer. */
    {"RING", always},
    {"+CRING:", always},
    {"HANGUP:", always},
    /* 27.007 §7.12: a waiting call "+CCWA: <number>,<type>,<class>,..."; the query answers
     * "+CCWA: <status>,<class>". */
    {"+CCWA:", numberFirst},
    /* 27.007 §7.6: the caller's number "+CLIP: <number>,<type>,..."; the query answers
     * "+CLIP: <n>,<m>". */
    {"+CLIP:", numberFirst},
};

constexpr const char *prefixOf(const UnsolicitedShape &shape)
{
    return shape.prefix;
}
constexpr PrefixIndex<std::size(s_alwaysUnsolicited)> s_alwaysUnsolicitedIndex{s_alwaysUnsolicited};
static_assert(s_alwaysUnsolicitedIndex.noneEmpty, "an always-unsolicited line is indexed by its first byte");

bool alwaysUnsolicited(const char *line)
{
    return s_alwaysUnsolicitedIndex.any(line, s_alwaysUnsolicited,
                                        [line](const UnsolicitedShape &shape) { return shape.matches(line); });
}

/* The pending command's line as the modem repeats it while echo is on (V.250 §6.2.4), as it
 * is before the initialisation turns it off; the written text may end in its own terminator. */
bool isEchoOfPending(const char *line)
{
    if (s_command == nullptr || line[0] != s_command[0]) return false;
    const std::size_t len = std::strlen(line);
    std::size_t written = std::strlen(s_command);
    while (written > 0 && (s_command[written - 1] == '\r' || s_command[written - 1] == '\n')) --written;
    return len == written && std::strncmp(line, s_command, len) == 0;
}

/* A line the pending command does not take: a report, unless it is the command's echo, which
 * is no one's news (lock held). */
void handleUntaken(const char *line)
{
    if (isEchoOfPending(line)) return;
    handleUnsolicited(line);
}

/* Sorts one line (lock held). */
void sortLine(const char *line)
{
    /* A record that holds its final line only waits for its sender to wake; it takes no
     * further line, so a second final line can neither replace nor leak the first. */
    if (sp_response == nullptr || sp_response->finalResponse != nullptr || alwaysUnsolicited(line)) {
        handleUnsolicited(line);
    } else if (s_successIndex.any(line, s_finalResponsesSuccess)) {
        handleFinalResponse(line, 1);
    } else if (s_errorIndex.any(line, s_finalResponsesError)) {
        handleFinalResponse(line, 0);
    } else if (s_smsPDU != nullptr && std::strcmp(line, "> ") == 0) {
        writeCtrlZ(s_smsPDU);
        s_smsPDU = nullptr;
    } else {
        const bool none = sp_response->p_intermediates == nullptr;
        switch (s_type) {
        case NO_RESULT:
            handleUntaken(line);
            break;
        case NUMERIC:
            if (none && isDigit(line[0])) addIntermediate(line);
            else handleUntaken(line);
            break;
        case SINGLELINE:
            if (none && takesPrefix(line, s_responsePrefix)) addIntermediate(line);
            else handleUntaken(line);
            break;
        case MULTILINE:
            if (takesPrefix(line, s_responsePrefix)) addIntermediate(line);
            else handleUntaken(line);
            break;
        case MULTILINE_NO_PREFIX:
            if (!startsWithAny(line, s_multilineNoPrefixExcluded)) {
                ATLOGD_MASKED("line = %s", line);
                addIntermediate(line);
            } else {
                handleUntaken(line);
            }
            break;
        case STRING:
            if (none && (isDigit(line[0]) || isAsciiLetter(line[0]))) addIntermediate(line);
            else handleUntaken(line);
            break;
        default:
            ATLOGE("Unsupported AT command type %d\n", static_cast<int>(s_type));
            handleUntaken(line);
            break;
        }
    }
}

/* Sorts one line (lock held); true when it completed the pending command. */
bool processLine(const ReaderChannel &ch, const char *line)
{
    /* A closed channel's reader delivers nothing more: the handler may belong to a newer one. */
    if (ch.readerClosed) return false;
    const ATResponse *pending = sp_response;
    const bool open = pending != nullptr && pending->finalResponse == nullptr;
    sortLine(line);
    return open && pending->finalResponse != nullptr;
}

/* Marks the channel closed (inputLock held, s_commandmutex held); false when it already was. */
bool markClosedLocked(ReaderChannel &ch)
{
    if (ch.readerClosed) return false;
    ch.readerClosed = true;
    /* Ended first, so that no read of the answer port outlasts the read times given back. */
    ch.releaseAnswerWait();
    ch.giveBackReadTimes();
    s_commandcond.notify_all();
    ch.turnEnded.notify_all();
    return true;
}

void onReaderEnd(ReaderChannel &ch)
{
    bool report;
    {
        std::lock_guard<std::mutex> input(ch.inputLock);
        std::lock_guard<std::mutex> lock(s_commandmutex);
        /* Marked closed even without a callback, so a waiting sender returns at once. */
        report = markClosedLocked(ch);
    }
    void (*onClose)() = s_onReaderClosed.load();
    if (report && onClose != nullptr) onClose();
}

/* Sorts every whole line in the framer (inputLock held). */
void sortInput(ReaderChannel &ch)
{
    struct SortingScope {
        bool outer = !s_sortingInput;
        SortingScope() { s_sortingInput = true; }
        ~SortingScope()
        {
            if (outer) s_sortingInput = false;
        }
    } sorting;
    /* Held over a run of ordinary lines rather than taken for each. */
    std::unique_lock<std::mutex> command(s_commandmutex, std::defer_lock);
    bool completed = false;
    /* Asked once for the lines of one read, not for each. */
    const bool logLines = __android_log_is_loggable(ANDROID_LOG_DEBUG, LOG_TAG, ANDROID_LOG_DEBUG) != 0;
    std::string masked;
    while (const char *line = ch.framer.nextLine()) {
        if (logLines) ATLOGD("AT< %s\n", at_loggable(line, masked));
        bool sort = true;
        if (ch.smsHeaderPending) {
            /* The pair goes to the handler without the lock, never to the pending command. A
             * read of an empty location answers with the final line right after the header:
             * that line is the command's, and the header comes with no PDU. */
            ch.smsHeaderPending = false;
            const bool pdu = !isFinalResponse(line);
            if (!command.owns_lock()) command.lock();
            ATUnsolHandler handler = ch.readerClosed ? nullptr : s_unsolHandler;
            command.unlock();
            if (handler != nullptr) handler(ch.smsHeader.c_str(), pdu ? line : nullptr);
            sort = !pdu;
        } else if (s_smsUnsolicitedLead.mayStart(line) && startsWithAny(line, s_smsUnsoliciteds)) {
            ch.smsHeader.assign(line);
            ch.smsHeaderPending = true;
            sort = false;
        }
        if (sort) {
            if (!command.owns_lock()) command.lock();
            completed = processLine(ch, line) || completed;
        }
    }
    if (command.owns_lock()) command.unlock();
    /* Signalled after the unlock, so a woken sender does not block again on the lock. */
    if (completed) s_commandcond.notify_all();
}

/* Whether the tty has input to read: the count of bytes it holds, one ioctl, which costs less
 * than a zero wait on the sender's epoll (that polls the tty) or a read that finds nothing;
 * where the count is not to be had (a hung-up tty), that zero wait (inputLock held). */
bool inputReady(const ReaderChannel &ch)
{
    int queued = 0;
    if (::ioctl(ch.readFd, FIONREAD, &queued) == 0) return queued > 0;
    epoll_event events[2];
    int ready;
    do {
        ready = ::epoll_wait(ch.senderEpollFd, events, 2, 0);
    } while (ready < 0 && errno == EINTR);
    for (int i = 0; i < ready; ++i)
        if (events[i].data.fd == ch.readFd) return true;
    return false;
}

/* Reads and sorts what has come so far (inputLock held): a few reads at most, since the modem
 * may keep sending. */
void drainInput(ReaderChannel &ch)
{
    ch.inputWoke = false;
    for (int i = 0; i < 4 && readInput(ch) == ReadResult::Lines; ++i) sortInput(ch);
}

enum class ReaderEnd { InputEnded, Closed };

/* How long the reader stays out of the tty's wait after a sender's turn: long enough to span
 * the gaps in a run of commands, short enough that a line with no command pending is handled
 * soon after the run. */
constexpr std::chrono::milliseconds kLinger{10};

/*
 * Keeps the reader out of the tty's wait while senders take turns and until none has come for
 * kLinger, then puts the tty back in its wait (inputLock held). False when the channel closed.
 * Senders do not signal the ends of their turns here, one look when the time is up does; only
 * a turn found running is waited for, so a long one (a network scan) costs no wake-ups, and in
 * a run of commands the reader wakes about once a linger.
 */
bool lingerAfterTurns(ReaderChannel &ch, std::unique_lock<std::mutex> &input)
{
    ch.readerWait = ReaderChannel::Wait::Lingering;
    for (;;) {
        if (ch.readerClosed) return false;
        if (ch.senderReading) {
            ch.readerAwaitsTurn = true;
            const std::uint64_t turn = ch.senderTurns;
            /* The next turn may begin before this wait takes the lock back: the end of this
             * one is enough. */
            ch.turnEnded.wait(input, [&] { return !ch.senderReading || ch.senderTurns != turn || ch.readerClosed; });
            if (ch.readerClosed) return false;
        }
        if (ch.inputEnded) break;
        const std::uint64_t seen = ch.senderTurns;
        ch.turnEnded.wait_for(input, kLinger, [&] { return ch.readerClosed || ch.inputEnded; });
        if (ch.readerClosed) return false;
        if (ch.inputEnded || (ch.senderTurns == seen && !ch.senderReading)) break;
    }
    ch.readerWatchesInput(true);
    ch.readerWait = ReaderChannel::Wait::Watching;
    return true;
}

ReaderEnd readLines(ReaderChannel &ch)
{
    for (;;) {
        std::uint64_t turns;
        {
            std::unique_lock<std::mutex> input(ch.inputLock);
            if (ch.readerWait != ReaderChannel::Wait::Watching && !lingerAfterTurns(ch, input))
                return ReaderEnd::Closed;
            /* Under the lock: a turn counted later has taken the tty out of the wait. */
            turns = ch.senderTurns;
        }
        epoll_event events[3];
        const int ready = ::epoll_wait(ch.epollFd, events, 3, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            ATLOGD("atchannel: read error %s", std::strerror(errno));
            return ReaderEnd::InputEnded;
        }
        bool tty = false;
        bool nudged = false;
        for (int i = 0; i < ready; ++i) {
            /* Only at_close wakes it: whether it has marked the channel closed yet or not. */
            if (events[i].data.fd == ch.wakeFd) return ReaderEnd::Closed;
            if (events[i].data.fd == ch.turnFd) nudged = true;
            else tty = true;
        }
        if (nudged) {
            std::uint64_t count;
            while (::read(ch.turnFd, &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
        if (tty) ch.inputWoke = true;

        std::unique_lock<std::mutex> input(ch.inputLock);
        if (nudged) ch.readerNudged = false;
        /* A sender read meanwhile (what woke the reader may be gone), or reads now. */
        if (!tty || ch.senderTurns != turns || ch.readerWait != ReaderChannel::Wait::Watching) continue;
        ch.inputWoke = false;
        /* A read that filled the buffer left more to read: the next read needs no wait, unless
         * a sender or at_close waits for the lock. */
        for (;;) {
            const ReadResult r = readInput(ch);
            if (r == ReadResult::Closed) return ReaderEnd::Closed;
            if (r == ReadResult::End) {
                if (ch.smsHeaderPending) ATLOGD("[TEST]the line2 is empty");
                return ReaderEnd::InputEnded;
            }
            if (r != ReadResult::Lines) break;
            sortInput(ch);
            if (!ch.readFilled || ch.inputWanted.load(std::memory_order_relaxed) != 0) break;
        }
    }
}

void readerLoop(std::shared_ptr<ReaderChannel> ch)
{
    s_onReaderThread = true;
    if (readLines(*ch) == ReaderEnd::InputEnded) onReaderEnd(*ch);
    ch.reset();
    s_runningReaders.fetch_sub(1);
}

/* The reader thread's start: it takes over the reference to its channel. */
void *readerThread(void *arg)
{
    auto *ref = static_cast<std::shared_ptr<ReaderChannel> *>(arg);
    std::shared_ptr<ReaderChannel> ch = std::move(*ref);
    delete ref;
    readerLoop(std::move(ch));
    return nullptr;
}

/* ---- sending ---- */

void clearPendingLocked()
{
    sp_response = nullptr;
    s_command = nullptr;
    s_responsePrefix = nullptr;
    s_smsPDU = nullptr;
    s_connecting = false;
}

template <std::size_t N> bool startsWithAnyNoCase(const char *text, const char *const (&prefixes)[N])
{
    for (const char *prefix : prefixes)
        if (strncasecmp(text, prefix, std::strlen(prefix)) == 0) return true;
    return false;
}

enum class TurnEnd { Answered, TimedOut, Closing };

/* A blocking read of the answer port may last a tenth of a second past the last byte: with
 * less time than this left, the sender waits in epoll_wait, which ends at the deadline. */
constexpr int kBlockingReadLeftMs = 150;

/*
 * The sender's turn at the input: reads and sorts it until `done` (checked under
 * s_commandmutex, which the caller does not hold) or the deadline. Called and returns with
 * `input` (the channel's inputLock) held; releases it only while waiting. Closing: the input
 * ended or failed (the reader meets that end as well and marks the channel closed), or at_close
 * is closing the channel.
 */
template <class Done>
TurnEnd readAnswer(ReaderChannel &ch, std::unique_lock<std::mutex> &input, Done done, const Deadline &deadline)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(s_commandmutex);
            if (done()) return TurnEnd::Answered;
        }
        const int waitMs = deadline.waitMs();
        if (waitMs == 0) return TurnEnd::TimedOut;
        ReadResult r;
        if (ch.answerFd >= 0 && (waitMs < 0 || waitMs > kBlockingReadLeftMs)) {
            r = readAnswerPort(ch, input);
        } else {
            epoll_event events[2];
            input.unlock();
            const int ready = ::epoll_wait(ch.senderEpollFd, events, 2, waitMs);
            const int waitErrno = errno;
            input.lock();
            if (ready < 0) {
                if (waitErrno == EINTR) continue;
                return TurnEnd::Closing;
            }
            bool tty = false;
            for (int i = 0; i < ready; ++i) {
                if (events[i].data.fd == ch.wakeFd) return TurnEnd::Closing;
                tty = true;
            }
            if (!tty) continue;
            r = readInput(ch);
        }
        if (r == ReadResult::End) ch.inputEnded = true;
        if (r == ReadResult::End || r == ReadResult::Closed) return TurnEnd::Closing;
        if (r == ReadResult::Lines) sortInput(ch);
    }
}

/*
 * One command, from the pending check to the end of the wait. Called and returns with `input`
 * (the channel's inputLock) held; both locks are held from the check to the start of the
 * turn, so no line read before the command was written is sorted as its answer.
 */
int sendLocked(ReaderChannel &ch, std::unique_lock<std::mutex> &input, const char *command,
               ATCommandType type, const char *responsePrefix, const char *smspdu,
               std::int64_t timeoutMsec, ATResponse **pp_outResponse)
{
    /* Bytes the tty woke the reader for came before this command, and so did any that came
     * while the reader was out of its wait. While another sender's turn runs, the input is
     * that sender's to read (it may be reading it now): this command is refused below. */
    if (!ch.senderReading &&
        (ch.inputWoke || (ch.readerWait != ReaderChannel::Wait::Watching && inputReady(ch))))
        drainInput(ch);

    std::unique_lock<std::mutex> lock(s_commandmutex);
    if (sp_response != nullptr) return AT_ERROR_COMMAND_PENDING;
    /* A channel that at_open replaced since the caller took it is closed (see writeline). */
    if (s_channel.get() != &ch) {
        if (pp_outResponse != nullptr) *pp_outResponse = nullptr;
        return AT_ERROR_CHANNEL_CLOSED;
    }

    Deadline deadline;
    if (timeoutMsec > 0 && timeoutMsec <= kMaxTimeoutMs) {
        deadline.limited = true;
        deadline.at = std::chrono::steady_clock::now() +
                      platform_timeout(static_cast<std::uint64_t>(timeoutMsec) * 1000);
    }
    ATResponse *response = newResponse();
    if (response == nullptr) return AT_ERROR_GENERIC;
    int err = writeline(command, deadline);
    if (err < 0) {
        at_response_free(response);
        if (err == AT_ERROR_CHANNEL_CLOSED && pp_outResponse != nullptr) *pp_outResponse = nullptr;
        return err;
    }

    std::unique_ptr<ATResponse, void (*)(ATResponse *)> owned(response, at_response_free);
    s_type = type;
    s_command = command;
    s_responsePrefix = responsePrefix;
    s_smsPDU = smspdu;
    s_connecting = startsWithAnyNoCase(command, s_connectingCommands);
    s_pendingDeadline = deadline;
    sp_response = response;
    /* However the wait ends, the pending state goes with it (at_open may already have cleared
     * the marker of a channel closed under this sender). */
    struct PendingScope {
        ATResponse *response;
        ~PendingScope()
        {
            if (sp_response == response) clearPendingLocked();
        }
    } pending{response};

    auto done = [&] { return response->finalResponse != nullptr || ch.readerClosed; };
    ch.beginTurn();
    lock.unlock();
    const TurnEnd end = readAnswer(ch, input, done, deadline);
    ch.endTurn();
    if (end == TurnEnd::Closing) {
        /* Whoever closes the channel (the reader at the end of input, at_close) marks it closed
         * under inputLock. */
        input.unlock();
        lock.lock();
        if (deadline.limited) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline.at - std::chrono::steady_clock::now());
            s_commandcond.wait_for(lock, left, done);
        } else {
            s_commandcond.wait(lock, done);
        }
        lock.unlock();
        input.lock();
    }
    lock.lock();
    /* A final line that still comes finds no pending command and goes to the handler. */
    if (!done()) return AT_ERROR_TIMEOUT;

    if (pp_outResponse != nullptr) *pp_outResponse = owned.release();
    return ch.readerClosed ? AT_ERROR_CHANNEL_CLOSED : 0;
}

/* inputLock for a sender or at_close: a reader that reads on while the input comes faster
 * than it is sorted lets them in at its next read. */
std::unique_lock<std::mutex> claimInput(ReaderChannel &ch)
{
    ch.inputWanted.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(ch.inputLock);
    ch.inputWanted.fetch_sub(1, std::memory_order_relaxed);
    return lock;
}

std::shared_ptr<ReaderChannel> currentChannel()
{
    std::lock_guard<std::mutex> lock(s_commandmutex);
    return s_channel;
}

/* A command on the current channel, with the locks taken in their order. */
int sendCommand(const char *command, ATCommandType type, const char *responsePrefix, const char *smspdu,
                std::int64_t timeoutMsec, ATResponse **pp_outResponse)
{
    std::shared_ptr<ReaderChannel> ch = currentChannel();
    if (!ch) {
        if (pp_outResponse != nullptr) *pp_outResponse = nullptr;
        return AT_ERROR_CHANNEL_CLOSED;
    }
    std::unique_lock<std::mutex> input = claimInput(*ch);
    return sendLocked(*ch, input, command, type, responsePrefix, smspdu, timeoutMsec, pp_outResponse);
}

/* After a time-out: probe the modem once; a second silent modem in a row is given up. */
void escalateTimeout(const char *command, void (*onTimeout)())
{
    if (s_timeoutCount.load() >= 1) {
        s_timeoutCount.store(0);
        onTimeout();
        ATLOGE(" AT command TIME OUT Max times \n");
        return;
    }
    ATLOGE(" Do we timed out? send an extra AT command...  \n");
    const int probe = sendCommand("AT\r", NO_RESULT, nullptr, nullptr, kProbeTimeoutMs, nullptr);
    if (probe == AT_ERROR_TIMEOUT) {
        int count = s_timeoutCount.fetch_add(1) + 1;
        std::string scratch;
        ATLOGE(" AT command TIME OUT %d, cmd: < %s > \n", count, at_loggable(command, scratch));
    } else {
        ATLOGE(" Do we timed out? Yes, but the modem still alive...  \n");
    }
}

/* The senders whose command needs one intermediate line: success without it is unusable. */
int sendExpectingLine(const char *command, ATCommandType type, const char *responsePrefix,
                      const char *smspdu, std::int64_t timeoutMsec, ATResponse **pp_outResponse)
{
    int err = at_send_command_full(command, type, responsePrefix, smspdu, timeoutMsec, pp_outResponse);
    if (err == 0 && pp_outResponse != nullptr && *pp_outResponse != nullptr &&
        (*pp_outResponse)->success > 0 && (*pp_outResponse)->p_intermediates == nullptr) {
        at_response_free(*pp_outResponse);
        *pp_outResponse = nullptr;
        return AT_ERROR_INVALID_RESPONSE;
    }
    return err;
}

/* Marks the current channel closed and wakes its reader and sender (its inputLock held, and
 * s_commandmutex). */
void closeLocked()
{
    if (s_fd >= 0) {
        ::close(s_fd);
        s_fd = -1;
    }
    if (s_channel) markClosedLocked(*s_channel);
    s_commandcond.notify_all();
}

/*
 * Closes the current channel. Its reader and a sender reading its answer are woken first, so
 * that inputLock, which marking the channel closed needs, is free within a bound; a writer
 * stalled by the tty is woken too. `then` runs with both locks still held.
 */
template <class Then> void closeCurrent(int keepFd, Then then)
{
    for (;;) {
        std::shared_ptr<ReaderChannel> ch = currentChannel();
        std::unique_lock<std::mutex> input;
        if (ch) {
            ch->wakeReader();
            input = claimInput(*ch);
        }
        {
            std::lock_guard<std::mutex> lock(s_commandmutex);
            /* Opened anew meanwhile: close that one. */
            if (s_channel != ch) continue;
            if (s_fd == keepFd) s_fd = -1;
            closeLocked();
            then();
        }
        /* A sender's read of the answer port, which marking the channel closed has ended, is
         * out before the port may be opened again: what the modem sends from then on is left
         * to the next channel. */
        if (ch) ch->answerReadEnded.wait(input, [&] { return !ch->answerReading; });
        return;
    }
}

bool watch(int epollFd, int fd)
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

/* The tty opened again, blocking, for a sender's wait (see ReaderChannel); without it, on a
 * pipe or socket, or where the port cannot be opened again, the sender waits in epoll_wait. */
void openAnswerPort(ReaderChannel &ch)
{
    struct stat st{};
    if (!::isatty(ch.readFd) || ::fstat(ch.readFd, &st) != 0) return;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", ch.readFd);
    const int fd = ::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    if (!claimReadTimes(fd, st.st_rdev)) {
        ::close(fd);
        return;
    }
    ch.answerFd = fd;
    ch.answerTty = st.st_rdev;
    ch.readTimesClaimed = true;
}

} // namespace

int at_open(int fd, ATUnsolHandler h)
{
    if (fd < 0) return -1;
    std::shared_ptr<ReaderChannel> ch = std::make_shared<ReaderChannel>();
    /* The duplicate shares the open file, O_NONBLOCK included: writes on fd resume a short
     * write (writeAll). */
    ch->readFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    ch->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ch->turnFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ch->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    ch->senderEpollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (ch->readFd < 0 || ch->wakeFd < 0 || ch->turnFd < 0 || ch->epollFd < 0 || ch->senderEpollFd < 0 ||
        !setNonBlocking(ch->readFd) || !watch(ch->epollFd, ch->readFd) || !watch(ch->epollFd, ch->wakeFd) ||
        !watch(ch->epollFd, ch->turnFd) ||
        !watch(ch->senderEpollFd, ch->readFd) || !watch(ch->senderEpollFd, ch->wakeFd)) {
        std::fprintf(stderr, "atchannel: %s\n", std::strerror(errno));
        return -1;
    }
    openAnswerPort(*ch);
    /* Opening over an open channel retires it first, as at_close would. */
    closeCurrent(fd, [&] {
        s_unsolHandler = h;
        s_fd = fd;
        s_channel = ch;
        clearPendingLocked();
    });
    s_runningReaders.fetch_add(1);
    auto *readerRef = new std::shared_ptr<ReaderChannel>(ch);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t reader;
    const int err = pthread_create(&reader, &attr, readerThread, readerRef);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete readerRef;
        s_runningReaders.fetch_sub(1);
        std::fprintf(stderr, "pthread_create: %s\n", std::strerror(err));
        std::lock_guard<std::mutex> input(ch->inputLock);
        std::lock_guard<std::mutex> lock(s_commandmutex);
        ch->readerClosed = true;
        s_fd = -1;
        return -1;
    }
    return 0;
}

int at_test_running_readers()
{
    return s_runningReaders.load();
}

void at_close()
{
    closeCurrent(-1, [] {});
}

void at_set_on_timeout(void (*onTimeout)(void))
{
    s_onTimeout.store(onTimeout);
}

void at_set_on_reader_closed(void (*onClose)(void))
{
    s_onReaderClosed.store(onClose);
}

int at_send_command_full(const char *command, ATCommandType type, const char *responsePrefix,
                         const char *smspdu, std::int64_t timeoutMsec, ATResponse **pp_outResponse)
{
    if (sendingRefusedHere()) return AT_ERROR_INVALID_THREAD;
    if (command == nullptr || timeoutMsec < 0) {
        ATLOGE("at_send_command_full: bad arguments");
        return AT_ERROR_GENERIC;
    }
    const int err = sendCommand(command, type, responsePrefix, smspdu, timeoutMsec, pp_outResponse);
    void (*onTimeout)() = s_onTimeout.load();
    if (err == AT_ERROR_TIMEOUT && onTimeout != nullptr) escalateTimeout(command, onTimeout);
    return err;
}

int at_send_command(const char *command, ATResponse **pp_outResponse)
{
    return at_send_command_full(command, NO_RESULT, nullptr, nullptr, kDefaultTimeoutMs, pp_outResponse);
}

int at_send_command_timeout(const char *command, std::int64_t timeoutMsec, ATResponse **pp_outResponse)
{
    return at_send_command_full(command, NO_RESULT, nullptr, nullptr, timeoutMsec, pp_outResponse);
}

int at_send_command_no_response(const char *command, ATCommandType type)
{
    return at_send_command_full(command, type, nullptr, nullptr, kDefaultTimeoutMs, nullptr);
}

int at_send_command_numeric(const char *command, ATResponse **pp_outResponse)
{
    return sendExpectingLine(command, NUMERIC, nullptr, nullptr, kDefaultTimeoutMs, pp_outResponse);
}

int at_send_command_singleline(const char *command, const char *responsePrefix,
                               ATResponse **pp_outResponse)
{
    return sendExpectingLine(command, SINGLELINE, responsePrefix, nullptr, kDefaultTimeoutMs,
                             pp_outResponse);
}

int at_send_command_singleline_timeout(const char *command, const char *responsePrefix,
                                       std::int64_t timeoutMsec, ATResponse **pp_outResponse)
{
    return sendExpectingLine(command, SINGLELINE, responsePrefix, nullptr, timeoutMsec, pp_outResponse);
}

int at_send_command_string(const char *command, ATResponse **pp_outResponse)
{
    return sendExpectingLine(command, STRING, nullptr, nullptr, kDefaultTimeoutMs, pp_outResponse);
}

int at_send_command_sms(const char *command, const char *pdu, const char *responsePrefix,
                        ATResponse **pp_outResponse)
{
    return sendExpectingLine(command, SINGLELINE, responsePrefix, pdu, kSmsTimeoutMs, pp_outResponse);
}

int at_send_command_multiline(const char *command, const char *responsePrefix,
                              ATResponse **pp_outResponse)
{
    return at_send_command_full(command, MULTILINE, responsePrefix, nullptr, kDefaultTimeoutMs,
                                pp_outResponse);
}

int at_send_command_multiline_no_prefix(const char *command, ATResponse **pp_outResponse)
{
    return at_send_command_full(command, MULTILINE_NO_PREFIX, nullptr, nullptr, kDefaultTimeoutMs,
                                pp_outResponse);
}

int at_handshake()
{
    if (sendingRefusedHere()) return AT_ERROR_INVALID_THREAD;
    std::shared_ptr<ReaderChannel> ch = currentChannel();
    if (!ch) return AT_ERROR_CHANNEL_CLOSED;
    /* Held across the attempts and the pause, so no other command comes in between. */
    std::unique_lock<std::mutex> input = claimInput(*ch);
    int err = AT_ERROR_GENERIC;
    for (int i = 0; i < kHandshakeAttempts; ++i) {
        err = sendLocked(*ch, input, "ATE0Q0V1", NO_RESULT, nullptr, nullptr, kHandshakeTimeoutMs, nullptr);
        if (err == 0) break;
    }
    /* Late "OK"s of earlier attempts come during the pause; nobody reads meanwhile, and they
     * are read after it with no command pending, so they go to the handler and never complete
     * the caller's next command. */
    if (err == 0) {
        platform_sleep_us(kHandshakePauseUs);
        drainInput(*ch);
    }
    return err;
}

void at_response_free(ATResponse *p_response)
{
    if (p_response == nullptr) return;
    ResponseRecord *record = recordOf(p_response);
    for (TextChunk *chunk = record->chunks; chunk != nullptr;) {
        TextChunk *next = chunk->next;
        std::free(chunk);
        chunk = next;
    }
    std::free(record);
}

AT_CME_Error at_get_cme_error(const ATResponse *p_response)
{
    if (p_response == nullptr) return CME_ERROR_NON_CME;
    if (p_response->success > 0) return CME_SUCCESS;
    if (p_response->finalResponse == nullptr || !strStartsWith(p_response->finalResponse, "+CME ERROR:"))
        return CME_ERROR_NON_CME;

    std::string copy(p_response->finalResponse);
    char *cur = copy.data();
    int ret = 0;
    if (at_tok_start(&cur) < 0 || at_tok_nextint(&cur, &ret) < 0) return CME_ERROR_NON_CME;
    /* The modem reports a missing SIM as 13 (SIM failure) where callers test for 10. */
    if (ret == 13) ret = CME_SIM_NOT_INSERTED;
    ATLOGD("at_get_cme_error return %d", ret);
    return static_cast<AT_CME_Error>(ret);
}

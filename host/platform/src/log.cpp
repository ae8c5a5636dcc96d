/*
 * logcat-style lines: "MM-DD HH:MM:SS.mmm  PID  TID P TAG: message".
 *
 * The log sits on every hot path, so a record below the level costs one atomic read, and a
 * record that is printed costs one write(): it is formatted into a buffer on the caller's stack
 * and appended to a descriptor opened with O_APPEND, which the kernel keeps whole against other
 * appenders (of this process and of the others sharing the file). No lock is held over the I/O;
 * the process id is cached (renewed in a forked child) and the thread id kept per thread.
 */
#include <android/log.h>

#include "platform/host_testing.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int kUnconfigured = -1;
constexpr std::size_t kMaxMessage = 4096;
constexpr std::size_t kMaxCaptured = 1000000;

/* The lowest priority that is formatted: the printing level, or everything while a test
 * captures. One relaxed load decides whether a record costs anything at all. */
std::atomic<int> s_threshold{kUnconfigured};
std::atomic<int> s_minPrio{ANDROID_LOG_VERBOSE};
std::atomic<bool> s_capturing{false};
int s_fd = STDERR_FILENO; /* written once, before s_threshold is published */
std::atomic<int> s_pid{0};
thread_local int t_tid = 0;

struct Capture {
    std::mutex lock;
    std::vector<hostplatform::LogLine> lines;
};

Capture &capture()
{
    static Capture &c = *new Capture; /* outlives exit: detached threads still log */
    return c;
}

int parse_priority(const char *v)
{
    if (v == nullptr || *v == '\0') return ANDROID_LOG_VERBOSE;
    switch (v[0]) {
    case 'V': case 'v': return ANDROID_LOG_VERBOSE;
    case 'D': case 'd': return ANDROID_LOG_DEBUG;
    case 'I': case 'i': return ANDROID_LOG_INFO;
    case 'W': case 'w': return ANDROID_LOG_WARN;
    case 'E': case 'e': return ANDROID_LOG_ERROR;
    case 'F': case 'f': return ANDROID_LOG_FATAL;
    case 'S': case 's': return ANDROID_LOG_SILENT;
    default: return std::atoi(v);
    }
}

void publish_threshold()
{
    const int min = s_minPrio.load(std::memory_order_relaxed);
    s_threshold.store(s_capturing.load(std::memory_order_relaxed) ? 0 : min, std::memory_order_release);
}

void after_fork_in_child()
{
    s_pid.store(static_cast<int>(getpid()), std::memory_order_relaxed);
    t_tid = 0;
}

/* Reads the environment once; returns the threshold. */
int configure()
{
    static std::once_flag once;
    std::call_once(once, [] {
        s_minPrio.store(parse_priority(std::getenv("OMBRIX_LOG_LEVEL")), std::memory_order_relaxed);
        const char *file = std::getenv("OMBRIX_LOG_FILE");
        if (file != nullptr && *file != '\0') {
            int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) s_fd = fd;
        }
        s_pid.store(static_cast<int>(getpid()), std::memory_order_relaxed);
        pthread_atfork(nullptr, nullptr, after_fork_in_child);
        publish_threshold();
    });
    return s_threshold.load(std::memory_order_acquire);
}

int threshold()
{
    const int t = s_threshold.load(std::memory_order_acquire);
    return t != kUnconfigured ? t : configure();
}

char prio_letter(int prio)
{
    static const char letters[] = "??VDIWEFS";
    return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? letters[prio] : '?';
}

int thread_id()
{
    if (t_tid == 0) t_tid = static_cast<int>(syscall(SYS_gettid));
    return t_tid;
}

/* "MM-DD HH:MM:SS." of this second; the broken-down time is kept per thread for the second. */
const tm &local_time(time_t sec)
{
    thread_local time_t cached_sec = -1;
    thread_local tm cached{};
    if (sec != cached_sec) {
        localtime_r(&sec, &cached);
        cached_sec = sec;
    }
    return cached;
}

/* `value` (0 or more) in exactly `width` digits, leading zeros kept. */
char *digits(char *out, int value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

/* `value` (0 or more) right-aligned in at least `width` characters, as "%5d". */
char *padded(char *out, int value, int width)
{
    char tmp[16];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < 16);
    for (int i = n; i < width; ++i) *out++ = ' ';
    while (n > 0) *out++ = tmp[--n];
    return out;
}

void write_all(int fd, const char *p, std::size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

} // namespace

extern "C" int __android_log_is_loggable(int prio, const char *tag, int default_prio)
{
    (void)tag;
    (void)default_prio;
    return prio >= threshold() ? 1 : 0;
}

extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    if (prio < threshold()) return 0;

    /* header (at most 38 bytes and the tag's 64) | message | '\n' */
    char buf[128 + kMaxMessage + 2];
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const tm &t = local_time(tv.tv_sec);
    if (tag == nullptr) tag = "";
    /* "%02d-%02d %02d:%02d:%02d.%03d %5d %5d %c ", by hand: printf's parsing would cost
     * as much as the rest of the record. */
    char *h = buf;
    h = digits(h, t.tm_mon + 1, 2);
    *h++ = '-';
    h = digits(h, t.tm_mday, 2);
    *h++ = ' ';
    h = digits(h, t.tm_hour, 2);
    *h++ = ':';
    h = digits(h, t.tm_min, 2);
    *h++ = ':';
    h = digits(h, t.tm_sec, 2);
    *h++ = '.';
    h = digits(h, static_cast<int>(tv.tv_usec / 1000), 3);
    *h++ = ' ';
    h = padded(h, s_pid.load(std::memory_order_relaxed), 5);
    *h++ = ' ';
    h = padded(h, thread_id(), 5);
    *h++ = ' ';
    *h++ = prio_letter(prio);
    *h++ = ' ';
    /* The tag is the caller's; cut rather than overflow. */
    const std::size_t tagLen = strnlen(tag, 64);
    std::memcpy(h, tag, tagLen);
    std::size_t pos = static_cast<std::size_t>(h - buf) + tagLen;
    buf[pos++] = ':';
    buf[pos++] = ' ';
    char *msg = buf + pos;

    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(msg, kMaxMessage, fmt, ap);
    va_end(ap);
    if (n < 0) return n;
    std::size_t len = strnlen(msg, static_cast<std::size_t>(n) < kMaxMessage ? static_cast<std::size_t>(n) : kMaxMessage - 1);
    while (len > 0 && (msg[len - 1] == '\n' || msg[len - 1] == '\r')) --len;
    /* One record, one line: inner line breaks would split it. */
    for (char *p = msg; (p = static_cast<char *>(std::memchr(p, '\n', static_cast<std::size_t>(msg + len - p))));)
        *p = ' ';
    for (char *p = msg; (p = static_cast<char *>(std::memchr(p, '\r', static_cast<std::size_t>(msg + len - p))));)
        *p = ' ';

    if (s_capturing.load(std::memory_order_relaxed)) {
        Capture &c = capture();
        std::lock_guard<std::mutex> g(c.lock);
        if (c.lines.size() < kMaxCaptured) c.lines.push_back({prio, tag, std::string(msg, len)});
    }
    if (prio < s_minPrio.load(std::memory_order_relaxed)) return 0;

    msg[len] = '\n';
    write_all(s_fd, buf, pos + len + 1);
    return static_cast<int>(len);
}

void hostplatform::log_set_min_priority(int prio)
{
    configure();
    s_minPrio.store(prio, std::memory_order_relaxed);
    publish_threshold();
}

void hostplatform::log_capture_start()
{
    configure();
    {
        Capture &c = capture();
        std::lock_guard<std::mutex> g(c.lock);
        c.lines.clear();
    }
    s_capturing.store(true, std::memory_order_relaxed);
    publish_threshold();
}

std::vector<hostplatform::LogLine> hostplatform::log_captured()
{
    Capture &c = capture();
    std::lock_guard<std::mutex> g(c.lock);
    return c.lines;
}

bool hostplatform::log_contains(const std::string &tag, const std::string &msg)
{
    for (const auto &l : log_captured())
        if (l.tag == tag && l.msg == msg) return true;
    return false;
}

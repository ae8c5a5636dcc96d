/* logcat-style lines: "MM-DD HH:MM:SS.mmm  PID  TID P TAG: message" */
#include <android/log.h>

#include "platform/host_testing.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

struct LogState {
    std::mutex lock;
    bool configured = false;
    int min_prio = ANDROID_LOG_VERBOSE;
    FILE *out = nullptr;
    bool capturing = false;
    std::vector<hostplatform::LogLine> captured;
};

LogState &state()
{
    static LogState &s = *new LogState; /* outlives exit: detached threads still log */
    return s;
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

void configure(LogState &s)
{
    if (s.configured) return;
    s.configured = true;
    s.min_prio = parse_priority(std::getenv("OMBRIX_LOG_LEVEL"));
    const char *file = std::getenv("OMBRIX_LOG_FILE");
    if (file != nullptr && *file != '\0') s.out = std::fopen(file, "ae");
    if (s.out == nullptr) s.out = stderr;
}

char prio_letter(int prio)
{
    static const char letters[] = "??VDIWEFS";
    return (prio >= 0 && prio <= ANDROID_LOG_SILENT) ? letters[prio] : '?';
}

} // namespace

extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...)
{
    char msg[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (n < 0) return n;
    size_t len = std::strlen(msg);
    while (len > 0 && (msg[len - 1] == '\n' || msg[len - 1] == '\r')) msg[--len] = '\0';
    /* One record, one line: inner line breaks would split it. */
    for (size_t i = 0; i < len; ++i)
        if (msg[i] == '\n' || msg[i] == '\r') msg[i] = ' ';
    if (tag == nullptr) tag = "";

    LogState &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    configure(s);
    if (s.capturing && s.captured.size() < 1000000) s.captured.push_back({prio, tag, msg});
    if (prio < s.min_prio) return 0;

    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm t{};
    localtime_r(&tv.tv_sec, &t);
    std::fprintf(s.out, "%02d-%02d %02d:%02d:%02d.%03d %5d %5d %c %s: %s\n", t.tm_mon + 1, t.tm_mday,
                 t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(tv.tv_usec / 1000),
                 static_cast<int>(getpid()), static_cast<int>(syscall(SYS_gettid)), prio_letter(prio),
                 tag, msg);
    std::fflush(s.out);
    return static_cast<int>(len);
}

void hostplatform::log_set_min_priority(int prio)
{
    LogState &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    configure(s);
    s.min_prio = prio;
}

void hostplatform::log_capture_start()
{
    LogState &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.capturing = true;
    s.captured.clear();
}

std::vector<hostplatform::LogLine> hostplatform::log_captured()
{
    LogState &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.captured;
}

bool hostplatform::log_contains(const std::string &tag, const std::string &msg)
{
    for (const auto &l : log_captured())
        if (l.tag == tag && l.msg == msg) return true;
    return false;
}

/*
 * Runs real programs as child processes against one temporary device root and turns whatever goes
 * wrong into gtest failures. The Stack constructor creates the root and sets the environment that
 * children inherit; then the simulator, device init and rild start in that order, each waiting for
 * the one before to answer. Tests act through short-lived tool runs, whose captured output is
 * parsed as JSON, and through the shared log, which is read incrementally. Waiting is done by
 * polling against a deadline. Teardown stops init, sweeps up leftover processes, stops the
 * simulator, and only then collects sanitizer reports and removes the root.
 */
#include "stack.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Prefix of the sanitizer report files under the device root; the runtime appends ".<pid>".
constexpr const char *kSanitizerReport = "sanitizer";

// Clamped at 0 because poll() takes a negative timeout as "wait for ever". A deadline that has
// passed therefore still allows one non-blocking look at the descriptors.
int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// A file that is missing or cannot be opened reads as an empty string, which callers treat as
// "nothing there". Reading to the end of the stream, not to a size asked for beforehand, also
// suits /proc files, which report size 0.
std::string read_file(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool write_file(const fs::path &p, const std::string &text)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
    return static_cast<bool>(f);
}

// Everything a child needs is built before fork(): after it only async-signal-safe calls run.
struct Exec {
    std::string path;
    std::vector<std::string> words;
    std::vector<char *> argv;
    // argv holds pointers into this object's own path and words, so words must not change once
    // argv is filled, and a copied Exec would still point into the original. Path "/bin/x" with
    // args {"a"} gives argv {"/bin/x", "a", nullptr}.
    Exec(const std::string &p, const std::vector<std::string> &args) : path(p), words(args)
    {
        argv.push_back(path.data());
        for (auto &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
    }
};

// Child side of fork(): own process group, ends with the test process, fds set up, exec.
[[noreturn]] void exec_child(Exec &e, int out_fd, int err_fd, int death_signal, pid_t parent)
{
    // The parent makes the same setpgid call after fork(). Whichever side runs first creates the
    // group, so a later kill(-pid) finds it.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, death_signal);
    // The death signal is only sent for a parent that dies after prctl(). If the parent was
    // already gone by then, the child has been given a new parent and this comparison ends it.
    if (getppid() != parent) _exit(126);
    // Every descriptor here is opened close-on-exec, but dup2() clears that flag on its target.
    // The program thus starts with the standard streams and without the pipe ends, which would
    // otherwise delay end of file for the reader.
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    if (out_fd >= 0) dup2(out_fd, STDOUT_FILENO);
    if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
    execv(e.path.c_str(), e.argv.data());
    // Reached only when execv() fails. The caller sees an ordinary exit with code 127, not a
    // failed fork.
    _exit(127);
}

// Polls with WNOHANG so that the wait can have a deadline. The result is a raw wait status, to be
// read with WIFEXITED and the like; -1 stands for both a waitpid() error and a timeout, and only
// *ended tells them apart. The child is checked at least once, even when the deadline has already
// passed.
int wait_status(pid_t pid, Clock::time_point deadline, bool *ended)
{
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            *ended = true;
            return status;
        }
        if (r < 0 && errno != EINTR) {
            *ended = true;
            return -1;
        }
        if (Clock::now() >= deadline) {
            *ended = false;
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// "12-21 23:39:06.890  6763  6767 D RIL: message"
std::optional<LogLine> parse_log_line(const std::string &raw)
{
    // Compiled once, since it runs for every log line. The tag group stops at the first colon, so
    // colons further on stay in the message; the thread id is matched but not kept.
    static const std::regex re(R"(^\d\d-\d\d (\d\d):(\d\d):(\d\d\.\d+)\s+(\d+)\s+\d+\s+([VDIWEF])\s+([^:]*): ?(.*)$)");
    std::smatch m;
    if (!std::regex_match(raw, m, re)) return std::nullopt;
    LogLine l;
    // Seconds since midnight, with the date dropped: 23:39:06.890 becomes 82800 + 2340 + 6.89 =
    // 85146.89. Differences between two lines hold only within one day.
    l.seconds = std::stoi(m[1]) * 3600.0 + std::stoi(m[2]) * 60.0 + std::stod(m[3]);
    l.pid = std::stoi(m[4]);
    l.priority = m[5].str()[0];
    l.tag = m[6];
    l.message = m[7];
    l.raw = raw;
    return l;
}

// A processes' environment names this device root: it belongs to this test's stack.
bool belongs_to_root(const std::string &pid, const std::string &marker)
{
    // The entries in environ are separated by NUL bytes. Each one is compared whole, so a root
    // whose path merely begins with this one does not match.
    std::string env = read_file("/proc/" + pid + "/environ");
    size_t pos = 0;
    while (pos < env.size()) {
        size_t end = env.find('\0', pos);
        if (end == std::string::npos) end = env.size();
        if (env.compare(pos, end - pos, marker) == 0) return true;
        pos = end + 1;
    }
    return false;
}

// Appends to a sanitizer's options in the environment, where the last setting of a flag wins.
void add_sanitizer_option(const char *var, const std::string &option)
{
    const char *old = std::getenv(var);
    std::string options = old != nullptr && *old != '\0' ? std::string(old) + ":" + option : option;
    setenv(var, options.c_str(), 1);
}

// The command name in /proc/<pid>/stat is in parentheses and may itself contain spaces or
// parentheses, so the search is for the last ')'. The state letter is two characters on: in "12 (a
// b) Z 1" the parenthesis is at index 7 and the Z at 9. An empty file means that the process is
// gone.
bool alive_not_zombie(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    size_t close_paren = stat.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat.size() && stat[close_paren + 2] != 'Z';
}

}  // namespace

// ---- running programs ----

RunResult run_program(const std::string &path, const std::vector<std::string> &args, Duration limit)
{
    RunResult r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return r;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    Exec e(path, args);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) exec_child(e, out[1], err[1], SIGKILL, parent);
    // The parent has to drop its copies of the write ends, or the reads below would never see end
    // of file after the child exits.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return r;
    }
    setpgid(pid, pid);
    auto deadline = Clock::now() + limit;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *to[2] = {&r.out, &r.err};
    int open_fds = 2;
    // Both pipes are drained together. Reading one to its end first could block for ever, with the
    // child stuck writing to the other, full one. The deadline covers the whole run, not each
    // read.
    while (open_fds > 0) {
        int n = poll(fds, 2, remaining_ms(deadline));
        if (n < 0 && errno == EINTR) continue;
        // A poll() error other than EINTR is handled like a timeout: the child is killed below and
        // the exit code becomes -1.
        if (n <= 0) {
            r.timed_out = true;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not only POLLIN, because a closed write end may show up as
            // POLLHUP alone; the read then returns 0 and retires the descriptor.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[8192];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                close(fds[i].fd);
                // poll() skips entries with a negative descriptor, so the other stream can be read
                // on without rebuilding the array.
                fds[i].fd = -1;
                --open_fds;
            } else {
                to[i]->append(buf, static_cast<size_t>(got));
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0) close(f.fd);
    // The negative pid addresses the whole process group, so helpers started by the program die
    // with it. This must come before the blocking waitpid(), which would otherwise wait for a
    // program that is still running.
    if (r.timed_out) kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // -1 covers both a timeout and death by a signal, so a test for 0 passes only on a normal,
    // successful exit.
    r.exit_code = (!r.timed_out && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return r;
}

// ---- the shared log ----

const std::vector<LogLine> &SharedLog::lines()
{
    // Each call reads only what was appended since the last one and returns the whole list so far.
    // A log file that does not exist yet is no error. The returned reference sees later growth,
    // but iterators and element references may become invalid at the next call.
    std::ifstream f(file_, std::ios::binary);
    if (!f) return lines_;
    f.seekg(offset_);
    std::string chunk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    offset_ += static_cast<std::streamoff>(chunk.size());
    // A line caught half-written waits in partial_ for its newline. After "ab\ncd" the list gains
    // "ab" and "cd" is kept; when "e\n" follows, "cde" is added.
    partial_ += chunk;
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string raw = partial_.substr(start, nl - start);
        if (auto l = parse_log_line(raw)) {
            lines_.push_back(std::move(*l));
        } else {
            // Text in another format is kept too, so that tail() shows it and regexes can find it;
            // the whole line becomes the message.
            LogLine other;
            other.message = raw;
            other.raw = raw;
            lines_.push_back(std::move(other));
        }
    }
    partial_.erase(0, start);
    return lines_;
}

// Returns the index of the first match at or after from; passing that index plus one looks for the
// next occurrence. Since next survives between polls, no line is searched twice, and the existing
// lines are searched once even with a limit of zero.
std::optional<size_t> SharedLog::wait_for(const std::string &regex, Duration limit, size_t from)
{
    const std::regex re(regex);
    auto deadline = Clock::now() + limit;
    size_t next = from;
    for (;;) {
        // The regex is matched against "tag: message", without time, pid or priority. A pattern
        // such as "^init: " thus anchors at the tag.
        const auto &all = lines();
        for (; next < all.size(); ++next)
            if (std::regex_search(all[next].tag + ": " + all[next].message, re)) return next;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// Counts matching lines, not matches, using the same "tag: message" text as wait_for(). It does
// not wait, so an expected count needs a prior wait for the last event concerned.
size_t SharedLog::count(const std::string &regex, size_t from)
{
    const std::regex re(regex);
    size_t n = 0;
    const auto &all = lines();
    for (size_t i = from; i < all.size(); ++i)
        if (std::regex_search(all[i].tag + ": " + all[i].message, re)) ++n;
    return n;
}

// With 50 lines and n = 40 the output starts at index 10; with fewer than n lines all of them are
// returned.
std::string SharedLog::tail(size_t n)
{
    const auto &all = lines();
    std::string out;
    for (size_t i = all.size() > n ? all.size() - n : 0; i < all.size(); ++i) out += all[i].raw + "\n";
    return out;
}

// ---- processes of the stack ----

bool Child::spawn(const std::string &path, const std::vector<std::string> &args, const std::string &out,
                  const std::string &err, int *stdout_fd)
{
    // An empty out asks for a pipe instead of a file, whose read end goes to the caller through
    // stdout_fd.
    int pipe_fds[2] = {-1, -1};
    int out_fd = -1;
    if (out.empty()) {
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
        out_fd = pipe_fds[1];
    } else {
        // Opened for appending, so a second run on the same path adds to the earlier output. If
        // the open fails, the descriptor stays -1 and the child keeps the stdout it inherited.
        out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    Exec e(path, args);
    pid_t parent = getpid();
    // SIGTERM when the test process dies: init then stops its services, the simulator its ptys.
    pid_t pid = fork();
    if (pid == 0) exec_child(e, out_fd, err_fd, SIGTERM, parent);
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
    if (pid < 0) {
        if (pipe_fds[0] >= 0) close(pipe_fds[0]);
        return false;
    }
    setpgid(pid, pid);
    pid_ = pid;
    // The caller owns the read end and must close it. If output goes to a file, a caller that
    // passes stdout_fd receives -1.
    if (stdout_fd != nullptr) *stdout_fd = pipe_fds[0];
    else if (pipe_fds[0] >= 0) close(pipe_fds[0]);
    // True means only that the fork worked. A program that could not be executed shows up later,
    // as exit code 127 or through a readiness check.
    return true;
}

int Child::stop(Duration grace)
{
    // The guard matters beyond saving work: kill() with pid 0 would signal the test's own process
    // group. Since pid_ is reset to -1 at the end, a second stop() does nothing.
    if (pid_ <= 0) return -1;
    kill(-pid_, SIGTERM);
    bool ended = false;
    int status = wait_status(pid_, Clock::now() + grace, &ended);
    if (!ended) {
        kill(-pid_, SIGKILL);
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // Replaces the status of the forced kill. WIFEXITED(-1) is false, so a caller that checks
        // for a clean exit sees a failure.
        status = -1;
    }
    pid_ = -1;
    return status;
}

// Unlike stop(), gives no time for cleanup and reports no status. It still reaps the child, so no
// zombie remains.
void Child::kill_group()
{
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

// ---- the simulator ----

::testing::AssertionResult ModemSim::start(const fs::path &root, const std::vector<std::string> &args)
{
    root_ = root;
    std::vector<std::string> all = {"--root", root.string(), "--log", (root / "sim.log").string()};
    all.insert(all.end(), args.begin(), args.end());
    int out = -1;
    if (!proc_.spawn(OMBRIX_MODEM_SIM_BIN, all, "", (root / "sim.err").string(), &out))
        return ::testing::AssertionFailure() << "cannot start " << OMBRIX_MODEM_SIM_BIN;
    // Set before the ready line arrives, so that stop() also ends a simulator that started but
    // never reported ready.
    running_ = true;
    std::string got;
    auto deadline = Clock::now() + kWait;
    // The line may arrive in pieces, so reading goes on until a newline, the deadline or end of
    // file. The last two leave whatever came in got, and the prefix check below decides.
    while (got.find('\n') == std::string::npos) {
        pollfd p{out, POLLIN, 0};
        int n = poll(&p, 1, remaining_ms(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char buf[512];
        ssize_t r = read(out, buf, sizeof buf);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    close(out);
    ready_line_ = got.substr(0, got.find('\n'));
    if (ready_line_.rfind("ombrix-modem-sim ready", 0) != 0)
        return ::testing::AssertionFailure() << "the simulator did not report ready: '" << got
                                             << "'; stderr: " << read_file(root / "sim.err");
    return ::testing::AssertionSuccess();
}

RunResult ModemSim::ctl(const std::vector<std::string> &args) const
{
    std::vector<std::string> all = {"--root", root_.string()};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(OMBRIX_MODEMCTL_BIN, all);
}

// Returns an empty list when the tool fails or prints no usable JSON. Pollers such as
// wait_sim_ready_steps() then simply try again.
std::vector<std::string> ModemSim::received() const
{
    RunResult r = ctl({"--json", "log"});
    json j = json::parse(r.out, nullptr, false);
    std::vector<std::string> out;
    if (j.is_object() && j.contains("log") && j["log"].is_array())
        for (const auto &l : j["log"])
            if (l.is_string()) out.push_back(l.get<std::string>());
    return out;
}

void ModemSim::stop()
{
    if (!running_) return;
    running_ = false;
    // The status is stored for report_sanitizers(), which must therefore run after this.
    exit_status_ = proc_.stop(20s);
}

// ---- the stack ----

Stack::Stack(StackOptions options) : options_(std::move(options))
{
    // mkdtemp() writes the final name into the array, so it cannot be a string literal. On failure
    // root_ stays empty, which makes start_modem_and_init() refuse and teardown() return at once.
    char tmpl[] = "/tmp/ombrix-e2e-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    root_ = tmpl;
    log_ = SharedLog(root_ / "log.txt");
    // Each test runs in its own process, so the environment is this test's alone; every
    // process started from here inherits it.
    setenv("OMBRIX_DEVICE_ROOT", root_.c_str(), 1);
    setenv("OMBRIX_LOG_FILE", (root_ / "log.txt").c_str(), 1);
    setenv("OMBRIX_CLOCK_SCALE", options_.clock_scale.c_str(), 1);
    // Unset explicitly, since a value inherited from the caller's environment would otherwise
    // reach every child.
    if (options_.sleep_scale.empty()) unsetenv("OMBRIX_CLOCK_SLEEP_SCALE");
    else setenv("OMBRIX_CLOCK_SLEEP_SCALE", options_.sleep_scale.c_str(), 1);
    setenv("OMBRIX_LOG_LEVEL", "V", 1);
    // rild ends by design (unplug, hot-plug); under ThreadSanitizer it would otherwise linger a
    // second at exit and go on working meanwhile, which no device does.
    if (const char *tsan = std::getenv("TSAN_OPTIONS"); tsan == nullptr || std::strstr(tsan, "atexit_sleep_ms") == nullptr)
        add_sanitizer_option("TSAN_OPTIONS", "atexit_sleep_ms=0");
    // Every process of the stack writes its sanitizer reports (leaks at exit included) to a file
    // of its own under the root, "sanitizer.<pid>", which teardown turns into failures: the
    // processes' output is not read, and rilc's and the tools' is the test's to look at.
    for (const char *var : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        add_sanitizer_option(var, "log_path=" + (root_ / kSanitizerReport).string());
    unsetenv("OMBRIX_PROPERTY_SOCKET");
    unsetenv("OMBRIX_RILD_SOCKET");
    unsetenv("OMBRIX_PHONE_SOCKET");
}

// Teardown can add failures of its own, so a test whose body passed may still fail here.
Stack::~Stack() { teardown(); }

::testing::AssertionResult Stack::start()
{
    if (auto r = start_modem_and_init(); !r) return r;
    return start_rild();
}

::testing::AssertionResult Stack::start_modem_and_init()
{
    if (root_.empty()) return ::testing::AssertionFailure() << "no device root";
    fs::create_directories(root_ / "etc");
    std::vector<std::string> modem_args = {"--product", options_.product, "--sim", options_.sim};
    modem_args.insert(modem_args.end(), options_.modem_args.begin(), options_.modem_args.end());
    if (auto r = modem_.start(root_, modem_args); !r) return r;

    // The modem_reset hook notes what it was asked with, then resets the simulator, as a
    // supervisor on the bench would power-cycle the modem.
    const fs::path hook = root_ / "etc/modem_reset.sh";
    // The program paths are in single quotes for the shell. The script appends one line per run,
    // which modem_reset_runs() reads back, and exec makes the tool's exit status the hook's own.
    write_file(hook, std::string("#!/bin/sh\n") + "echo \"ril.reset.modem=$('" GETPROP_BIN
                         "' ril.reset.modem) ril.modem.reset.rild.times=$('" GETPROP_BIN
                         "' ril.modem.reset.rild.times)\" >> '" +
                         (root_ / "modem_reset.log").string() + "'\nexec '" OMBRIX_MODEMCTL_BIN "' --root '" +
                         root_.string() + "' reset\n");
    // rild is disabled so that the properties it reads at start are in place before it runs.
    const fs::path config = root_ / "etc/ombrix-init.rc";
    std::string phone_service;
    if (options_.phone) {
#ifdef OMBRIX_PHONE_BIN
        phone_service = "service ombrix-phone \"" OMBRIX_PHONE_BIN "\"";
        for (const std::string &a : options_.phone_args) phone_service += " \"" + a + "\"";
        phone_service += "\n    disabled\n    restart_delay 200\n    stop_timeout 10000\n";
#else
        return ::testing::AssertionFailure() << "the phone service is not built";
#endif
    }
    write_file(config, std::string("service rild \"") + OMBRIX_RILD_BIN + "\" -l \"" + OMBRIX_RIL_LIB +
                           "\"\n    disabled\n    restart_delay 200\n    stop_timeout 10000\n"
                           "service pppd_gprs \"" PPPD_GPRS_BIN "\"\n    disabled\n    oneshot\n    stop_timeout 1000\n" +
                           phone_service + "on modem_reset /bin/sh \"" + hook.string() + "\"\n");
    if (!init_.spawn(OMBRIX_INIT_BIN, {"--foreground", "--config", config.string()}, (root_ / "init.out").string(),
                     (root_ / "init.err").string()))
        return ::testing::AssertionFailure() << "cannot start " << OMBRIX_INIT_BIN;

    auto deadline = Clock::now() + kWait;
    for (;;) {
        // The socket file may exist before anyone answers on it, so a real getprop must succeed as
        // well. The value of the probed property is not looked at.
        if (fs::exists(root_ / "dev/socket/property_service") &&
            run_program(GETPROP_BIN, {"ro.e2e.probe"}, 10s).exit_code == 0)
            return ::testing::AssertionSuccess();
        if (Clock::now() >= deadline)
            return ::testing::AssertionFailure() << "device init did not serve properties; its output: "
                                                 << read_file(root_ / "init.out") << read_file(root_ / "init.err");
        std::this_thread::sleep_for(20ms);
    }
}

::testing::AssertionResult Stack::start_rild()
{
    if (!setprop("gsm.ril.delay", options_.ril_delay))
        return ::testing::AssertionFailure() << "setprop gsm.ril.delay failed";
    // Applied after gsm.ril.delay, so an entry for that key in the options replaces the value just
    // set.
    for (const auto &[k, v] : options_.properties)
        if (!setprop(k, v)) return ::testing::AssertionFailure() << "setprop " << k << " failed";
    if (!setprop("ctl.start", "rild")) return ::testing::AssertionFailure() << "setprop ctl.start rild failed";
    if (auto r = wait_rild_ready(true); !r) return r;
    if (!options_.phone) return ::testing::AssertionSuccess();
    if (!setprop("ctl.start", "ombrix-phone"))
        return ::testing::AssertionFailure() << "setprop ctl.start ombrix-phone failed";
    return wait_phone_serving();
}

json Stack::phone_request(const json &request)
{
    // Sends one line and reads one line back. A request that is a JSON string goes out as its bare
    // text, which lets a test send something that is not valid JSON. Failure at any step gives
    // null.
    const fs::path path = root_ / "dev/socket/ombrix-phone";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison is >= because strcpy() also writes the terminating NUL, which needs the last
    // byte of sun_path.
    if (path.string().size() >= sizeof addr.sun_path) return nullptr;
    std::strcpy(addr.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    std::string line = request.is_string() ? request.get<std::string>() : request.dump();
    line += "\n";
    std::string got;
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the test
    // process. A short send counts as failure and no reply is awaited.
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        const auto deadline = Clock::now() + 10s;
        while (got.find('\n') == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, remaining_ms(deadline)) <= 0) break;
            char b[4096];
            ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= 0) break;
            got.append(b, static_cast<size_t>(n));
        }
    }
    close(fd);
    if (got.find('\n') == std::string::npos) return nullptr;
    json j = json::parse(got.substr(0, got.find('\n')), nullptr, false);
    return j.is_discarded() ? json(nullptr) : j;
}

::testing::AssertionResult Stack::wait_phone_serving(Duration limit)
{
    // Declared outside the lambda so that the failure message can show the last answer.
    json last;
    if (eventually([&] {
            last = phone_request(json{{"id", 1}, {"request", "STATE"}});
            return last.is_object() && last.value("error", "") == "OK";
        },
                   limit))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the phone service does not answer; last " << last.dump() << "\nlog tail:\n"
                                         << log_.tail(40);
}

RunResult Stack::rilc(const std::vector<std::string> &args, Duration limit)
{
    // rilc gets the limit itself and run_program() waits ten seconds longer. With 30 s, rilc gives
    // up at 30 and can still report why, while the kill would come only at 40. Fractions are cut:
    // 1500 ms is passed as 1.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    std::vector<std::string> all = {"--timeout", std::to_string(seconds)};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(RILC_BIN, all, limit + 10s);
}

json Stack::rilc_json(const std::vector<std::string> &args, Duration limit)
{
    std::vector<std::string> all = {"--json"};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = rilc(all, limit);
    // Only the first output line is parsed; without a newline, find() returns npos and the whole
    // text is used. Parsing does not throw, and bad JSON becomes null.
    json j = json::parse(r.out.substr(0, r.out.find('\n')), nullptr, false);
    return j.is_discarded() ? json(nullptr) : j;
}

// Trailing newlines are stripped so that callers can compare exact values. A run that printed
// nothing gives an empty string too.
std::string Stack::getprop(const std::string &key)
{
    RunResult r = run_program(GETPROP_BIN, {key});
    std::string v = r.out;
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
}

bool Stack::setprop(const std::string &key, const std::string &value)
{
    return run_program(SETPROP_BIN, {key, value}).exit_code == 0;
}

json Stack::status()
{
    json j = rilc_json({"status"}, 10s);
    if (!j.is_object() || !j.contains("response")) return nullptr;
    return j["response"];
}

::testing::AssertionResult Stack::wait_radio_state(const std::string &name, Duration limit)
{
    auto deadline = Clock::now() + limit;
    json last;
    for (;;) {
        last = status();
        if (last.is_object() && last.value("radio_state", json(nullptr)) == name)
            return ::testing::AssertionSuccess();
        if (Clock::now() >= deadline)
            return ::testing::AssertionFailure() << "radio state did not become " << name << "; last status "
                                                 << last.dump() << "\nlog tail:\n" << log_.tail(40);
        std::this_thread::sleep_for(100ms);
    }
}

::testing::AssertionResult Stack::wait_rild_ready(bool ready, Duration limit)
{
    auto deadline = Clock::now() + limit;
    json last;
    for (;;) {
        last = status();
        // A missing "ready" field is read as the opposite of what is awaited, so it never ends the
        // wait. The same goes for a status that cannot be had: a rild that does not answer does
        // not count as "not ready".
        if (last.is_object() && last.value("ready", !ready) == ready) return ::testing::AssertionSuccess();
        if (Clock::now() >= deadline)
            return ::testing::AssertionFailure() << "rild did not become " << (ready ? "ready" : "not ready")
                                                 << "; last status " << last.dump() << "\nlog tail:\n"
                                                 << log_.tail(40);
        std::this_thread::sleep_for(50ms);
    }
}

::testing::AssertionResult Stack::wait_prop(const std::string &key, const std::string &value, Duration limit)
{
    auto deadline = Clock::now() + limit;
    std::string last;
    for (;;) {
        last = getprop(key);
        if (last == value) return ::testing::AssertionSuccess();
        if (Clock::now() >= deadline)
            return ::testing::AssertionFailure() << key << " is '" << last << "', not '" << value << "'";
        std::this_thread::sleep_for(50ms);
    }
}

std::vector<std::string> Stack::modem_reset_runs()
{
    std::vector<std::string> out;
    std::istringstream in(read_file(root_ / "modem_reset.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

void Stack::teardown()
{
    if (root_.empty()) return;
    // Init stops its services (SIGTERM, SIGKILL after their stop_timeout) before it ends. Each
    // process runs its leak check as it ends on SIGTERM; a rild that ended itself on the end of
    // the modem's output checked before its _exit, one restarted by a hot-plug event did not.
    const size_t log_before_stop = log_.lines().size();
    if (init_.pid() > 0) {
        int status = init_.stop(20s);
        // A forced kill comes back from stop() as -1 and fails the WIFEXITED test, so it is
        // reported here as well.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            ADD_FAILURE() << "device init did not end cleanly on SIGTERM: wait status " << status;
    }
    // Counts from the index noted before the stop, so services killed by a signal during the test
    // itself do not count.
    if (log_.count("^init: service '[^']+' \\(pid \\d+\\) killed by signal", log_before_stop) != 0)
        ADD_FAILURE() << "a service did not end on SIGTERM within its stop_timeout:\n" << log_.tail(40);
    // The order matters: init must have ended its services before anything is called a leftover,
    // and the simulator must have ended before its exit status and its report file are examined.
    sweep_leftovers();
    modem_.stop();
    report_sanitizers();
    if (::testing::Test::HasFailure() || std::getenv("OMBRIX_E2E_SHOW_LOG") != nullptr) {
        std::fprintf(stderr, "---- %s: last lines of the shared log ----\n%s", root_.c_str(), log_.tail(150).c_str());
        std::fprintf(stderr, "---- device init output ----\n%s%s", read_file(root_ / "init.out").c_str(),
                     read_file(root_ / "init.err").c_str());
    }
    // The error_code overload does not throw on a file system error, which matters because this
    // runs from the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

// Whatever still runs with this device root in its environment outlived device init.
void Stack::sweep_leftovers()
{
    const std::string marker = "OMBRIX_DEVICE_ROOT=" + root_.string();
    const std::string self = std::to_string(getpid());
    std::vector<pid_t> found;
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            // Only all-digit names in /proc are processes, which also makes the stol() below
            // valid. The test process is left out so that it cannot kill itself.
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name == self) continue;
            pid_t pid = static_cast<pid_t>(std::stol(name));
            if (!belongs_to_root(name, marker) || !alive_not_zombie(pid)) continue;
            found.push_back(pid);
        }
        closedir(d);
    }
    for (pid_t pid : found) {
        // Arguments in cmdline are separated by NUL bytes; they become spaces so that the message
        // shows the whole command.
        std::string cmd = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        for (char &c : cmd)
            if (c == '\0') c = ' ';
        // The simulator is ours to stop next. Known by its pid: its command line may begin with
        // an emulator's (a cross build run through qemu under binfmt_misc).
        if (pid == modem_.pid()) continue;
        ADD_FAILURE() << "process " << pid << " (" << cmd << ") outlived device init";
        kill(pid, SIGKILL);
    }
}

void Stack::report_sanitizers()
{
    std::vector<fs::path> reports;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(root_, ec))
        if (e.path().filename().string().rfind(std::string(kSanitizerReport) + ".", 0) == 0) reports.push_back(e.path());
    // Directory order is unspecified; sorting gives the failures a stable order by path.
    std::sort(reports.begin(), reports.end());
    for (const fs::path &p : reports) {
        std::string text = read_file(p);
        // For "sanitizer.123" the extension is ".123", and substr(1) leaves the pid. The text is
        // cut at 16000 characters to keep the failure readable.
        ADD_FAILURE() << "sanitizer report of pid " << p.extension().string().substr(1) << " (" << p.filename().string()
                      << "):\n" << text.substr(0, 16000);
    }
    // Reports written to the output instead, when a runtime could not open its file.
    for (const char *file : {"init.out", "init.err", "sim.err"}) {
        std::string text = read_file(root_ / file);
        for (const char *mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                 "runtime error:"}) {
            // Finds the first occurrence of each mark and quotes from up to 200 characters before
            // it: a mark at 500 gives an excerpt from 300, one at 50 starts at 0.
            size_t at = text.find(mark);
            if (at != std::string::npos)
                ADD_FAILURE() << "sanitizer report in " << file << ":\n" << text.substr(at > 200 ? at - 200 : 0, 4000);
        }
    }
    // This is a raw wait status, so 0 means a normal exit with code 0. A simulator that had to be
    // killed gives -1.
    if (modem_.exit_status() != 0)
        ADD_FAILURE() << "the simulator ended with wait status " << modem_.exit_status();
}

// The SIM-ready steps configure message storage early on; once the modem has seen that, one
// request that runs on rild's event thread without touching the modem waits for the rest.
::testing::AssertionResult wait_sim_ready_steps(Stack &s)
{
    const std::string storage = "AT+CPMS=\"ME\",\"ME\",\"ME\"";
    auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
        // Fetches the simulator's whole log each time, so the command is found even if it arrived
        // before this function was called. The comparison is with the full line.
        auto got = s.modem().received();
        if (std::find(got.begin(), got.end(), storage) != got.end()) break;
        if (std::chrono::steady_clock::now() >= deadline)
            return ::testing::AssertionFailure() << "the modem never received " << storage;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    RunResult r = s.rilc({"OEM_HOOK_RAW", "00"});
    if (r.exit_code != 0) return ::testing::AssertionFailure() << "OEM_HOOK_RAW after SIM ready: " << r.err;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult start_to_sim_ready(Stack &s)
{
    if (auto r = s.start(); !r) return r;
    if (auto r = s.wait_radio_state("RADIO_STATE_SIM_READY"); !r) return r;
    return wait_sim_ready_steps(s);
}

// The defaults of -1 make a missing field fail the comparison with 0. ASSERT_TRUE leaves only this
// function; the calling test goes on, marked as failed.
void expect_no_violations(Stack &s)
{
    nlohmann::json st = s.status();
    ASSERT_TRUE(st.is_object());
    EXPECT_EQ(st.value("violations", -1), 0) << st.dump();
    EXPECT_EQ(st.value("outstanding", -1), 0) << st.dump();
}

// The predicate runs at least once, even with a limit of zero, and then about every 20 ms, so it
// must bear being repeated. The time it takes itself is not cut short by the limit.
bool eventually(const std::function<bool()> &pred, Duration limit)
{
    const auto deadline = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

::testing::AssertionResult start_listener(Stack &s, Child &listener, const fs::path &out)
{
    // Standard error goes next to the output, "listen.out" giving "listen.out.err". The caller
    // owns the Child and has to stop it.
    if (!listener.spawn(RILC_BIN, {"--json", "--timeout", "300", "listen"}, out.string(),
                        (out.parent_path() / (out.filename().string() + ".err")).string()))
        return ::testing::AssertionFailure() << "rilc listen did not start";
    auto clients = [&s] {
        nlohmann::json st = s.status();
        return st.is_object() ? st.value("clients", 0) : 0;
    };
    // Waiting for the count keeps a test from triggering an event before the listener is connected
    // to receive it.
    if (!eventually([&] { return clients() >= 2; }))
        return ::testing::AssertionFailure() << "rild never counted the listener; clients " << clients();
    return ::testing::AssertionSuccess();
}

// States come in the order they were written, with repeats kept. Lines that do not parse, such as
// one still being written, are skipped, so a later call may return more.
std::vector<std::string> radio_states(const fs::path &out)
{
    std::vector<std::string> seen;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("unsol", "") == "RESPONSE_RADIO_STATE_CHANGED")
            seen.push_back(j.value("radio_state", ""));
    }
    return seen;
}

}  // namespace e2e

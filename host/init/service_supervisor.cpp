/*
 * Runs the configured services and the modem reset hook as child processes, and restarts services
 * that exit unexpectedly unless they are oneshot. Each service is stopped, running, stopping or
 * waiting for a restart, and set_state publishes the current state as a property. Property writes
 * enter through on_property_set, which starts, stops or restarts services, while reap collects
 * exits and hands them to exited to pick the next state. A service's due time is either the moment
 * of a delayed restart or the limit for a stop, and on_timer acts on it. After shutdown, reap and
 * on_timer must still be called until finished is true.
 */
#include "service_supervisor.h"

#include <android/log.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace ombrix_init {

namespace {

const char kTag[] = "init";
const char kResetRild[] = "ril.reset.rild";
const char kResetModem[] = "ril.reset.modem";
const char kRild[] = "rild";
/* A service that ran this long before exiting is not in a crash loop: its back-off starts over. */
constexpr auto kStableRun = std::chrono::seconds(10);
constexpr int kMaxBackoffMs = 5000;

std::string join(const std::vector<std::string> &argv)
{
    std::string s;
    for (const auto &a : argv) s += (s.empty() ? "" : " ") + a;
    return s;
}

std::string describe_status(int status)
{
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    return "ended with wait status " + std::to_string(status);
}

/* Signals the service's process group, so helpers it started go too. */
void signal_group(pid_t pid, int sig)
{
    // A negative pid addresses the whole group that spawn set up. If the group cannot be
    // signalled, the process alone is.
    if (kill(-pid, sig) != 0) kill(pid, sig);
}

} // namespace

ServiceSupervisor::ServiceSupervisor(InitConfig config, PropertyStore &store)
    : modem_hook_(std::move(config.modem_reset_hook)), store_(store)
{
    for (auto &c : config.services) {
        Service s;
        s.cfg = std::move(c);
        services_.push_back(std::move(s));
    }
}

void ServiceSupervisor::boot()
{
    for (auto &s : services_) {
        // Gives disabled services a published state too, before anything has started them.
        set_state(s, State::Stopped);
        if (!s.cfg.disabled) start(s);
    }
}

ServiceSupervisor::Service *ServiceSupervisor::find(const std::string &name)
{
    for (auto &s : services_)
        if (s.cfg.name == name) return &s;
    return nullptr;
}

std::string ServiceSupervisor::on_property_set(const std::string &key, const std::string &value)
{
    if (key.rfind("ctl.", 0) == 0) {
        /* Control keys are requests to init, never stored values. */
        if (key != "ctl.start" && key != "ctl.stop" && key != "ctl.restart")
            return "unknown control key (ctl.start, ctl.stop, ctl.restart)";
        Service *s = find(value);
        if (s == nullptr) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: unknown service '%s' refused", key.c_str(),
                                value.c_str());
            return "unknown service '" + value + "'";
        }
        if (shutting_down_) return "init is shutting down";
        if (key == "ctl.start") start(*s);
        else if (key == "ctl.stop") stop(*s);
        else restart(*s);
        return "";
    }
    std::string refused = store_.set(key, value);
    if (!refused.empty()) return refused;
    // Any other value is just stored. A repeated "1" asks again, since the store accepts an
    // unchanged value.
    if (value != "1") return "";
    if (key == kResetRild) {
        Service *rild = find(kRild);
        if (rild == nullptr || shutting_down_) {
            __android_log_print(ANDROID_LOG_WARN, kTag, "restart of rild asked for, but %s",
                                rild == nullptr ? "no service 'rild' is configured" : "init is shutting down");
            store_.set(kResetRild, "0");
            return "";
        }
        __android_log_print(ANDROID_LOG_INFO, kTag, "restart of rild asked for (%s=1)", kResetRild);
        // Must be set before restart: when rild is not running, restart calls start directly, and
        // start is where the flag is read and the property goes back to "0".
        rild_reset_pending_ = true;
        restart(*rild);
    } else if (key == kResetModem) {
        reset_modem();
    }
    return "";
}

// While the hook runs, ril.reset.modem is left alone; reap puts it back to "0" when the last run
// has ended.
void ServiceSupervisor::reset_modem()
{
    if (modem_hook_.empty()) {
        __android_log_print(ANDROID_LOG_WARN, kTag,
                            "modem reset asked for (%s=1); no modem_reset hook is configured", kResetModem);
        store_.set(kResetModem, "0");
        return;
    }
    if (hook_pid_ != 0) {
        /* One more run after the current one, so a request made during a reset is not lost. */
        hook_again_ = true;
        return;
    }
    if (shutting_down_) return;
    hook_pid_ = spawn(modem_hook_, {});
    if (hook_pid_ < 0) {
        // 0 means that no hook is running. A -1 left here would make later requests queue behind a
        // run that does not exist, and finished would never return true.
        hook_pid_ = 0;
        __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot run the modem_reset hook: %s", std::strerror(errno));
        store_.set(kResetModem, "0");
        return;
    }
    __android_log_print(ANDROID_LOG_INFO, kTag, "resetting the modem (pid %d): %s", static_cast<int>(hook_pid_),
                        join(modem_hook_).c_str());
}

void ServiceSupervisor::set_state(Service &s, State st)
{
    s.state = st;
    // Indexed by the enum's value, so the order must follow the declaration of State.
    static const char *const names[] = {"stopped", "running", "stopping", "restarting"};
    store_.set("init.svc." + s.cfg.name, names[static_cast<int>(st)]);
}

pid_t ServiceSupervisor::spawn(const std::vector<std::string> &argv,
                               const std::vector<std::pair<std::string, std::string>> &extra_env)
{
    /* Everything the child needs is built before fork. */
    std::vector<std::string> env_strings;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        // An inherited variable is dropped when extra_env sets the same name, so the child does
        // not get it twice.
        bool overridden = std::any_of(extra_env.begin(), extra_env.end(),
                                      [&](const auto &kv) { return kv.first == name; });
        if (!overridden) env_strings.push_back(entry);
    }
    for (const auto &[k, v] : extra_env) env_strings.push_back(k + "=" + v);
    std::vector<char *> envp, args;
    // The pointers are taken only once env_strings is complete; a later push_back could move the
    // strings and leave them dangling.
    for (auto &e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto &a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid != 0) {
        // Parent and child both set the group, so it exists whichever of them runs first, and
        // signal_group can be used as soon as spawn returns.
        if (pid > 0) setpgid(pid, pid);
        return pid;
    }
    /* Child: its own process group, default signal handling, stdin from /dev/null. */
    setpgid(0, 0);
    // Despite its name this set is empty. The signal mask and ignored signals survive exec, so
    // without these resets the service would inherit init's.
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD, SIGHUP}) std::signal(sig, SIG_DFL);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) {
        dup2(devnull, STDIN_FILENO);
        // If stdin was closed, open may return descriptor 0 itself, and closing it would undo the
        // work.
        if (devnull != STDIN_FILENO) close(devnull);
    }
    // Returns only on failure. argv must hold at least the program name, which is looked up in
    // PATH.
    execvpe(args[0], args.data(), envp.data());
    std::fprintf(stderr, "ombrix-init: cannot execute %s: %s\n", args[0], std::strerror(errno));
    // _exit skips init's exit handlers and does not flush the stdio buffers copied by fork. The
    // parent sees an ordinary exit with status 127, so the usual restart rules apply.
    _exit(127);
}

void ServiceSupervisor::start(Service &s)
{
    if (shutting_down_) return;
    if (s.state == State::Running) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "service '%s' is already running (pid %d)", s.cfg.name.c_str(),
                            static_cast<int>(s.pid));
        return;
    }
    if (s.state == State::Stopping) {
        // The old process still runs, so no second one is started beside it; exited starts the
        // service once the old one is gone.
        s.restart_after_stop = true;
        return;
    }
    // Reached from Stopped or RestartPending, so an explicit start cuts a waiting pause short.
    pid_t pid = spawn(s.cfg.argv, s.cfg.env);
    if (pid < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot start service '%s': %s", s.cfg.name.c_str(),
                            std::strerror(errno));
        // From a back-off of 0 and a restart delay of 1000 ms, repeated fork failures wait 1000,
        // 2000, 4000 and then 5000 ms.
        s.backoff_ms = std::min(std::max(s.backoff_ms * 2, s.cfg.restart_delay_ms), kMaxBackoffMs);
        s.due = Clock::now() + std::chrono::milliseconds(s.backoff_ms);
        set_state(s, State::RestartPending);
        return;
    }
    s.pid = pid;
    s.killed = false;
    s.restart_after_stop = false;
    s.started_at = Clock::now();
    set_state(s, State::Running);
    __android_log_print(ANDROID_LOG_INFO, kTag, "starting service '%s' (pid %d): %s", s.cfg.name.c_str(),
                        static_cast<int>(pid), join(s.cfg.argv).c_str());
    // The reset request counts as done once the new process exists, whether or not it is ready for
    // work.
    if (s.cfg.name == kRild && rild_reset_pending_) {
        rild_reset_pending_ = false;
        store_.set(kResetRild, "0");
    }
}

void ServiceSupervisor::stop(Service &s)
{
    switch (s.state) {
    case State::Running:
        __android_log_print(ANDROID_LOG_INFO, kTag, "stopping service '%s' (pid %d)", s.cfg.name.c_str(),
                            static_cast<int>(s.pid));
        signal_group(s.pid, SIGTERM);
        // If the service is still there at this time, on_timer sends SIGKILL.
        s.due = Clock::now() + std::chrono::milliseconds(s.cfg.stop_timeout_ms);
        s.restart_after_stop = false;
        set_state(s, State::Stopping);
        break;
    case State::Stopping:
        // The latest request wins: a stop that follows a restart cancels the start that was to
        // come.
        s.restart_after_stop = false;
        break;
    case State::RestartPending:
        // There is no process in this state, so only the planned restart is called off.
        set_state(s, State::Stopped);
        break;
    case State::Stopped:
        __android_log_print(ANDROID_LOG_INFO, kTag, "service '%s' is not running", s.cfg.name.c_str());
        break;
    }
}

void ServiceSupervisor::restart(Service &s)
{
    if (s.state == State::Running || s.state == State::Stopping) {
        stop(s);
        // Must come after stop, which clears the flag.
        s.restart_after_stop = true;
    } else {
        start(s);
    }
}

void ServiceSupervisor::exited(Service &s, int status)
{
    __android_log_print(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ANDROID_LOG_INFO : ANDROID_LOG_WARN, kTag,
                        "service '%s' (pid %d) %s", s.cfg.name.c_str(), static_cast<int>(s.pid),
                        describe_status(status).c_str());
    s.pid = 0;
    // Kept because set_state overwrites it, and it is what tells a requested stop from an
    // unexpected exit.
    State was = s.state;
    set_state(s, State::Stopped);
    if (shutting_down_) return;
    if (was == State::Stopping) {
        if (s.restart_after_stop) start(s);
        return;
    }
    if (s.cfg.oneshot) return;
    /* Restarted as the platform's service manager does, but with a growing pause while it
     * keeps failing soon after each start, so a crash loop does not spin. */
    if (Clock::now() - s.started_at >= kStableRun || s.backoff_ms == 0)
        s.backoff_ms = s.cfg.restart_delay_ms;
    else
        s.backoff_ms = std::min(std::max(s.backoff_ms * 2, 1), std::max(kMaxBackoffMs, s.cfg.restart_delay_ms));
    // With a restart delay of 1000 ms, quick exits in a row wait 1000, 2000, 4000 and then 5000
    // ms. A delay above the cap raises it: 8000 stays 8000.
    s.due = Clock::now() + std::chrono::milliseconds(s.backoff_ms);
    set_state(s, State::RestartPending);
    __android_log_print(ANDROID_LOG_INFO, kTag, "restarting service '%s' in %d ms", s.cfg.name.c_str(),
                        s.backoff_ms);
}

void ServiceSupervisor::reap()
{
    int status = 0;
    pid_t pid;
    // Several exits can be merged into one SIGCHLD, so every finished child is collected. WNOHANG
    // ends the loop when the remaining children are still running.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        if (pid == hook_pid_) {
            hook_pid_ = 0;
            __android_log_print(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ANDROID_LOG_INFO : ANDROID_LOG_WARN,
                                kTag, "modem_reset hook (pid %d) %s", static_cast<int>(pid),
                                describe_status(status).c_str());
            if (hook_again_ && !shutting_down_) {
                hook_again_ = false;
                // hook_pid_ is already 0 here; otherwise reset_modem would only queue another run
                // instead of starting it.
                reset_modem();
            } else {
                hook_again_ = false;
                store_.set(kResetModem, "0");
            }
            continue;
        }
        for (auto &s : services_)
            if (s.pid == pid) {
                exited(s, status);
                break;
            }
    }
}

void ServiceSupervisor::on_timer()
{
    auto now = Clock::now();
    for (auto &s : services_) {
        if (s.state == State::RestartPending && now >= s.due) {
            start(s);
        } else if (s.state == State::Stopping && !s.killed && now >= s.due) {
            __android_log_print(ANDROID_LOG_WARN, kTag, "service '%s' (pid %d) did not stop within %d ms; killing",
                                s.cfg.name.c_str(), static_cast<int>(s.pid), s.cfg.stop_timeout_ms);
            signal_group(s.pid, SIGKILL);
            // Also takes the service out of next_timeout_ms, where its past due time would give a
            // zero wait again and again until the exit is reaped.
            s.killed = true;
        }
    }
}

int ServiceSupervisor::next_timeout_ms() const
{
    bool any = false;
    Clock::time_point first{};
    for (const auto &s : services_) {
        bool timed = s.state == State::RestartPending || (s.state == State::Stopping && !s.killed);
        if (!timed) continue;
        if (!any || s.due < first) first = s.due;
        any = true;
    }
    if (!any) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left) + 1;
}

void ServiceSupervisor::shutdown()
{
    if (shutting_down_) return;
    for (auto &s : services_)
        if (s.state != State::Stopped) stop(s);
    // From here on start does nothing and exited plans no restart, so the number of running
    // services can only shrink.
    shutting_down_ = true;
    if (hook_pid_ != 0) signal_group(hook_pid_, SIGTERM);
}

bool ServiceSupervisor::finished() const
{
    if (!shutting_down_ || hook_pid_ != 0) return false;
    // Tests the pid rather than the state: exited clears it, so a killed service counts until it
    // has been reaped.
    return std::none_of(services_.begin(), services_.end(), [](const Service &s) { return s.pid != 0; });
}

std::string ServiceSupervisor::started_summary() const
{
    std::string out;
    for (const auto &s : services_) {
        out += "  " + s.cfg.name + ": ";
        // Gives lines such as "  rild: pid 412"; a disabled service that was started by hand shows
        // its pid too.
        out += s.pid != 0 ? "pid " + std::to_string(s.pid) : std::string(s.cfg.disabled ? "disabled" : "not running");
        out += "\n";
    }
    return out;
}

} // namespace ombrix_init

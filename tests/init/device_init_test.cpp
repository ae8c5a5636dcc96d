/*
 * The device init as its callers see it: a real ombrix-init process on a temporary device
 * root, real services (init_test_service), and the property interface, raw protocol and
 * getprop / setprop tools talking to it.
 */
#include <cutils/properties.h>
#include <platform/host_testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that does not exist reads as an empty string, so callers can poll a record or log before
// its writer has created it.
std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Splits at newlines without keeping them. A last line with no newline still counts, so "a\nb"
// gives "a" and "b", and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

/* Polls a condition: the tests wait for other processes, never for a fixed time. */
bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit = 20s)
{
    // The steady clock keeps the limit right even if the wall clock is set while a test waits.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline: a condition that came true during the final sleep, or on a
    // stalled machine, still counts.
    return cond();
}

// The status stays -1 when the pipes could not be made or the program died of a signal; otherwise
// it is the exit code.
struct RunResult {
    int status = -1;
    std::string out, err;
};

// Serves as both the user id and the group id in become_nobody().
constexpr uid_t kNobodyUid = 65534;

/* Drops every group of root too: one left behind would open what is meant for root's group. */
bool become_nobody()
{
    // The order matters: groups and group id go first, because changing them needs the root rights
    // that setresuid() gives up. Setting the real, effective and saved ids together leaves no way
    // back to root.
    return setgroups(0, nullptr) == 0 && setresgid(kNobodyUid, kNobodyUid, kNobodyUid) == 0 &&
           setresuid(kNobodyUid, kNobodyUid, kNobodyUid) == 0;
}

enum class As { kSelf, kNobody };

/* Runs a program (no shell) with the test's environment and collects its output. */
RunResult run(const std::vector<std::string> &argv, As as = As::kSelf)
{
    // execv() wants pointers to writable characters, so they point into a copy. The copy must not
    // change size or go away before the exec.
    std::vector<std::string> copy = argv;
    std::vector<char *> args;
    for (auto &a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the program, and out of children forked
    // elsewhere that exec. The copies dup2() makes on 1 and 2 do not carry the flag and stay open.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Done after the fork, so the test process keeps its own rights. Status 126 tells a failed
        // change of user from 127, a program that could not be executed.
        if (as == As::kNobody && !become_nobody()) _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent must let go of the write ends, or the reads below would wait for ever for an end
    // of file.
    close(out[1]);
    close(err[1]);
    RunResult r;
    // Reads until every holder of the write end has closed it, which includes any child that
    // inherited the program's output.
    auto drain = [](int fd, std::string &to) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) to.append(buf, static_cast<size_t>(n));
        close(fd);
    };
    // Both pipes are emptied at once. Reading them one after the other could deadlock: the program
    // would block on a full stderr pipe while the test waited for the end of stdout.
    std::thread t([&] { drain(err[0], r.err); });
    drain(out[0], r.out);
    t.join();
    int st = 0;
    // Reaped after the output has ended, so a program that writes more than a pipe holds can
    // finish first.
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Reads a property through the client library. With the default left out, an unset key reads as
// "", so tests that must tell unset from empty pass a default of their own.
std::string prop(const std::string &key, const char *def = "")
{
    char v[PROPERTY_VALUE_MAX];
    property_get(key.c_str(), v, def);
    return v;
}

/* One raw request on the property socket; returns the whole reply. */
std::string raw_request(const std::string &request)
{
    std::string path = hostplatform::props_socket_path();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The extra byte copies the terminating NUL. Under a root such as /tmp/ombrix-init-test-XXXXXX
    // the default path takes 57 bytes with it, well within the 108 of sun_path on Linux.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The text returned here is no reply of the service; start_init() compares against it to learn
    // whether anyone is listening yet.
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return "(connect failed)";
    }
    // The service may refuse a request and close before all of it is sent, and MSG_NOSIGNAL turns
    // the SIGPIPE that would end the test process into a plain error.
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
    close(fd);
    return reply;
}

// Gives each test a device root of its own, named in the environment that init, its services and
// the tools inherit. A test usually writes a configuration, starts init, then watches three
// things: the record files its services write, init's log, and the properties. Some tests use the
// root without starting init. Whatever is still running at the end is stopped by TearDown().
class DeviceInit : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ombrix-init-test-XXXXXX";
        // mkdtemp() writes the chosen name over the X's, so the template must be a writable array
        // and not a string literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directories(root_ + "/etc");
        setenv("OMBRIX_DEVICE_ROOT", root_.c_str(), 1);
        // A socket path or log file inherited from the caller's environment would lead clients and
        // tools away from this root.
        unsetenv("OMBRIX_PROPERTY_SOCKET");
        unsetenv("OMBRIX_LOG_FILE");
        /* Init, its services and the tools write sanitizer reports (leaks at exit included) to
         * files of their own under the root, which TearDown turns into failures. */
        for (const char *var : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
            const char *old = getenv(var);
            std::string report = "log_path=" + root_ + "/sanitizer";
            // Options already set are kept in front, and the sanitizers let a later log_path win
            // over an earlier one. So "detect_leaks=1" becomes
            // "detect_leaks=1:log_path=<root>/sanitizer", and a path appended for a previous test
            // in the same process no longer counts.
            setenv(var, (old != nullptr && *old != '\0' ? std::string(old) + ":" + report : report).c_str(), 1);
        }
    }

    void TearDown() override
    {
        // Init must have ended before the directory is read, since leak reports are written at
        // exit. When the test has already stopped it, this returns at once.
        stop_init();
        // The sanitizers append the process id to the path, so sanitizer.4711 is reported as pid
        // 4711.
        for (const auto &e : fs::directory_iterator(root_))
            if (e.path().filename().string().rfind("sanitizer.", 0) == 0)
                ADD_FAILURE() << "sanitizer report of pid " << e.path().extension().string().substr(1) << ":\n"
                              << read_file(e.path().string());
        // With an error code, a directory that cannot be removed does not throw out of TearDown().
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    /* Writes the configuration, with @SVC@ standing for the test service and @ROOT@ for the
     * device root. */
    void write_config(std::string text)
    {
        // Each search starts again from the beginning until the marker is gone, so a replacement
        // must not contain its own marker or the loop would not end.
        for (auto [from, to] : {std::pair<std::string, std::string>{"@SVC@", TEST_SERVICE_BIN}, {"@ROOT@", root_}})
            for (size_t p; (p = text.find(from)) != std::string::npos;) text.replace(p, from.size(), to);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // init reads it. Opening it truncates, which lets one test write several configurations in
        // turn.
        std::ofstream(root_ + "/etc/ombrix-init.rc") << text;
    }

    /* Starts init on the default configuration path and waits until its socket answers. */
    void start_init()
    {
        // Built before the fork and kept in a named string: putenv() stores the pointer itself, so
        // the characters must stay valid until the exec.
        std::string log = "OMBRIX_LOG_FILE=" + log_path();
        std::string bin = OMBRIX_INIT_BIN, fg = "--foreground";
        char *args[] = {bin.data(), fg.data(), nullptr};
        std::string out = root_ + "/init.out";
        init_pid_ = fork();
        if (init_pid_ == 0) {
            // Set in the child alone. The test process and the tools it runs keep no
            // OMBRIX_LOG_FILE, so their messages do not mix with init's log.
            putenv(log.data());
            // Appending keeps the output of the first init when a test starts a second one on the
            // same root.
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(fd, 1);
            execv(args[0], args);
            _exit(127);
        }
        ASSERT_GT(init_pid_, 0);
        // Any reply proves that init accepts and answers requests. A socket file left by a killed
        // init refuses the connection, so the wait goes on until the new init has replaced it.
        ASSERT_TRUE(wait_for([&] { return raw_request("LIST\n") != "(connect failed)"; }))
            << read_file(log_path()) << read_file(out);
    }

    /* SIGTERM, then the exit status of init (-1 when it had to be killed). */
    int stop_init(int sig = SIGTERM)
    {
        // Makes a second call harmless, as when a test stops init itself and TearDown() calls
        // again.
        if (init_pid_ <= 0) return -1;
        kill(init_pid_, sig);
        int st = 0;
        // waitpid() returns 0 while init still runs, and the call that returns its pid also reaps
        // it and fills in the status. wait_for() returns on that success and does not ask again.
        bool ended = wait_for([&] { return waitpid(init_pid_, &st, WNOHANG) == init_pid_; });
        if (!ended) {
            // Reached after the 20 seconds of wait_for(): the test must not leave an init behind,
            // and a stop that needed this reports -1.
            kill(init_pid_, SIGKILL);
            waitpid(init_pid_, &st, 0);
        }
        // The pid is reaped and the system may give it to another process, so it must not be
        // signalled again.
        init_pid_ = -1;
        // An init ended by a signal, as after stop_init(SIGKILL), gives -1 as well.
        return ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    std::string log_path() const { return root_ + "/init.log"; }
    // Looks once, which is enough when an event already waited for comes after the line; otherwise
    // wait_log() polls for it.
    bool log_has(const std::string &text) const { return read_file(log_path()).find(text) != std::string::npos; }
    bool wait_log(const std::string &text) { return wait_for([&] { return log_has(text); }); }

    // The name is that of the record file in the configuration, which may differ from the
    // service's: pppd_gprs writes pppd.rec.
    std::string rec_path(const std::string &name) const { return root_ + "/" + name + ".rec"; }
    std::vector<std::string> records(const std::string &name) const { return lines_of(read_file(rec_path(name))); }
    /* Pids from the "start <pid>" lines of a record, in order. */
    std::vector<pid_t> starts(const std::string &name) const
    {
        std::vector<pid_t> pids;
        // The number follows the six characters of "start ", so "start 4711" gives 4711. The count
        // of these lines is the number of times the service has run.
        for (const auto &l : records(name))
            if (l.rfind("start ", 0) == 0) pids.push_back(static_cast<pid_t>(std::stoi(l.substr(6))));
        return pids;
    }
    bool wait_starts(const std::string &name, size_t n)
    {
        // At least n, not exactly n: a service that keeps restarting may have started again
        // between two polls.
        return wait_for([&] { return starts(name).size() >= n; });
    }
    // Compares whole lines, so "prop test.from.tests=" matches the record of an empty value and
    // not one that goes on with text.
    bool recorded(const std::string &name, const std::string &line) const
    {
        for (const auto &l : records(name))
            if (l == line) return true;
        return false;
    }

    std::string root_;
    // Above zero only while an init started by start_init() has not been reaped.
    pid_t init_pid_ = -1;
};

// The daemon runs twice. Its first run records an empty test.from.tests and sets a property; the
// test then sets test.from.tests and kills the daemon, and the second run must record the new
// value. The values therefore live in init, not in the processes that set them.
TEST_F(DeviceInit, ValuesAreSharedBetweenProcessesAndOutliveAServiceRestart)
{
    /* ${...} expands from init's environment; quotes group words of a setenv value. */
    write_config("service rild @SVC@ ${OMBRIX_DEVICE_ROOT}/rild.rec env:OMBRIX_DEVICE_ROOT env:OMBRIX_PROPERTY_SOCKET "
                 "env:TEST_SETENV getprop:test.from.tests setprop:test.from.service=written-by-rild\n"
                 "    setenv TEST_SETENV \"two words\"\n");
    start_init();
    ASSERT_TRUE(wait_starts("rild", 1));
    ASSERT_TRUE(wait_for([&] { return prop("test.from.service") == "written-by-rild"; }));
    // Checked without polling: setprop is the last of the service's words, and its effect has just
    // been seen.
    EXPECT_TRUE(recorded("rild", "env OMBRIX_DEVICE_ROOT=" + root_));
    EXPECT_TRUE(recorded("rild", "env OMBRIX_PROPERTY_SOCKET=" + root_ + "/dev/socket/property_service"));
    EXPECT_TRUE(recorded("rild", "prop test.from.tests="));
    EXPECT_TRUE(recorded("rild", "env TEST_SETENV=two words"));

    // Set before the kill, so that the value is there when the second run reads it.
    ASSERT_EQ(property_set("test.from.tests", "written-by-test"), 0);
    pid_t first = starts("rild")[0];
    kill(first, SIGKILL);
    ASSERT_TRUE(wait_starts("rild", 2));
    EXPECT_TRUE(wait_log("service 'rild' (pid " + std::to_string(first) + ") killed by signal 9"));
    /* The restarted daemon sees the test's value, and the old daemon's value is still there. */
    ASSERT_TRUE(wait_for([&] { return recorded("rild", "prop test.from.tests=written-by-test"); }));
    EXPECT_EQ(prop("test.from.service"), "written-by-rild");
    EXPECT_EQ(prop("never.set", "fallback"), "fallback");
}

/* A service started at boot already reads the properties the configuration presets. */
TEST_F(DeviceInit, BootPropertiesAreSetBeforeTheFirstServiceStarts)
{
    // One setprop stands before the service and one after it. Both must be visible to its first
    // run, so the whole file counts before anything is started.
    write_config("setprop gsm.ril.delay 0\n"
                 "service rild @SVC@ ${OMBRIX_DEVICE_ROOT}/rild.rec env:OMBRIX_PROPERTY_SOCKET getprop:gsm.ril.delay "
                 "getprop:test.spaced\n"
                 "setprop test.spaced \"two words\"\n");
    start_init();
    ASSERT_TRUE(wait_starts("rild", 1));
    // The record of the last word is waited for; the one before it is then looked up once.
    ASSERT_TRUE(wait_for([&] { return recorded("rild", "prop test.spaced=two words"); }));
    EXPECT_TRUE(recorded("rild", "prop gsm.ril.delay=0"));
    EXPECT_EQ(prop("gsm.ril.delay"), "0");
}

TEST_F(DeviceInit, ExitingServiceIsRestartedWithGrowingBackoffAndItsStatusLogged)
{
    // The delay starts at 50 ms and doubles: the first exit announces 50, the second 100, the
    // third 200.
    write_config("service crasher @SVC@ @ROOT@/crasher.rec exit:3\n"
                 "    restart_delay 50\n"
                 "service once @SVC@ @ROOT@/once.rec exit:0\n"
                 "    oneshot\n");
    start_init();
    // A third start means that two restarts have been announced, so their lines are looked up once
    // below. The 200 ms line belongs to the third exit, which may be still to come, and is polled
    // for.
    ASSERT_TRUE(wait_starts("crasher", 3));
    ASSERT_TRUE(wait_starts("once", 1));
    std::vector<pid_t> pids = starts("crasher");
    EXPECT_TRUE(wait_log("service 'crasher' (pid " + std::to_string(pids[0]) + ") exited with status 3"));
    EXPECT_TRUE(wait_log("service 'crasher' (pid " + std::to_string(pids[1]) + ") exited with status 3"));
    EXPECT_TRUE(log_has("restarting service 'crasher' in 50 ms"));
    EXPECT_TRUE(log_has("restarting service 'crasher' in 100 ms"));
    EXPECT_TRUE(wait_log("restarting service 'crasher' in 200 ms"));
    /* oneshot: ran once and stays stopped while the other service went round three times. */
    EXPECT_TRUE(wait_log("service 'once' (pid " + std::to_string(starts("once")[0]) + ") exited with status 0"));
    EXPECT_EQ(starts("once").size(), 1u);
    EXPECT_EQ(prop("init.svc.once"), "stopped");
}

TEST_F(DeviceInit, CtlStartAndStopControlADisabledService)
{
    write_config("service rild @SVC@ @ROOT@/rild.rec\n"
                 "service pppd_gprs @SVC@ @ROOT@/pppd.rec\n"
                 "    disabled\n"
                 "service stubborn @SVC@ @ROOT@/stubborn.rec ignore-term\n"
                 "    disabled\n"
                 "    stop_timeout 200\n");
    start_init();
    ASSERT_TRUE(wait_starts("rild", 1));
    // A disabled service has not run, so its record file does not exist and reads as empty.
    EXPECT_TRUE(starts("pppd").empty());
    EXPECT_EQ(prop("init.svc.pppd_gprs"), "stopped");

    ASSERT_EQ(property_set("ctl.start", "pppd_gprs"), 0);
    ASSERT_TRUE(wait_starts("pppd", 1));
    // The record is written by the service and the state by init, so the start seen above does not
    // prove that the state has changed yet.
    EXPECT_TRUE(wait_for([&] { return prop("init.svc.pppd_gprs") == "running"; }));
    /* A second start of a running service starts no second copy. */
    ASSERT_EQ(property_set("ctl.start", "pppd_gprs"), 0);
    // The log line shows that the second request has been dealt with; only then does the count of
    // starts mean anything.
    EXPECT_TRUE(wait_log("service 'pppd_gprs' is already running"));
    EXPECT_EQ(starts("pppd").size(), 1u);
    /* Control keys are requests, not stored values. */
    EXPECT_EQ(prop("ctl.start", "none"), "none");

    pid_t ppp = starts("pppd")[0];
    ASSERT_EQ(property_set("ctl.stop", "pppd_gprs"), 0);
    // The service notes the SIGTERM it received, which shows that it was asked to end before any
    // kill.
    EXPECT_TRUE(wait_for([&] { return recorded("pppd", "term " + std::to_string(ppp)); }));
    EXPECT_TRUE(wait_for([&] { return prop("init.svc.pppd_gprs") == "stopped"; }));
    EXPECT_TRUE(wait_log("service 'pppd_gprs' (pid " + std::to_string(ppp) + ") exited with status 0"));

    /* A service that ignores SIGTERM is killed once its grace period is over. */
    ASSERT_EQ(property_set("ctl.start", "stubborn"), 0);
    ASSERT_TRUE(wait_starts("stubborn", 1));
    ASSERT_TRUE(wait_for([&] { return prop("init.svc.stubborn") == "running"; }));
    ASSERT_EQ(property_set("ctl.stop", "stubborn"), 0);
    std::string pid = std::to_string(starts("stubborn")[0]);
    EXPECT_TRUE(wait_log("service 'stubborn' (pid " + pid + ") did not stop within 200 ms; killing"));
    EXPECT_TRUE(wait_log("service 'stubborn' (pid " + pid + ") killed by signal 9"));
    // The 200 ms grace period of the other service has passed since pppd_gprs stopped, which gives
    // a mistaken restart time to show.
    EXPECT_EQ(starts("pppd").size(), 1u) << "a stopped service must stay stopped";
    EXPECT_EQ(starts("stubborn").size(), 1u);

    // A restart of a running service is a SIGTERM to the old process followed by a new start, so
    // the record holds both.
    ASSERT_EQ(property_set("ctl.restart", "rild"), 0);
    ASSERT_TRUE(wait_starts("rild", 2));
    EXPECT_TRUE(recorded("rild", "term " + std::to_string(starts("rild")[0])));
}

TEST_F(DeviceInit, UnknownServiceOrControlKeyIsRefusedAndNothingRuns)
{
    write_config("service rild @SVC@ @ROOT@/rild.rec\n");
    start_init();
    ASSERT_TRUE(wait_starts("rild", 1));
    // The refusal reaches the caller as -1 and its reason goes to the log.
    EXPECT_EQ(property_set("ctl.start", "nothere"), -1);
    EXPECT_TRUE(wait_log("ctl.start: unknown service 'nothere' refused"));
    EXPECT_EQ(property_set("ctl.stop", "../rild"), -1);
    // Sent raw, because property_set() reduces the service's explanation to -1.
    EXPECT_EQ(raw_request("SET ctl.frobnicate rild\n"), "ERR unknown control key (ctl.start, ctl.stop, ctl.restart)\n");
    EXPECT_EQ(starts("rild").size(), 1u);

    RunResult r = run({SETPROP_BIN, "ctl.start", "nothere"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("refused ctl.start"), std::string::npos) << r.err;
}

TEST_F(DeviceInit, ResetRildRestartsTheDaemonAndReadsZeroAgain)
{
    write_config("service rild @SVC@ @ROOT@/rild.rec\n");
    start_init();
    ASSERT_TRUE(wait_starts("rild", 1));
    pid_t first = starts("rild")[0];

    ASSERT_EQ(property_set("ril.reset.rild", "0"), 0); /* what a successful handshake writes */
    ASSERT_EQ(property_set("ril.reset.rild", "1"), 0);
    // The value "1" is the request. Init stops the running daemon, starts it again and writes the
    // key back to "0" itself.
    ASSERT_TRUE(wait_starts("rild", 2));
    EXPECT_TRUE(recorded("rild", "term " + std::to_string(first)));
    EXPECT_TRUE(wait_for([&] { return prop("ril.reset.rild") == "0"; }));
    EXPECT_TRUE(log_has("restart of rild asked for (ril.reset.rild=1)"));

    /* Each request restarts it again: the library asks once per failed handshake. */
    ASSERT_EQ(property_set("ril.reset.rild", "1"), 0);
    ASSERT_TRUE(wait_starts("rild", 3));
    EXPECT_TRUE(wait_for([&] { return prop("ril.reset.rild") == "0"; }));
}

TEST_F(DeviceInit, ResetModemRunsTheHookAndReadsZeroAgain)
{
    // The hook records the key as it finds it, which shows the value during the reset.
    write_config("service rild @SVC@ @ROOT@/rild.rec\n"
                 "on modem_reset @SVC@ @ROOT@/hook.rec getprop:ril.reset.modem exit:0\n");
    start_init();
    ASSERT_TRUE(wait_starts("rild", 1));
    EXPECT_TRUE(starts("hook").empty());
    ASSERT_EQ(property_set("ril.reset.modem", "1"), 0);
    ASSERT_TRUE(wait_starts("hook", 1));
    // Nothing has set the key to "0" before, so reading "0" here means that init has finished the
    // reset.
    EXPECT_TRUE(wait_for([&] { return prop("ril.reset.modem") == "0"; }));
    /* The key stays "1" while the reset runs, and reads "0" once it is done. */
    EXPECT_TRUE(recorded("hook", "prop ril.reset.modem=1"));
    EXPECT_TRUE(wait_log("modem_reset hook (pid " + std::to_string(starts("hook")[0]) + ") exited with status 0"));
    // Resetting the modem does not restart the daemon.
    EXPECT_EQ(starts("rild").size(), 1u);
}

TEST_F(DeviceInit, ResetModemWithoutHookIsLoggedAndReadsZeroAgain)
{
    write_config("service rild @SVC@ @ROOT@/rild.rec\n");
    start_init();
    ASSERT_EQ(property_set("ril.reset.modem", "1"), 0);
    EXPECT_TRUE(wait_log("modem reset asked for (ril.reset.modem=1); no modem_reset hook is configured"));
    // With no hook to wait for, the key is already back at "0" when the log line has appeared.
    EXPECT_EQ(prop("ril.reset.modem"), "0");
}

TEST_F(DeviceInit, BadRequestsAreRefusedAndTheServiceGoesOn)
{
    write_config("service rild @SVC@ @ROOT@/rild.rec\n");
    start_init();
    ASSERT_EQ(property_set("test.key", "good"), 0);

    /* A client that connects and says nothing holds up no one. */
    std::string path = hostplatform::props_socket_path();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Stays open without sending a byte until the end of the test, so every request below is
    // served beside it.
    int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

    // The longest value allowed; one more byte is refused, both in the table and by property_set()
    // below.
    const std::string max_value(91, 'v');
    // Each request is paired with its exact reply. In a SET the key ends at the first space, so
    // two spaces in a row give an empty key, while a GET takes the rest of the line, so "test key"
    // is a key with a bad character. The 5000 bytes hold no newline: the length limit must act
    // without waiting for the end of the line.
    struct Case {
        std::string request, reply;
    } cases[] = {
        {"SET test.key " + max_value + "x\n", "ERR value longer than 91 bytes\n"},
        {"SET test\tkey v\n", "ERR key may hold only letters, digits and . _ - : @\n"},
        {"SET test=key v\n", "ERR key may hold only letters, digits and . _ - : @\n"},
        {"SET  v\n", "ERR empty key\n"},
        {"SET test.key a\x01z\n", "ERR value holds a control character\n"},
        {"GET test key\n", "ERR key may hold only letters, digits and . _ - : @\n"},
        {"SET " + std::string(200, 'k') + " v\n", "ERR key longer than 128 bytes\n"},
        {"DELETE test.key\n", "ERR unknown request (GET <key>, SET <key> <value> or LIST)\n"},
        {std::string(5000, 'x'), "ERR request too long\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(raw_request(c.request), c.reply) << c.request.substr(0, 60);

    /* A key with a space cannot be told from "key value" on the wire: the client refuses it. */
    EXPECT_EQ(property_set("test key", "v"), -1);
    EXPECT_EQ(property_set("test.key", (max_value + "x").c_str()), -1);

    // None of the refused requests has touched the stored value.
    EXPECT_EQ(prop("test.key"), "good");
    ASSERT_EQ(property_set("test.key", max_value.c_str()), 0);
    EXPECT_EQ(prop("test.key"), max_value);
    // An unset key answers "U", while a set one answers "V" and its value, so a client can tell
    // when to use its default.
    EXPECT_EQ(raw_request("GET test.unset\n"), "U\n");
    close(silent);
}

TEST_F(DeviceInit, AnEmptyValueClearsTheKeyAndReadsAsUnset)
{
    write_config("service rild @SVC@ @ROOT@/rild.rec\n");
    start_init();
    ASSERT_EQ(property_set("ril.serial.device.path", "/dev/ttyUSB9"), 0);
    ASSERT_EQ(prop("ril.serial.device.path", "default"), "/dev/ttyUSB9");
    // The empty argument must reach the tool as a word of its own, which works because run() uses
    // no shell.
    EXPECT_EQ(run({SETPROP_BIN, "ril.serial.device.path", ""}).status, 0);
    EXPECT_EQ(prop("ril.serial.device.path", "default"), "default");
    EXPECT_EQ(raw_request("GET ril.serial.device.path\n"), "U\n");
    EXPECT_EQ(raw_request("LIST\n").find("ril.serial.device.path"), std::string::npos);
    /* Clearing a key that was never set is fine, and a persistent key is cleared for good. */
    EXPECT_EQ(property_set("test.never", ""), 0);
    ASSERT_EQ(property_set("persist.test.cleared", "1"), 0);
    ASSERT_EQ(property_set("persist.test.cleared", ""), 0);
    // A missing file reads as empty too, so this holds whether init rewrites the file without the
    // key or has none.
    EXPECT_EQ(read_file(root_ + "/data/property/persistent_properties").find("persist.test.cleared"), std::string::npos);
}

TEST_F(DeviceInit, APersistentKeyThatCannotBeStoredIsRefusedAndNotKept)
{
    write_config("service rild @SVC@ @ROOT@/rild.rec\n");
    start_init();
    /* A directory where the new file would be written: the write fails, even for root. */
    fs::create_directories(root_ + "/data/property/persistent_properties.tmp");
    // A file inside keeps the directory from being removed or replaced as if it were empty.
    std::ofstream(root_ + "/data/property/persistent_properties.tmp/in-the-way") << "x";
    EXPECT_EQ(property_set("persist.test.lost", "1"), -1);
    // Just the start of the reply is compared, so what follows it may vary.
    EXPECT_EQ(raw_request("SET persist.test.lost 1\n").rfind("ERR cannot store persistent properties", 0), 0u);
    // The value is not kept in memory either, or it would be readable now and lost at the next
    // start of init.
    EXPECT_EQ(raw_request("GET persist.test.lost\n"), "U\n");
    EXPECT_EQ(property_set("test.volatile", "1"), 0) << "other keys are not affected";
    fs::remove_all(root_ + "/data/property/persistent_properties.tmp");
    // The same request succeeds once the obstacle is gone, without restarting init.
    EXPECT_EQ(property_set("persist.test.lost", "1"), 0);
    EXPECT_EQ(prop("persist.test.lost"), "1");
}

TEST_F(DeviceInit, TheNumberOfKeysIsBoundedWithAClearRefusal)
{
    write_config("service rild @SVC@ @ROOT@/rild.rec\n");
    start_init();
    // LIST gives one line per key, so the newlines count the keys.
    auto count = [] {
        std::string list = raw_request("LIST\n");
        return static_cast<size_t>(std::count(list.begin(), list.end(), '\n'));
    };
    // Keys init has set itself, such as init.svc.rild, count towards the limit. With 4 present,
    // 1020 more fit: the loop counts successes, and the refused attempt is not among them. The
    // bound of 5000 ends the loop should no refusal come.
    size_t present = count(), added = 0;
    while (property_set(("test.many." + std::to_string(added)).c_str(), "x") == 0 && added < 5000) ++added;
    EXPECT_EQ(present + added, 1024u);
    EXPECT_EQ(raw_request("SET test.one.more x\n"), "ERR too many properties (1024); clear one with an empty value first\n");
    EXPECT_EQ(property_set("test.many.0", "changed"), 0) << "a key already there can still change";
    // Clearing a key frees its place, the next new key takes it, and the total is 1024 again.
    ASSERT_EQ(property_set("test.many.1", ""), 0);
    EXPECT_EQ(property_set("test.one.more", "x"), 0);
    EXPECT_EQ(count(), 1024u);
}

/* Runs fn in a child process as the user nobody; returns its exit status (-1: not run). */
int as_nobody(const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The child leaves by _exit() on both paths, so it runs none of the test's clean-up, which
        // would stop init and delete the root. Status 100 stands apart from the small numbers fn
        // returns.
        if (!become_nobody()) _exit(100);
        _exit(fn());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(DeviceInit, PrivateKeysAreServedOnlyToTheOwnerAndRoot)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to ask as another user";
    write_config("service rild @SVC@ @ROOT@/rild.rec\n");
    start_init();
    ASSERT_EQ(property_set("ril.private.password", "secret"), 0);
    ASSERT_EQ(property_set("test.public", "open"), 0);
    // mkdtemp() makes the root accessible to its owner alone. The directories are opened so that
    // the stranger reaches the socket and the refusal comes from the service.
    chmod(root_.c_str(), 0755);
    chmod((root_ + "/dev").c_str(), 0755);
    chmod((root_ + "/dev/socket").c_str(), 0755);
    /* Exit 0 when the stranger reads the public key, not the private one, and cannot list it. */
    int st = as_nobody([] {
        // A failed EXPECT in the child would not reach the parent's test result, so each check has
        // a return value of its own that names it in the comparison below.
        if (raw_request("GET ril.private.password\n") != "ERR permission denied\n") return 1;
        if (raw_request("GET test.public\n") != "V open\n") return 2;
        std::string list = raw_request("LIST\n");
        if (list.find("secret") != std::string::npos || list.find("test.public=open") == std::string::npos) return 3;
        // Through the library a refused read looks like an unset key: the caller gets its default.
        if (prop("ril.private.password", "hidden") != "hidden") return 4;
        return 0;
    });
    EXPECT_EQ(st, 0);
    EXPECT_EQ(prop("ril.private.password"), "secret") << "the owner still reads it";
    EXPECT_TRUE(log_has("read of ril.private.password refused for uid 65534"));
}

TEST_F(DeviceInit, AnotherUserReadsPublicKeysAndIsToldWhenPermissionIsRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tools as another user";
    write_config("service rild @SVC@ @ROOT@/rild.rec\n");
    start_init();
    ASSERT_EQ(property_set("ril.private.password", "secret"), 0);
    ASSERT_EQ(property_set("test.public", "open"), 0);
    for (const char *dir : {"", "/dev", "/dev/socket"}) chmod((root_ + dir).c_str(), 0755);
    struct stat st{};
    ASSERT_EQ(stat(hostplatform::props_socket_path().c_str(), &st), 0);
    // Write permission on the socket file is what lets a user connect, so refusing a private key
    // or a set is left to the service.
    EXPECT_EQ(st.st_mode & 0777, 0666u) << "every user may connect; the service decides per request";

    RunResult r = run({GETPROP_BIN, "test.public"}, As::kNobody);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "open\n");
    r = run({GETPROP_BIN}, As::kNobody);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("[test.public]: [open]\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;

    /* Refused by the service: a private key, and any set. */
    r = run({GETPROP_BIN, "ril.private.password", "dflt"}, As::kNobody);
    // Status 5 means permission refused, and unlike the library the tool does not fall back to the
    // default "dflt".
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "") << "a refused read is not shown as a value";
    EXPECT_NE(r.err.find("getprop: permission refused: "), std::string::npos) << r.err;
    for (auto [key, value] : {std::pair{"test.public", "changed"}, {"ctl.stop", "rild"}}) {
        r = run({SETPROP_BIN, key, value}, As::kNobody);
        EXPECT_EQ(r.status, 5) << key;
        EXPECT_NE(r.err.find("setprop: permission refused: "), std::string::npos) << r.err;
    }
    // Reading both back as the owner shows that neither the set nor the stop took effect.
    EXPECT_EQ(prop("test.public"), "open");
    EXPECT_EQ(prop("init.svc.rild"), "running");

    /* Refused by the file system: the socket's directory closed to others. */
    chmod((root_ + "/dev/socket").c_str(), 0700);
    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{GETPROP_BIN, "test.public"}, {GETPROP_BIN}, {SETPROP_BIN, "test.public", "x"}}) {
        r = run(argv, As::kNobody);
        // The number of words tells which command failed: 1 for the listing, 2 for the read, 3 for
        // the set.
        EXPECT_EQ(r.status, 5) << argv.size();
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("permission refused: cannot connect to the property service at"), std::string::npos)
            << r.err;
    }
    EXPECT_EQ(prop("test.public"), "open");
}

TEST_F(DeviceInit, RilcIsToldWhenTheRadioDaemonDoesNotAdmitItsUser)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run rilc as another user";
    chmod(root_.c_str(), 0755);
    /* A socket as the radio daemon keeps it: its own user and group only. */
    std::string path = root_ + "/rild";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Bound while the test is root, so the socket file belongs to root, which is the owner the
    // message must name.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(chmod(path.c_str(), 0660), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    for (const char *words : {"status", "network"}) {
        RunResult r = run({RILC_BIN, "--socket", path, words}, As::kNobody);
        EXPECT_EQ(r.status, 5) << words << ": " << r.err;
        EXPECT_NE(r.err.find("permission refused: cannot connect to " + path), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("belongs to root:"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("not running"), std::string::npos) << r.err;
    }
    close(fd);
    // With no socket at all the status is 3, which keeps a daemon that is not running apart from
    // one that refuses.
    RunResult r = run({RILC_BIN, "--socket", root_ + "/none", "status"}, As::kNobody);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("the radio daemon is not running"), std::string::npos) << r.err;
}

TEST_F(DeviceInit, APropertyServiceThatNeverAnswersCostsTheCallerOnlyItsDefault)
{
    /* A socket that takes connections into its backlog and never serves them. */
    std::string path = root_ + "/stuck";
    int stuck = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(stuck, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // The kernel completes a connection as soon as it is in the backlog, without an accept(). The
    // client's connect therefore succeeds, and it must limit the wait for the reply by itself.
    ASSERT_EQ(listen(stuck, 4), 0);
    // Points the library at this socket instead of the one under the root; no init runs in this
    // test.
    setenv("OMBRIX_PROPERTY_SOCKET", path.c_str(), 1);
    EXPECT_EQ(prop("test.key", "fallback"), "fallback");
    EXPECT_EQ(property_set("test.key", "v"), -1);
    unsetenv("OMBRIX_PROPERTY_SOCKET");
    close(stuck);
}

TEST_F(DeviceInit, IdleConnectionsHoldUpNoOtherClient)
{
    write_config("service rild @SVC@ @ROOT@/rild.rec\n");
    start_init();
    /* The hostile-client kit (tests/hostile): 140 silent peers, then a GET. */
    RunResult r = run({HOSTILE_KIT_BIN, "--props", hostplatform::props_socket_path(), "--case", "idle-props"});
    // Both are asked for: a status of 0 and the line that reports this case as held.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("idle-props    held"), std::string::npos) << r.out;
}

TEST_F(DeviceInit, ConcurrentClientsAllSeeTheirOwnWrites)
{
    write_config("service rild @SVC@ @ROOT@/rild.rec\n");
    start_init();
    // Counted by eight threads and checked after they have been joined, so that a failure is
    // reported once from the main thread.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 50; ++i) {
                // Each thread has a key of its own, so what it reads back must be what it has just
                // written; another value would mean that replies or writes got mixed up among the
                // 400 rounds.
                std::string key = "test.thread" + std::to_string(t), value = std::to_string(i);
                if (property_set(key.c_str(), value.c_str()) != 0 || prop(key) != value) ++wrong;
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(DeviceInit, GetpropAndSetpropTools)
{
    write_config("service rild @SVC@ @ROOT@/rild.rec\n");
    start_init();
    EXPECT_EQ(run({SETPROP_BIN, "test.tool", "hello world"}).status, 0);
    RunResult r = run({GETPROP_BIN, "test.tool"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "hello world\n");
    EXPECT_EQ(run({GETPROP_BIN, "test.missing", "dflt"}).out, "dflt\n");
    // With neither a value nor a default the tool still prints a line, an empty one.
    EXPECT_EQ(run({GETPROP_BIN, "test.missing"}).out, "\n");
    r = run({GETPROP_BIN});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("[test.tool]: [hello world]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("[init.svc.rild]: [running]\n"), std::string::npos) << r.out;

    r = run({SETPROP_BIN, "test.tool", std::string(92, 'x')});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("value longer than 91 bytes"), std::string::npos) << r.err;
    r = run({SETPROP_BIN, "test tool", "x"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("white space"), std::string::npos) << r.err;
    // A wrong number of words gives status 2.
    EXPECT_EQ(run({SETPROP_BIN, "only-a-key"}).status, 2);
    EXPECT_EQ(prop("test.tool"), "hello world");

    // Status 0 shows an orderly stop. The tools run after it must name the missing service and
    // fail.
    ASSERT_EQ(stop_init(), 0);
    r = run({SETPROP_BIN, "test.tool", "x"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("property service not running"), std::string::npos) << r.err;
    r = run({GETPROP_BIN});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("property service not running"), std::string::npos) << r.err;
}

TEST_F(DeviceInit, SigtermStopsTheServicesAndRemovesTheSocket)
{
    write_config("service rild @SVC@ @ROOT@/rild.rec\n"
                 "service stubborn @SVC@ @ROOT@/stubborn.rec ignore-term\n"
                 "    stop_timeout 100\n");
    start_init();
    ASSERT_TRUE(wait_starts("rild", 1));
    // Both services must be running before the stop, or there would be no SIGTERM to record and no
    // process to kill.
    ASSERT_TRUE(wait_starts("stubborn", 1));
    EXPECT_EQ(stop_init(), 0);
    EXPECT_TRUE(recorded("rild", "term " + std::to_string(starts("rild")[0])));
    // Looked up once: init has ended, so its log is complete.
    EXPECT_TRUE(log_has("service 'stubborn' (pid " + std::to_string(starts("stubborn")[0]) + ") killed by signal 9"));
    EXPECT_FALSE(fs::exists(root_ + "/dev/socket/property_service"));
    // Signal 0 sends nothing and just asks whether the process exists; -1 shows that init did not
    // leave the service behind.
    EXPECT_EQ(kill(starts("stubborn")[0], 0), -1);
}

TEST_F(DeviceInit, RestartedInitReplacesAStaleSocketAndKeepsOnlyPersistentKeys)
{
    write_config("service rild @SVC@ @ROOT@/rild.rec\n");
    start_init();
    ASSERT_EQ(property_set("persist.test.kept", "yes"), 0);
    ASSERT_EQ(property_set("test.forgotten", "yes"), 0);

    /* A second init on the same root is refused while the first one serves. */
    RunResult second = run({OMBRIX_INIT_BIN, "--foreground"});
    EXPECT_NE(second.status, 0);
    EXPECT_NE(second.err.find("already running"), std::string::npos) << second.err;

    /* Killed outright: the socket stays behind and the service is orphaned. */
    ASSERT_TRUE(wait_starts("rild", 1));
    // Read before init is killed. SIGKILL gives init no chance to stop its service, so the test
    // ends it by hand.
    pid_t orphan = starts("rild")[0];
    stop_init(SIGKILL);
    kill(orphan, SIGTERM);
    // Makes sure that the case is real: the next init finds the old socket file in its way.
    ASSERT_TRUE(fs::exists(root_ + "/dev/socket/property_service"));

    start_init();
    EXPECT_EQ(prop("persist.test.kept"), "yes");
    EXPECT_EQ(prop("test.forgotten", "unset"), "unset");
}

TEST_F(DeviceInit, BadConfigurationIsRefusedWithItsLine)
{
    // Each message starts with the number of the line at fault. The check searches for it inside
    // the output, so the text in front of it is left open.
    struct Case {
        std::string text, message;
    } cases[] = {
        {"service rild\n", ":1: usage: service <name> <program> [args...]"},
        {"service a /bin/true\nservice a /bin/true\n", ":2: service 'a' defined twice"},
        {"service a/b /bin/true\n", ":1: bad service name 'a/b'"},
        {"    oneshot\n", ":1: option 'oneshot' outside a service"},
        {"service a /bin/true\n    restart_delay soon\n", ":2: usage: restart_delay <milliseconds>"},
        {"service a /bin/true\n    respawn\n", ":2: unknown option 'respawn'"},
        {"on boot /bin/true\n", ":1: unknown event 'boot'"},
        {"service a \"/bin/true\n", ":1: unterminated quote"},
        {"service a ${OMBRIX_SURELY_UNSET_VARIABLE}\n", ":1: environment variable 'OMBRIX_SURELY_UNSET_VARIABLE' is not set"},
        {"setprop gsm.ril.delay\n", ":1: usage: setprop <key> <value>"},
        {"setprop ctl.start rild\n", ":1: setprop cannot set control key 'ctl.start'"},
        {"setprop k " + std::string(92, 'v') + "\n", ":1: value of 'k' longer than 91 bytes"},
    };
    // Each round overwrites the configuration and runs init in the foreground to its end. It must
    // exit with status 2, name the line, and leave no socket behind.
    for (const auto &c : cases) {
        write_config(c.text);
        RunResult r = run({OMBRIX_INIT_BIN, "--foreground"});
        EXPECT_EQ(r.status, 2) << c.text;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.text << r.err;
        EXPECT_FALSE(fs::exists(root_ + "/dev/socket/property_service"));
    }
}

} // namespace

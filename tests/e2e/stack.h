// The whole stack as on a device, in real processes on real ptys: the modem simulator, device
// init with its property service, rild loading the library, and the client tools. One
// temporary device root per test; everything started here is ended at teardown, failing or not.
#ifndef OMBRIX_TEST_E2E_STACK_H
#define OMBRIX_TEST_E2E_STACK_H

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

// Waits are generous: the suite also runs under ASan and TSan on a shared machine. They end as
// soon as their condition holds.
constexpr Duration kWait = 60s;

struct RunResult {
    int exit_code = -1;  // -1: killed by a signal, or ended by the time-out
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs a program (no shell) to its end, in its own process group, with the test's environment;
// the whole group is killed when it outlives `limit`.
RunResult run_program(const std::string &path, const std::vector<std::string> &args, Duration limit = kWait);

// A logcat-style line: "MM-DD HH:MM:SS.mmm  pid  tid P tag: message".
struct LogLine {
    double seconds = 0;  // time of day
    int pid = 0;
    char priority = '?';
    std::string tag;
    std::string message;
    std::string raw;
};

// The log file that every process of one device root appends to, read incrementally.
class SharedLog {
public:
    explicit SharedLog(std::filesystem::path file) : file_(std::move(file)) {}
    const std::vector<LogLine> &lines();  // everything complete so far
    // Index of the first line at or after `from` whose "tag: message" matches (std::regex_search),
    // waiting for it up to `limit`.
    std::optional<size_t> wait_for(const std::string &regex, Duration limit = kWait, size_t from = 0);
    size_t count(const std::string &regex, size_t from = 0);
    std::string tail(size_t n);

private:
    std::filesystem::path file_;
    std::string partial_;
    std::streamoff offset_ = 0;
    std::vector<LogLine> lines_;
};

// A process of the stack, started in its own process group; killed with its group at the end.
class Child {
public:
    Child() = default;
    ~Child() { kill_group(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // stdout to `out` (a pipe returned in *stdout_fd when out is empty), stderr to `err`.
    bool spawn(const std::string &path, const std::vector<std::string> &args, const std::string &out,
               const std::string &err, int *stdout_fd = nullptr);
    pid_t pid() const { return pid_; }
    // SIGTERM to the group, then SIGKILL after `grace`; returns the wait status (or -1).
    int stop(Duration grace);
    void kill_group();

private:
    pid_t pid_ = -1;
};

// One ombrix-modem-sim process under a device root of its own.
class ModemSim {
public:
    ModemSim() = default;
    ~ModemSim() { stop(); }
    // Lays the root out (it must exist) and waits for the simulator's "ready" line.
    ::testing::AssertionResult start(const std::filesystem::path &root, const std::vector<std::string> &args);
    RunResult ctl(const std::vector<std::string> &args) const;  // modemctl --root <root> args...
    std::filesystem::path root() const { return root_; }
    std::string ready_line() const { return ready_line_; }
    // The command lines the simulator received ("modemctl log").
    std::vector<std::string> received() const;
    void stop();
    int exit_status() const { return exit_status_; }
    pid_t pid() const { return proc_.pid(); }

private:
    std::filesystem::path root_;
    Child proc_;
    std::string ready_line_;
    int exit_status_ = 0;
    bool running_ = false;
};

struct StackOptions {
    std::string product = "b205";
    std::string sim = "ready";
    std::vector<std::string> modem_args;  // further arguments of the simulator
    std::string clock_scale = "0.2";  // 10 s AT time-outs become 2 s
    std::string sleep_scale;          // when set, scales the library's sleeps alone
    std::string ril_delay = "0";      // "gsm.ril.delay", set before rild starts
    // Further properties set before rild starts.
    std::vector<std::pair<std::string, std::string>> properties;
    // The phone service runs beside rild (started with it, restarted by init when it ends),
    // with these further arguments; tests that need no phone service leave it out.
    bool phone = false;
    std::vector<std::string> phone_args;
};

class Stack {
public:
    explicit Stack(StackOptions options = {});
    ~Stack();
    Stack(const Stack &) = delete;
    Stack &operator=(const Stack &) = delete;

    // Temp root, simulator, init (rild disabled), then rild; start() runs all three.
    ::testing::AssertionResult start();
    ::testing::AssertionResult start_modem_and_init();
    // Sets the properties of the options, then ctl.start rild, and waits until rild is ready;
    // with the phone service, starts it too and waits until it serves its socket.
    ::testing::AssertionResult start_rild();
    // The phone service's socket answers (it is started by init).
    ::testing::AssertionResult wait_phone_serving(Duration limit = kWait);
    // One request to the phone service's socket and its answer line (null when none came).
    nlohmann::json phone_request(const nlohmann::json &request);

    const std::filesystem::path &root() const { return root_; }
    ModemSim &modem() { return modem_; }
    SharedLog &log() { return log_; }

    RunResult rilc(const std::vector<std::string> &args, Duration limit = kWait);
    // rilc --json: the daemon's answer line (null when there was none).
    nlohmann::json rilc_json(const std::vector<std::string> &args, Duration limit = kWait);
    RunResult modemctl(const std::vector<std::string> &args) { return modem_.ctl(args); }
    std::string getprop(const std::string &key);
    bool setprop(const std::string &key, const std::string &value);

    // rild's STATUS record, or null when rild does not answer.
    nlohmann::json status();
    ::testing::AssertionResult wait_radio_state(const std::string &name, Duration limit = kWait);
    ::testing::AssertionResult wait_rild_ready(bool ready, Duration limit = kWait);
    std::optional<size_t> wait_for_log(const std::string &regex, Duration limit = kWait, size_t from = 0)
    {
        return log_.wait_for(regex, limit, from);
    }
    ::testing::AssertionResult wait_prop(const std::string &key, const std::string &value, Duration limit = kWait);

    // What the modem_reset hook saw each time it ran: "ril.reset.modem=<v> ril.modem.reset.rild.times=<v>".
    std::vector<std::string> modem_reset_runs();

private:
    void teardown();
    void sweep_leftovers();
    void report_sanitizers();

    StackOptions options_;
    std::filesystem::path root_;
    SharedLog log_{""};
    ModemSim modem_;
    Child init_;
};

// Starts the stack and waits until the SIM is ready and the SIM-ready steps have run.
::testing::AssertionResult start_to_sim_ready(Stack &s);
// Waits until the SIM-ready steps (which run on rild's event thread after the ready state is
// reported) have ended.
::testing::AssertionResult wait_sim_ready_steps(Stack &s);
// rild counted no completion that was not exactly once, and nothing is outstanding.
void expect_no_violations(Stack &s);

// Waits until pred() holds, checking every 20 ms; false when `limit` passed first.
bool eventually(const std::function<bool()> &pred, Duration limit = kWait);

// Starts `rilc --json listen`, its reports going to `out`, and waits until rild counts it
// beside the status query's own connection.
::testing::AssertionResult start_listener(Stack &s, Child &listener, const std::filesystem::path &out);
// The radio states in the reports a listener wrote to `out`, in order.
std::vector<std::string> radio_states(const std::filesystem::path &out);

}  // namespace e2e

#endif

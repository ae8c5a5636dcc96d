/* rilc's long-running views against the whole stack: `rilc listen --follow` and `rilc monitor`
 * keep going across an unplug and replug (rild ends and a new one comes up), and the monitor, run
 * in a real terminal (a tmux pane), shows a call and a message and gives the terminal back as it
 * found it. */
#include "stack.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using namespace e2e;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// "How are you?" from +31641600986, as the network delivers it (centre field first).
const std::string kDeliver = "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07";

std::string read_file(const fs::path &p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Polls `pred` every 100 ms (each poll may start a process) until it holds or `limit` passed.
bool slowly(const std::function<bool()> &pred, Duration limit = kWait)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(100ms);
    }
}

bool running(pid_t pid)
{
    int status = 0;
    return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
}

// The modem unplugged until rild has ended and its successor waits for a modem, then plugged in
// again until the new rild is at SIM ready.
::testing::AssertionResult unplug_and_replug(Stack &s)
{
    const size_t before = s.log().lines().size();
    if (s.modemctl({"unplug"}).exit_code != 0) return ::testing::AssertionFailure() << "modemctl unplug failed";
    if (!s.wait_for_log("init: service 'rild' \\(pid \\d+\\) exited", kWait, before))
        return ::testing::AssertionFailure() << "rild did not end after the unplug";
    if (!s.wait_for_log("init: starting service 'rild'", kWait, before))
        return ::testing::AssertionFailure() << "init did not start rild again";
    if (s.modemctl({"replug"}).exit_code != 0) return ::testing::AssertionFailure() << "modemctl replug failed";
    if (auto r = s.wait_rild_ready(true); !r) return r;
    return s.wait_radio_state("RADIO_STATE_SIM_READY");
}

// rild counted every completion exactly once, once the requests of clients that have gone (the
// followers' reads after each report) are done.
void expect_settled(Stack &s)
{
    EXPECT_TRUE(eventually([&] {
        const json st = s.status();
        return st.is_object() && st.value("outstanding", -1) == 0;
    }));
    expect_no_violations(s);
}

TEST(RilcFollow, ListenFollowKeepsPrintingAcrossAnUnplugAndReplug)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));
    const fs::path human = s.root() / "follow.txt", machine = s.root() / "follow.json";
    Child readable, scripted;
    ASSERT_TRUE(readable.spawn(RILC_BIN, {"listen", "--follow"}, human.string(), (s.root() / "follow.err").string()));
    ASSERT_TRUE(scripted.spawn(RILC_BIN, {"--json", "listen", "--follow"}, machine.string(),
                               (s.root() / "follow-json.err").string()));
    ASSERT_TRUE(eventually([&] {
        const json st = s.status();
        return st.is_object() && st.value("clients", 0) >= 3;
    })) << "rild never counted both listeners";

    // A network report is time-stamped and followed by the registration it brought, read without
    // the signal: the library follows each signal answer with a network report of its own, so a
    // follower asking for it would never stop.
    const size_t followed_from = s.log().lines().size();
    ASSERT_EQ(s.modemctl({"creg", "5", "1A2B", "0001C3D4"}).exit_code, 0);
    const std::regex stamped("(^|\n)\\d\\d:\\d\\d:\\d\\d\\.\\d{3} RESPONSE_NETWORK_STATE_CHANGED\n(  .*\n)*  registration: "
                             "registered, roaming, operator: ");
    EXPECT_TRUE(eventually([&] { return std::regex_search(read_file(human), stamped); })) << read_file(human);

    ASSERT_TRUE(unplug_and_replug(s));
    EXPECT_TRUE(eventually([&] {
        return read_file(s.root() / "follow.err").find("connected to the radio daemon again") != std::string::npos;
    })) << read_file(s.root() / "follow.err");

    // Reports of the new rild reach both, the JSON ones with their time and network view.
    const size_t lines_before = read_file(human).size();
    ASSERT_EQ(s.modemctl({"creg", "1", "1A2B", "0001C3D4"}).exit_code, 0);
    EXPECT_TRUE(eventually([&] {
        return read_file(human).find("registration: registered, home", lines_before) != std::string::npos;
    })) << read_file(human);
    json after_replug;
    EXPECT_TRUE(eventually([&] {
        std::istringstream in(read_file(machine));
        for (std::string line; std::getline(in, line);) {
            json j = json::parse(line, nullptr, false);
            if (j.is_object() && j.value("unsol", "") == "RESPONSE_NETWORK_STATE_CHANGED" && j.contains("network") &&
                j["network"].value("registration_name", "") == "registered, home")
                after_replug = j;
        }
        return after_replug.is_object();
    })) << read_file(machine);
    if (after_replug.is_object()) {
        EXPECT_TRUE(std::regex_match(after_replug.value("time", ""), std::regex("\\d\\d:\\d\\d:\\d\\d\\.\\d{3}")))
            << after_replug.dump();
        EXPECT_EQ(after_replug["network"].value("registration", -1), 1) << after_replug.dump();
    }
    EXPECT_TRUE(running(readable.pid()));
    EXPECT_TRUE(running(scripted.pid()));
    readable.kill_group();
    scripted.kill_group();
    expect_settled(s);
    EXPECT_EQ(s.log().count("onRequest\\(\\d+\\): SIGNAL_STRENGTH", followed_from), 0u) << s.log().tail(40);
}

// A tmux server of the test's own, with one pane running a plain shell.
class Tmux {
  public:
    explicit Tmux(const fs::path &root) : socket_((root / "tmux.sock").string()) {}
    ~Tmux() { run_program(kTmux, {"-S", socket_, "kill-server"}); }
    Tmux(const Tmux &) = delete;
    Tmux &operator=(const Tmux &) = delete;

    static bool available() { return run_program(kTmux, {"-V"}).exit_code == 0; }
    bool start(int columns = 110)
    {
        return run_program(kTmux, {"-S", socket_, "-f", "/dev/null", "new-session", "-d", "-x", std::to_string(columns), "-y", "40",
                                   "bash --norc --noprofile"})
                   .exit_code == 0;
    }
    bool resize(int columns)
    {
        return run_program(kTmux, {"-S", socket_, "resize-window", "-x", std::to_string(columns), "-y", "40"}).exit_code == 0;
    }
    bool type(const std::string &text) { return run_program(kTmux, {"-S", socket_, "send-keys", "-l", text}).exit_code == 0; }
    bool key(const std::string &name) { return run_program(kTmux, {"-S", socket_, "send-keys", name}).exit_code == 0; }
    bool line(const std::string &text) { return type(text) && key("Enter"); }
    std::string pane() { return run_program(kTmux, {"-S", socket_, "capture-pane", "-p"}).out; }
    // A pane variable ("alternate_on", "cursor_flag").
    std::string flag(const std::string &name)
    {
        std::string out = run_program(kTmux, {"-S", socket_, "display-message", "-p", "#{" + name + "}"}).out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    bool pane_shows(const std::string &text)
    {
        return slowly([&] { return pane().find(text) != std::string::npos; });
    }

  private:
    static constexpr const char *kTmux = "/usr/bin/tmux";
    std::string socket_;
};

TEST(RilcMonitor, ShowsACallAndAMessageSurvivesAReplugAndRestoresTheTerminal)
{
    if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));

    // Without a terminal: plain views, no escapes, and SIGTERM ends it with rilc's normal exit.
    {
        const fs::path plain = s.root() / "monitor.txt";
        Child monitor;
        ASSERT_TRUE(monitor.spawn(RILC_BIN, {"monitor"}, plain.string(), (s.root() / "monitor.err").string()));
        EXPECT_TRUE(eventually([&] { return read_file(plain).find("\n\n") != std::string::npos; })) << read_file(plain);
        const int status = monitor.stop(kWait);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const std::string text = read_file(plain);
        EXPECT_NE(text.find("radio      RADIO_STATE_SIM_READY"), std::string::npos) << text;
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    }

    Tmux tmux(s.root());
    ASSERT_TRUE(tmux.start());
    ASSERT_TRUE(tmux.line("echo before-monitor; '" RILC_BIN "' monitor"));
    ASSERT_TRUE(tmux.pane_shows("rild: connected")) << tmux.pane();
    ASSERT_TRUE(tmux.pane_shows("RADIO_STATE_SIM_READY")) << tmux.pane();
    EXPECT_EQ(tmux.flag("alternate_on"), "1");

    ASSERT_EQ(s.modemctl({"call", "incoming", "+4930111222"}).exit_code, 0);
    EXPECT_TRUE(tmux.pane_shows("call 1 incoming incoming +4930111222")) << tmux.pane();
    ASSERT_EQ(s.modemctl({"sms", "deliver", kDeliver}).exit_code, 0);
    EXPECT_TRUE(tmux.pane_shows("from +31641600986: How are you?")) << tmux.pane();

    ASSERT_TRUE(unplug_and_replug(s));
    // Gone once with the unplug, and maybe once more: the rild that waited for the modem ends
    // when it comes back.
    EXPECT_TRUE(slowly([&] {
        const std::string p = tmux.pane();
        return std::regex_search(p, std::regex("rild: connected  \\(went away [12]x\\)")) &&
               p.find("RADIO_STATE_SIM_READY") != std::string::npos;
    })) << tmux.pane();
    EXPECT_EQ(tmux.flag("alternate_on"), "1") << "the monitor ended with the replug";

    // Ctrl-C: the shell's screen, cursor and line discipline come back as they were.
    ASSERT_TRUE(tmux.key("C-c"));
    EXPECT_TRUE(slowly([&] { return tmux.flag("alternate_on") == "0"; })) << tmux.pane();
    ASSERT_TRUE(tmux.line("echo monitor-exit=$?; stty -a > '" + (s.root() / "stty.txt").string() + "'"));
    EXPECT_TRUE(tmux.pane_shows("monitor-exit=0")) << tmux.pane();
    EXPECT_NE(tmux.pane().find("before-monitor"), std::string::npos) << tmux.pane();
    EXPECT_EQ(tmux.flag("cursor_flag"), "1");
    std::string stty;
    EXPECT_TRUE(slowly([&] { return (stty = read_file(s.root() / "stty.txt")).find("icanon") != std::string::npos; }));
    EXPECT_TRUE(std::regex_search(stty, std::regex("(^|\\s)echo(\\s|$)"))) << stty;
    EXPECT_TRUE(std::regex_search(stty, std::regex("(^|\\s)icanon(\\s|$)"))) << stty;

    // The key q ends it as well.
    ASSERT_TRUE(tmux.line("'" RILC_BIN "' monitor; echo monitor-ended=$?"));
    ASSERT_TRUE(slowly([&] { return tmux.flag("alternate_on") == "1"; })) << tmux.pane();
    ASSERT_TRUE(tmux.pane_shows("rild: connected")) << tmux.pane();
    ASSERT_TRUE(tmux.type("q"));
    EXPECT_TRUE(tmux.pane_shows("monitor-ended=0")) << tmux.pane();
    EXPECT_EQ(tmux.flag("alternate_on"), "0");
    expect_settled(s);
}

// With no daemon yet: the monitor waits for one, its view cut to the terminal's width and drawn
// again in full when the terminal grows (nothing else would draw it: no report comes).
TEST(RilcMonitor, WaitsForTheDaemonAndFitsItsViewToTheTerminal)
{
    if (!Tmux::available()) GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
    char dir[] = "/tmp/rilc-monitor-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const fs::path root = dir;
    {
        Tmux tmux(root);
        ASSERT_TRUE(tmux.start(40));
        ASSERT_TRUE(tmux.line("'" RILC_BIN "' --socket '" + (root / "no-daemon").string() + "' monitor"));
        ASSERT_TRUE(tmux.pane_shows("rild: not running")) << tmux.pane();
        EXPECT_EQ(tmux.pane().find("q or ^C ends"), std::string::npos) << "a line wider than the terminal:\n"
                                                                         << tmux.pane();
        ASSERT_TRUE(tmux.resize(110));
        EXPECT_TRUE(tmux.pane_shows("q or ^C ends")) << tmux.pane();
        ASSERT_TRUE(tmux.type("q"));
        EXPECT_TRUE(slowly([&] { return tmux.flag("alternate_on") == "0"; })) << tmux.pane();
    }
    fs::remove_all(root);
}

}  // namespace

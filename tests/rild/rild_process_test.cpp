// rild as a real process with a stand-in library (fake_ril.cpp), driven over its socket and
// through rilc.
#include <nlohmann/json.hpp>
#include <telephony/ril.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A blocking client that speaks one JSON document per line. next() cuts lines out of buf_;
// request() and wait_unsol() are built on it and share unsols, where request() puts the reports it
// meets on the way to its answer. The object owns its descriptor, so the tests keep clients in
// place or behind a unique_ptr and do not copy them.
class Client {
  public:
    // A failed connection is not a test failure here: fd_ becomes -1 and ok() tells. start()
    // depends on this, as it keeps trying until the socket exists.
    explicit Client(const std::string &path)
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The address was zeroed and one byte is left out of the copy, so the path stays
        // terminated; a path too long for sun_path would be cut.
        std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // If socket() failed, connect() fails on the descriptor -1 as well, so this one branch
        // covers both.
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Client() { close(); }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // May be called more than once. Setting fd_ to -1 keeps the destructor from closing a number
    // that another client may have been given since.
    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // A stream socket may take only part of the text, hence the loop. MSG_NOSIGNAL turns a send to
    // a closed connection into an error instead of a SIGPIPE that would kill the test program. The
    // ASSERT leaves only this function; the caller runs on.
    void send_raw(const std::string &s)
    {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << std::strerror(errno);
            off += static_cast<size_t>(n);
        }
    }
    // dump() without indentation puts no line break into its output, and one inside a text is
    // written as an escape, so the added newline ends exactly one message.
    void send(const json &j) { send_raw(j.dump() + "\n"); }
    // The next line, or nullopt after the time-out or when the daemon closed the connection.
    std::optional<json> next(std::chrono::milliseconds timeout = 20s)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Lines already received are handed out before the time is looked at, so a buffered
            // line is returned even when the time-out has run out.
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                // Throws when the daemon sends a line that is not JSON, which ends the test as
                // failed.
                return json::parse(line);
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            // Zero is a time-out and a negative result may be an interrupted call; both go back to
            // the deadline check, which decides whether to go on.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            // One read may bring several lines or part of one. The bytes are appended to buf_ and
            // the loop looks for a line end again; what follows the first line waits there for the
            // next call.
            char b[65536];
            ssize_t n = ::recv(fd_, b, sizeof b, 0);
            if (n <= 0) return std::nullopt;
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    // True when the daemon closes the connection (whatever it still sends is skipped) within
    // the time-out.
    bool closed_by_daemon(std::chrono::milliseconds timeout = 20s)
    {
        // Reads from the socket directly and leaves buf_ alone, so lines received earlier remain
        // available to next() while those read here are lost.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char b[65536];
            ssize_t n = ::recv(fd_, b, sizeof b, 0);
            // An error such as a reset counts as closed, which can happen when the daemon closes
            // with input still unread. Received bytes or an interrupted read go round again.
            if (n == 0 || (n < 0 && errno != EINTR)) return true;
        }
    }
    // Sends a request and returns the answer with its id; reports seen meanwhile are kept.
    json request(const json &req, std::chrono::milliseconds timeout = 20s)
    {
        // The time-out applies to each line, not to the whole exchange: a steady flow of reports
        // can make this call last longer than the time given.
        send(req);
        for (;;) {
            auto j = next(timeout);
            // No answer is returned as an error text of its own, so a caller's comparison with the
            // expected error fails with a readable message instead of using an empty optional.
            if (!j) return json{{"error", "NO_ANSWER"}};
            if (j->contains("unsol")) {
                unsols.push_back(*j);
                continue;
            }
            // Answers with another id are skipped and lost, for instance one to an earlier send().
            // A request without an id is matched by an answer whose id is null.
            if ((*j)["id"] == req.value("id", json(nullptr))) return *j;
        }
    }
    // Waits for a report of that name (also among those already seen).
    std::optional<json> wait_unsol(const std::string &name, std::chrono::milliseconds timeout = 20s)
    {
        // Takes the oldest match and removes it, so two calls for one name return two reports in
        // their order of arrival.
        for (size_t i = 0; i < unsols.size(); ++i)
            if (unsols[i]["unsol"] == name) {
                json j = unsols[i];
                unsols.erase(unsols.begin() + static_cast<long>(i));
                return j;
            }
        // With a time-out of 0 the loop below does not run, so only reports already set aside
        // count. A test uses that to prove that a report came before an answer.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto j = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!j) return std::nullopt;
            // Lines read here that do not match are dropped, unlike in request(). Waiting for
            // several names therefore has to follow the order in which the reports are made.
            if ((*j)["unsol"] == name) return j;
        }
        return std::nullopt;
    }
    // Reports that request() met before its answer, oldest first. Tests read and clear it
    // directly.
    std::vector<json> unsols;

  private:
    int fd_ = -1;
    // Bytes received but not yet returned as a line.
    std::string buf_;
};

// What a tool run by run_tool() left behind. The status is its exit status, or 128 plus the signal
// number when a signal ended it.
struct RunResult {
    int status = -1;
    std::string out, err;
};

// Gives each test a directory of its own that serves as device root for the daemon and the tools,
// so the socket, the log and the tools' output all lie in it. Tests call start(), then talk
// through Client, rilc() or hostile(), and judge by answers, by the STATUS counters and by the
// log. TearDown stops the daemon and collects what it left.
class RildTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/rild-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Has to be the place where the daemon puts its socket below the device root; start()
        // clears OMBRIX_RILD_SOCKET so that a value from the caller's environment does not move
        // it.
        socket_ = dir_ + "/dev/socket/rild";
    }

    void TearDown() override
    {
        // Comes first, since the sanitizer reports and the last log lines are complete only once
        // the process has ended.
        stop();
        for (const auto &e : std::filesystem::directory_iterator(dir_)) {
            // rfind with position 0 tests for a prefix. The sanitizer runtime adds the process id
            // to log_path, so the file is called something like sanitizer.1234.
            if (e.path().filename().string().rfind("sanitizer", 0) != 0) continue;
            std::ifstream f(e.path());
            std::stringstream s;
            s << f.rdbuf();
            ADD_FAILURE() << "sanitizer report of rild:\n" << s.str();
        }
        // Placed after the sanitizer check, so a failure added there prints the log too, and
        // before the directory is removed.
        if (HasFailure()) {
            std::ifstream log(dir_ + "/rild.log");
            std::stringstream s;
            s << log.rdbuf();
            std::cerr << "---- rild log ----\n" << s.str();
        }
        std::filesystem::remove_all(dir_);
    }

    // Starts rild with the stand-in library; waits until it accepts clients.
    void start(std::vector<std::string> lib_args = {}, bool wait_ready = true)
    {
        // The child sets up its environment and becomes the daemon; the parent goes on below and
        // polls until it can connect.
        pid_ = ::fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            ::setenv("OMBRIX_DEVICE_ROOT", dir_.c_str(), 1);
            ::unsetenv("OMBRIX_RILD_SOCKET");
            ::setenv("OMBRIX_LOG_FILE", (dir_ + "/rild.log").c_str(), 1);
            ::setenv("OMBRIX_LOG_LEVEL", "V", 1);
            // Sanitizer reports of the daemon go to files that TearDown turns into failures.
            for (const char *var : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
                // Options already set are kept and the path is appended: halt_on_error=1 becomes
                // halt_on_error=1:log_path= followed by the path in the test's directory.
                const char *old = std::getenv(var);
                std::string v = (old ? std::string(old) + ":" : "") + "log_path=" + dir_ + "/sanitizer";
                ::setenv(var, v.c_str(), 1);
            }
            // What follows the "--" is meant for the library, not for the daemon itself.
            std::vector<std::string> args = {RILD_PATH, "-l", FAKE_RIL_PATH, "--"};
            args.insert(args.end(), lib_args.begin(), lib_args.end());
            std::vector<char *> argv;
            // These pointers lead into the strings of args, so args must not change from here to
            // execv. The null pointer behind them ends the list.
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(RILD_PATH, argv.data());
            ::_exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            // Checked in each round, so a daemon that dies early fails the test at once instead of
            // after 30 seconds.
            ASSERT_TRUE(alive()) << "rild ended at start";
            // A new connection per round, closed at its end. These probes appear in the log as
            // clients that connected and left, which wait_no_clients() counts like any other.
            Client c(socket_);
            if (c.ok()) {
                // Without wait_ready a connection is enough. A test that keeps the library's start
                // blocked needs this, as ready would not become true.
                if (!wait_ready) return;
                json s = c.request({{"id", 0}, {"request", "STATUS"}});
                if (s["response"]["ready"] == true) return;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "rild did not come up";
            std::this_thread::sleep_for(20ms);
        }
    }

    // waitpid with WNOHANG returns 0 only while the child is still running. Once it has ended,
    // this call collects its status, so stop() finds none left and skips its exit check.
    bool alive()
    {
        if (pid_ <= 0) return false;
        int st;
        return ::waitpid(pid_, &st, WNOHANG) == 0;
    }

    void stop()
    {
        // Does nothing when no daemon was started or it was stopped already, so TearDown may call
        // it in any case.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            // It ends on SIGTERM with status 0, after the leak check of a sanitizer build.
            if (::waitpid(pid_, &st, 0) == pid_) {
                // Death by a signal fails here too, as does a non-zero exit status.
                EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "rild ended with wait status " << st;
            }
            pid_ = -1;
        }
    }

    // Returns just the counters and flags of a STATUS answer. Without an answer it is null, and
    // comparisons with an expected number then fail.
    json status(Client &c) { return c.request({{"id", "status"}, {"request", "STATUS"}})["response"]; }
    // The violation count once it has reached n, or as it stands after a generous wait: a
    // second completion may come after the answer the client already has.
    json violations_reaching(Client &c, int n)
    {
        // Polls until the count equals n. A count already past n is not accepted early: waiting
        // for 1 while it stands at 2 lasts the full 10 seconds and returns 2, so the caller's
        // check fails with the true number.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        json v = status(c)["violations"];
        while (v != n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            v = status(c)["violations"];
        }
        return v;
    }

    // What the stand-in library was last handed.
    std::string last_seen(Client &c)
    {
        json r = c.request({{"id", "last"}, {"request", "OEM_HOOK_STRINGS"}, {"data", {"last", "-"}}});
        return r["response"][0].get<std::string>();
    }

    // Runs the command-line client against this test's daemon and waits for it to end.
    RunResult rilc(std::vector<std::string> args) { return run_tool(RILC_PATH, std::move(args)); }

    std::string log_text()
    {
        // Reads the file anew each time, as the daemon keeps appending to it.
        std::ifstream log(dir_ + "/rild.log");
        std::stringstream s;
        s << log.rdbuf();
        return s.str();
    }
    // Lines of the daemon's log that hold `what`.
    std::vector<std::string> log_lines(const std::string &what)
    {
        std::vector<std::string> found;
        std::istringstream text(log_text());
        for (std::string line; std::getline(text, line);)
            if (line.find(what) != std::string::npos) found.push_back(line);
        return found;
    }
    // Waits (generously) until the log holds `what` at least n times.
    bool wait_log(const std::string &what, size_t n = 1)
    {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        // The log is searched again after each pause and the time is checked only when too few
        // lines were found, so a match that is already there returns at once.
        while (log_lines(what).size() < n)
            if (std::chrono::steady_clock::now() > deadline) return false;
            else std::this_thread::sleep_for(10ms);
        return true;
    }
    // Waits until the daemon has seen every client leave (told by its log, since asking it
    // would take a client).
    bool wait_no_clients()
    {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            // Compares two totals over the whole log instead of following single clients. An empty
            // log gives 0 and 0 and counts as nobody connected; after start() its own probes are
            // in there.
            size_t in = 0, out = 0;
            std::istringstream text(log_text());
            for (std::string line; std::getline(text, line);) {
                if (line.find("rild: client ") == std::string::npos) continue;
                // The 10 characters of " connected" must end the line, while the message about
                // leaving has more text behind it and is searched for anywhere in the line.
                if (line.size() >= 10 && line.compare(line.size() - 10, 10, " connected") == 0) ++in;
                if (line.find(" disconnected (") != std::string::npos) ++out;
            }
            if (in == out) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
    }
    void write_fifo(const std::string &fifo)
    {
        // Opening a FIFO for writing blocks until somebody has it open for reading, so this call
        // also waits for the library to arrive at it.
        std::ofstream w(fifo);
        w << "go\n";
    }

    // Runs the hostile-client kit on one case against this daemon; its report of the case.
    json hostile(const std::string &name, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--rild", socket_, "--json", "--case", name};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = run_tool(HOSTILE_KIT_PATH, args);
        // With exceptions turned off, output that is not JSON gives a value that is no array, and
        // the next line turns it into a "no report" outcome carrying what the kit printed.
        json report = json::parse(r.out, nullptr, false);
        if (!report.is_array() || report.size() != 1) return json{{"outcome", "no report"}, {"seen", r.out + r.err}};
        return report[0];
    }

    // Runs a program to its end and gathers its output. The output goes to files instead of pipes,
    // so a program that prints a lot cannot block while the parent waits for it. The two file
    // names are fixed within the test's directory, so one test must not run two tools at the same
    // time.
    RunResult run_tool(const char *path, std::vector<std::string> args)
    {
        RunResult r;
        std::string out = dir_ + "/tool.out", err = dir_ + "/tool.err";
        pid_t p = ::fork();
        if (p == 0) {
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::setenv("OMBRIX_DEVICE_ROOT", dir_.c_str(), 1);
            ::unsetenv("OMBRIX_RILD_SOCKET");
            // The program's own path goes first, as argv[0].
            args.insert(args.begin(), path);
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(path, argv.data());
            ::_exit(127);
        }
        int st = 0;
        ::waitpid(p, &st, 0);
        // A tool killed by signal 9 gives 137. The value 127 means that execv failed.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::ifstream fo(out), fe(err);
        std::stringstream so, se;
        so << fo.rdbuf();
        se << fe.rdbuf();
        r.out = so.str();
        r.err = se.str();
        return r;
    }

    std::string dir_;
    std::string socket_;
    // The running daemon, or -1 when there is none.
    pid_t pid_ = -1;
};

// ---- marshalling ----

// The stand-in library's length field for a record of this many bytes: pointer arrays and
// records are as long as the target lays them out (4-byte pointers on 32-bit ARM, 8 on LP64).
std::string len(size_t bytes)
{
    // Ends in a space because the fields follow directly: len(16) gives "len=16 ", which stands
    // before the description of the record.
    return "len=" + std::to_string(bytes) + " ";
}
constexpr size_t kPtr = sizeof(char *);

// The request is JSON rather than text because a case may give the code as a number.
struct RequestCase {
    const char *name;
    json request;
    json data;
    std::string library_saw; // the stand-in library's description of the record
};

// Each case sends one request and then asks the library what it was handed. The comparison is with
// the library's own description, so it covers the whole way from the JSON line to the C record.
TEST_F(RildTest, RequestRecordsReachTheLibraryFieldByFieldWithThePlatformsLengths)
{
    const RequestCase cases[] = {
        {"ints", "RADIO_POWER", {1}, "len=4 1"},
        {"two ints by number", 36, {1, 7}, "len=8 1 7"},
        {"strings", "ENTER_SIM_PIN", {"1234"}, len(kPtr) + "\"1234\""},
        {"strings with a null", "SEND_SMS", {nullptr, "0011000b91"}, len(2 * kPtr) + "null \"0011000b91\""},
        {"seven strings", "SETUP_DATA_CALL", {"1", "0", "cmnet", "", "", "0", "IP"},
         len(7 * kPtr) + "\"1\" \"0\" \"cmnet\" \"\" \"\" \"0\" \"IP\""},
        {"string", "SEND_USSD", "*100#", "len=5 \"*100#\" nul"},
        {"empty string", "DTMF", "", "len=0 \"\" nul"},
        {"raw", "OEM_HOOK_RAW", "0a0B0c", "len=3 0a0b0c"},
        {"dial", "DIAL", {{"address", "10086"}, {"clir", 1}}, len(sizeof(RIL_Dial)) + "address=\"10086\" clir=1 uus=null"},
        {"dial without clir", "RIL_REQUEST_DIAL", {{"address", "123"}}, len(sizeof(RIL_Dial)) + "address=\"123\" clir=0 uus=null"},
        {"sim io",
         "SIM_IO",
         {{"command", 192}, {"fileid", 28474}, {"path", "3F007F10"}, {"p1", 0}, {"p2", 0}, {"p3", 15}},
         len(sizeof(RIL_SIM_IO)) + "command=192 fileid=28474 path=\"3F007F10\" p=0,0,15 data=null pin2=null"},
        {"sms write args",
         "WRITE_SMS_TO_SIM",
         {{"status", 1}, {"pdu", "0011"}, {"smsc", nullptr}},
         len(sizeof(RIL_SMS_WriteArgs)) + "status=1 pdu=\"0011\" smsc=null"},
        {"call forward",
         "SET_CALL_FORWARD",
         {{"status", 3}, {"reason", 0}, {"serviceClass", 1}, {"toa", 145}, {"number", "+861"}, {"timeSeconds", 20}},
         len(sizeof(RIL_CallForwardInfo)) + "status=3 reason=0 class=1 toa=145 number=\"+861\" time=20"},
        {"broadcast configs",
         "GSM_SET_BROADCAST_SMS_CONFIG",
         json::array({{{"fromServiceId", 0}, {"toServiceId", 999}, {"fromCodeScheme", 0}, {"toCodeScheme", 15}, {"selected", true}},
                      {{"fromServiceId", 4352}, {"toServiceId", 4354}, {"fromCodeScheme", 1}, {"toCodeScheme", 2}, {"selected", 0}}}),
         len(2 * kPtr) + "0-999/0-15:1 4352-4354/1-2:0"},
    };
    start();
    Client c(socket_);
    ASSERT_TRUE(c.ok());
    int id = 1;
    // last_seen() must follow its request directly, as the library is asked only for the latest
    // record.
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        json r = c.request({{"id", id++}, {"request", tc.request}, {"data", tc.data}});
        // A refusal by the daemon carries a "message"; an error that the library itself returns is
        // not judged here.
        EXPECT_FALSE(r.contains("message")) << r.dump();
        EXPECT_EQ(last_seen(c), tc.library_saw);
    }
    EXPECT_EQ(status(c)["violations"], 0);
}

struct ResponseCase {
    const char *request;
    json response;
    json data = nullptr; // what the request needs to be well-formed
};

TEST_F(RildTest, ResponsesAreDecodedFieldByField)
{
    const ResponseCase cases[] = {
        {"GET_IMEI", "867530900000001"},
        {"SIGNAL_STRENGTH", {17, 99}},
        {"OPERATOR", {"Long Name", nullptr, "46000"}},
        {"SIM_IO", {{"sw1", 144}, {"sw2", 0}, {"simResponse", "0000001c6f3a"}}, {{"command", 176}, {"fileid", 12258}}},
        {"SEND_SMS", {{"messageRef", 42}, {"ackPDU", nullptr}, {"errorCode", 0}}, {nullptr, "00"}},
        {"WRITE_SMS_TO_SIM", {7}, {{"status", 0}, {"pdu", "00"}}},
        {"GET_NEIGHBORING_CELL_IDS", json::array({{{"cid", "0001b2c3"}, {"rssi", -75}}})},
        {"DATA_CALL_LIST",
         json::array({{{"cid", 1}, {"active", 1}, {"type", "IP"}, {"apn", "cmnet"}, {"address", "10.0.0.2"}},
                      {{"cid", 2}, {"active", 0}, {"type", nullptr}, {"apn", nullptr}, {"address", nullptr}}})},
        {"GSM_GET_BROADCAST_SMS_CONFIG",
         json::array({{{"fromServiceId", 0}, {"toServiceId", 999}, {"fromCodeScheme", 0}, {"toCodeScheme", 15}, {"selected", 1}},
                      {{"fromServiceId", 4352}, {"toServiceId", 4354}, {"fromCodeScheme", -1}, {"toCodeScheme", -1}, {"selected", 0}}})},
        {"QUERY_CALL_FORWARD_STATUS",
         json::array({{{"status", 1}, {"reason", 0}, {"serviceClass", 1}, {"toa", 145}, {"number", "+8613900000000"}, {"timeSeconds", 20}},
                      {{"status", 0}, {"reason", 0}, {"serviceClass", 4}, {"toa", 0}, {"number", nullptr}, {"timeSeconds", 0}}}),
         {{"status", 2}, {"reason", 0}}},
        {"GET_CURRENT_CALLS",
         json::array({{{"state", 0}, {"index", 1}, {"toa", 145}, {"isMpty", 0}, {"isMT", 1}, {"als", 0}, {"isVoice", 1},
                       {"isVoicePrivacy", 0}, {"number", "+8613800000000"}, {"numberPresentation", 0}, {"name", "Bob"},
                       {"namePresentation", 0}, {"uusInfo", nullptr}},
                      {{"state", 1}, {"index", 2}, {"toa", 129}, {"isMpty", 1}, {"isMT", 0}, {"als", 0}, {"isVoice", 1},
                       {"isVoicePrivacy", 0}, {"number", nullptr}, {"numberPresentation", 2}, {"name", nullptr},
                       {"namePresentation", 1},
                       {"uusInfo", {{"uusType", 1}, {"uusDcs", 2}, {"uusLength", 3}, {"uusData", "010203"}}}}})},
        {"GET_SIM_STATUS",
         {{"card_state", 1},
          {"universal_pin_state", 0},
          {"gsm_umts_subscription_app_index", 0},
          {"cdma_subscription_app_index", -1},
          {"num_applications", 2},
          {"applications",
           json::array({{{"app_type", 1}, {"app_state", 5}, {"perso_substate", 2}, {"aid_ptr", nullptr},
                         {"app_label_ptr", nullptr}, {"pin1_replaced", 0}, {"pin1", 3}, {"pin2", 0}},
                        {{"app_type", 2}, {"app_state", 2}, {"perso_substate", 0}, {"aid_ptr", "a0000000871002"},
                         {"app_label_ptr", "USIM"}, {"pin1_replaced", 1}, {"pin1", 1}, {"pin2", 4}}})}}},
    };
    start();
    Client c(socket_);
    int id = 100;
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.request);
        json r = c.request({{"id", id++}, {"request", tc.request}, {"data", tc.data}});
        EXPECT_EQ(r["error"], "RIL_E_SUCCESS") << r.dump();
        EXPECT_EQ(r["response"], tc.response) << r.dump();
        EXPECT_FALSE(r.contains("malformed")) << r.dump();
    }
    // Raw bytes come back as they went (the library echoes them), and no payload is null.
    json raw = c.request({{"id", "raw"}, {"request", "OEM_HOOK_RAW"}, {"data", "0001feff00"}});
    // The bytes start and end with zeros, so they survive only if the length decides where the
    // data ends and not a terminator.
    EXPECT_EQ(raw["response"], "0001feff00");
    json none = c.request({{"id", "none"}, {"request", "DIAL"}, {"data", {{"address", "1"}}}});
    // Compares the entire answer, which also shows that no additional field such as "malformed" is
    // present.
    EXPECT_EQ(none, json({{"id", "none"}, {"request", "DIAL"}, {"error", "RIL_E_SUCCESS"}, {"error_code", 0}, {"response", nullptr}}));
    json refused = c.request({{"id", "imsi"}, {"request", "GET_IMSI"}});
    EXPECT_EQ(refused["error"], "RIL_E_RADIO_NOT_AVAILABLE");
    EXPECT_EQ(refused["error_code"], 1);
    EXPECT_EQ(status(c)["violations"], 0);
    EXPECT_EQ(status(c)["malformed_responses"], 0);
}

TEST_F(RildTest, AMalformedRecordFromTheLibraryIsFlaggedAndCounted)
{
    start();
    Client c(socket_);
    json r = c.request({{"id", 1}, {"request", "DTMF_STOP"}});
    EXPECT_EQ(r["error"], "RIL_E_SUCCESS");
    ASSERT_TRUE(r.contains("malformed")) << r.dump();
    EXPECT_EQ(status(c)["malformed_responses"], 1);
}

// ---- exactly once ----

TEST_F(RildTest, EveryCompletionThatIsNotExactlyOnceOnTheEventThreadIsCounted)
{
    // The counter runs on through the test, so each step expects the total so far: 1 after the
    // double completion, 2 after the one from the wrong thread, 3 after the unknown token.
    start();
    Client c(socket_);
    EXPECT_EQ(c.request({{"id", 1}, {"request", "GET_IMEI"}})["error"], "RIL_E_SUCCESS");
    EXPECT_EQ(status(c)["violations"], 0);

    // Completed twice: the first answer is delivered, the second counted.
    EXPECT_EQ(c.request({{"id", 2}, {"request", "HANGUP"}, {"data", {1}}})["error"], "RIL_E_SUCCESS");
    EXPECT_EQ(violations_reaching(c, 1), 1);

    // Off the event thread: counted, and the answer still reaches the client.
    EXPECT_EQ(c.request({{"id", 3}, {"request", "CONFERENCE"}})["error"], "RIL_E_SUCCESS");
    EXPECT_EQ(violations_reaching(c, 2), 2);

    // A token that was never issued.
    EXPECT_EQ(c.request({{"id", 4}, {"request", "UDUB"}})["error"], "RIL_E_SUCCESS");
    EXPECT_EQ(violations_reaching(c, 3), 3);

    // Never completed: outstanding, and the client gets nothing.
    c.send({{"id", 5}, {"request", "ANSWER"}});
    // Sent on the same connection behind the unanswered request, which shows that an open request
    // does not hold up STATUS.
    json s = status(c);
    EXPECT_EQ(s["outstanding"], 1);
    EXPECT_EQ(s["violations"], 3);

    // A completion from a timed callback is on the event thread and fine.
    EXPECT_EQ(c.request({{"id", 6}, {"request", "SCREEN_STATE"}, {"data", {0}}})["error"], "RIL_E_SUCCESS");
    EXPECT_EQ(status(c)["violations"], 3);

    std::ifstream log(dir_ + "/rild.log");
    std::string line;
    int errors = 0;
    while (std::getline(log, line))
        if (line.find(" E rild") != std::string::npos || line.find(" E/rild") != std::string::npos) ++errors;
    // At least one error line for each of the three violations; other errors may be logged too.
    // Both spellings of the level and tag are accepted above.
    EXPECT_GE(errors, 3);
}

// ---- bad requests ----

TEST_F(RildTest, BadRequestsAreAnsweredToTheirClientAloneAndNeverReachTheLibrary)
{
    start();
    // Two connections at once: one sends nothing but bad lines in the loop, and the other shows
    // that it notices nothing of them.
    Client bad(socket_), good(socket_);
    ASSERT_TRUE(bad.ok() && good.ok());
    struct Bad {
        const char *what;
        std::string line;
    };
    // The cases go from broken text through unknown codes and fields to data of the wrong shape.
    // 4294967296 is 2 to the 32nd, which would turn into 0 if it were cut to 32 bits, so it has to
    // be refused and not converted.
    const Bad cases[] = {
        {"malformed JSON", "{\"id\": 1, \"request\": "},
        {"not an object", "[1,2,3]"},
        {"no request", R"({"id": 2})"},
        {"unknown name", R"({"id": 3, "request": "MAKE_COFFEE"})"},
        {"unknown number", R"({"id": 4, "request": 104})"},
        {"code zero", R"({"id": 5, "request": 0})"},
        {"unknown field", R"({"id": 6, "request": "GET_IMEI", "date": 1})"},
        {"ints as strings", R"({"id": 7, "request": "RADIO_POWER", "data": ["1"]})"},
        {"too many ints", R"({"id": 8, "request": "RADIO_POWER", "data": [1, 2]})"},
        {"int out of range", R"({"id": 9, "request": "RADIO_POWER", "data": [4294967296]})"},
        {"a float", R"({"id": 10, "request": "RADIO_POWER", "data": [1.5]})"},
        {"no data", R"({"id": 11, "request": "RADIO_POWER"})"},
        {"data for none", R"({"id": 12, "request": "GET_IMEI", "data": [1]})"},
        {"required null", R"({"id": 13, "request": "ENTER_SIM_PIN", "data": [null]})"},
        {"text with NUL", R"({"id": 14, "request": "SEND_USSD", "data": "*1\u0000#"})"},
        {"odd hex", R"({"id": 15, "request": "OEM_HOOK_RAW", "data": "abc"})"},
        {"not hex", R"({"id": 16, "request": "OEM_HOOK_RAW", "data": "zz"})"},
        {"dial without address", R"({"id": 17, "request": "DIAL", "data": {"clir": 0}})"},
        {"dial with uus", R"({"id": 18, "request": "DIAL", "data": {"address": "1", "uusInfo": {}}})"},
        {"sim io wrong field", R"({"id": 19, "request": "SIM_IO", "data": {"command": 1, "fileid": 2, "p4": 0}})"},
        {"config selected 2", R"({"id": 20, "request": "GSM_SET_BROADCAST_SMS_CONFIG", "data": [{"fromServiceId":0,"toServiceId":1,"fromCodeScheme":0,"toCodeScheme":1,"selected":2}]})"},
        {"empty configs", R"({"id": 21, "request": "GSM_SET_BROADCAST_SMS_CONFIG", "data": []})"},
    };
    // The library's own count of requests, taken before and after. It is the evidence that the
    // refused lines stopped in the daemon.
    json count_before = good.request({{"id", "c"}, {"request", "OEM_HOOK_STRINGS"}, {"data", {"count", "-"}}});
    for (const auto &b : cases) {
        SCOPED_TRACE(b.what);
        bad.send_raw(b.line + "\n");
        // Read with next() and not by id, because some of these lines have no id that could be
        // read.
        auto r = bad.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ((*r)["error"], "BAD_REQUEST") << r->dump();
        EXPECT_TRUE((*r)["message"].is_string());
        // Meanwhile the other client is served as ever.
        EXPECT_EQ(good.request({{"id", "imei"}, {"request", "GET_IMEI"}})["error"], "RIL_E_SUCCESS");
    }
    json reply = bad.request({{"id", "after"}, {"request", "GET_IMEI"}});
    EXPECT_EQ(reply["error"], "RIL_E_SUCCESS") << "the bad client is still served";
    // With 22 cases the difference has to be 24; a bad request that slipped through would make it
    // larger.
    json count_after = good.request({{"id", "c"}, {"request", "OEM_HOOK_STRINGS"}, {"data", {"count", "-"}}});
    // Between the two counts only the good GET_IMEI requests (one per case, plus "after") and
    // the first count request reached the library.
    EXPECT_EQ(std::stoi(count_after["response"][0].get<std::string>()) - std::stoi(count_before["response"][0].get<std::string>()),
              static_cast<int>(std::size(cases)) + 2);
    EXPECT_EQ(status(good)["violations"], 0);
    EXPECT_TRUE(alive());
}

TEST_F(RildTest, AnOverlongLineIsAnsweredOnceAndItsClientClosed)
{
    start();
    Client c(socket_);
    // The daemon may close the connection before the whole line is written: a failed send is
    // part of the outcome, not a fault of the test.
    std::string line(2u << 20, 'x');
    // The line is 2 MiB of one character. The newline comes only at the end, so the daemon has to
    // judge the length before it sees where the line stops.
    line += "\n";
    size_t off = 0;
    while (off < line.size()) {
        ssize_t n = ::send(c.fd(), line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    // The answer is read after the sending loop, even if that loop broke off: what the daemon sent
    // before closing is still waiting on this side.
    auto r = c.next();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)["error"], "BAD_REQUEST");
    EXPECT_TRUE(c.closed_by_daemon()) << "the client is closed after the answer";
    // A new connection shows that only the offending client was closed.
    Client after(socket_);
    EXPECT_EQ(after.request({{"id", 1}, {"request", "GET_IMEI"}})["error"], "RIL_E_SUCCESS");
}

// ---- hostile clients (the kit in tests/hostile) ----

TEST_F(RildTest, ALineOfDeeplyNestedJsonIsRefusedAndTheDaemonGoesOn)
{
    start();
    json r = hostile("deep-json");
    EXPECT_EQ(r["outcome"], "held") << r.dump(1);
    // The kit judges what it sees from outside; this checks the process itself.
    EXPECT_TRUE(alive());
}

// Sends 20000 requests without reading an answer. The daemon has to stop taking input from such a
// client instead of storing it all, and to let the rest go when the client leaves.
TEST_F(RildTest, AClientPipeliningWithoutReadingIsHeldBackAndItsBacklogDroppedWhenItLeaves)
{
    start();
    // SCREEN_STATE completes 200 ms later: the library takes its time, as over a real modem.
    json r = hostile("pipeline", {"--pipeline", R"({"request":"SCREEN_STATE","data":[1]})", "--pipeline-count", "20000"});
    EXPECT_EQ(r["outcome"], "held") << r.dump(1);
    Client c(socket_);
    // Dropping the backlog must not upset the accounting: completions that arrive after the client
    // has left are no violations.
    EXPECT_EQ(status(c)["violations"], 0);
}

// Holds the event thread inside the library with a FIFO, lets a client queue requests behind it
// and leave, and only then releases the thread. Since the order is forced by the FIFO and the
// STATUS counters and not by sleeping, the queued requests are certain to be waiting when their
// client goes.
TEST_F(RildTest, RequestsOfAClientThatLeftAreDroppedBeforeTheyReachTheLibraryButNotItsAcknowledgement)
{
    std::string fifo = dir_ + "/hold";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    start();
    Client c(socket_);
    // Declared outside the block because the write end has to outlive the client: the block's end
    // disconnects it, and only afterwards is the library released.
    int hold = -1;
    {
        Client gone(socket_);
        // Makes the library report a message under code 1003, so that there is something for the
        // later acknowledgement to take.
        ASSERT_EQ(gone.request({{"id", "m"}, {"request", "OEM_HOOK_STRINGS"}, {"data", {"report", "1003:m"}}})["error"],
                  "RIL_E_SUCCESS");
        // The base for counting the lines that are sent next.
        json before = status(c);
        // The first request holds the event thread; the others, the acknowledgement of the
        // message last, wait behind it when the client leaves.
        std::string lines = json({{"id", 0}, {"request", "OEM_HOOK_STRINGS"}, {"data", {"wait-fifo", fifo}}}).dump() + "\n";
        for (int i = 1; i <= 10; ++i) lines += json({{"id", i}, {"request", "GET_IMEI"}}).dump() + "\n";
        lines += json({{"id", 11}, {"request", "SMS_ACKNOWLEDGE"}, {"data", {1, 0}}}).dump() + "\n";
        // Sent as one text, so that the requests are on their way before the first of them blocks.
        gone.send_raw(lines);
        // The FIFO opens for writing once the library waits on it.
        auto deadline = std::chrono::steady_clock::now() + 20s;
        // With O_NONBLOCK, opening for writing fails as long as nobody reads the FIFO. Success
        // therefore proves that the library has reached the waiting request, and the test itself
        // does not hang if it does not.
        while ((hold = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_GE(hold, 0) << "the first request did not reach the library";
        // The 12 are ids 0 to 11. Leaving before the daemon has taken them in would test unread
        // input instead of queued requests.
        while (status(c)["requests"] != before["requests"].get<int>() + 12 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
    }
    // One client left means that the departure has been noticed. Releasing the FIFO earlier could
    // let the queued requests reach the library while their client still counts as connected.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (status(c)["clients"] != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(::write(hold, "go\n", 3), 3);
    ::close(hold);
    json s;
    deadline = std::chrono::steady_clock::now() + 20s;
    // Waits until nothing is open any more, since the counters below are final only then.
    do {
        s = status(c);
    } while (s["outstanding"] != 0 && std::chrono::steady_clock::now() < deadline);
    // The ten GET_IMEI requests, ids 1 to 10. The first was already in the library and the
    // acknowledgement is exempt, which makes up the 12.
    EXPECT_EQ(s["dropped"], 10) << s.dump();
    EXPECT_EQ(s["outstanding"], 0);
    EXPECT_EQ(s["violations"], 0);
    EXPECT_EQ(s["kept_reports"], 0) << "the message was taken";
    EXPECT_EQ(last_seen(c), "len=8 1 0") << "the acknowledgement reached the library (the modem waits for it)";
    json count = c.request({{"id", "c"}, {"request", "OEM_HOOK_STRINGS"}, {"data", {"count", "-"}}});
    EXPECT_EQ(std::stoi(count["response"][0].get<std::string>()), 4)
        << "of the client that left only the report, the first and the acknowledgement reached the library "
           "(and this client's question what it saw last)";
}

// The library is held at the third of four requests. The first two answers must arrive in that
// state, so answers the daemon gathers to write together must not wait for a handler that has not
// returned.
TEST_F(RildTest, AnswersOfARoundReachTheirClientWhileALaterHandlerStillWaits)
{
    std::string fifo = dir_ + "/hold";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    start();
    Client c(socket_);
    // Both codes are answered at once here, so the daemon expects that of them next time and
    // holds the first answers of the round for the requests behind them.
    ASSERT_EQ(c.request({{"id", "a"}, {"request", "GET_IMEI"}})["error"], "RIL_E_SUCCESS");
    ASSERT_EQ(c.request({{"id", "b"}, {"request", "OEM_HOOK_STRINGS"}, {"data", {"count", "-"}}})["error"],
              "RIL_E_SUCCESS");
    std::string lines;
    for (const json &r : {json{{"id", 1}, {"request", "GET_IMEI"}}, json{{"id", 2}, {"request", "GET_IMEI"}},
                          json{{"id", 3}, {"request", "OEM_HOOK_STRINGS"}, {"data", {"wait-fifo", fifo}}},
                          json{{"id", 4}, {"request", "GET_IMEI"}}})
        lines += r.dump() + "\n";
    // One write for the four lines, so that the daemon can find them together in one round.
    c.send_raw(lines);
    std::vector<json> ids;
    // Nobody has opened the FIFO for writing yet, so the third request cannot have ended while
    // these two answers are read.
    while (ids.size() < 2) {
        auto j = c.next();
        ASSERT_TRUE(j) << "the answers before the waiting request did not arrive while it waited";
        ids.push_back((*j)["id"]);
    }
    // The order counts as well as the arrival: answers held back together have to leave in the
    // order of their requests.
    EXPECT_EQ(ids, (std::vector<json>{1, 2}));
    int hold = -1;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((hold = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(hold, 0) << "the waiting request did not reach the library";
    ASSERT_EQ(::write(hold, "go\n", 3), 3);
    ::close(hold);
    // Released, the third and fourth requests are answered in turn, which completes the list 1, 2,
    // 3, 4.
    while (ids.size() < 4) {
        auto j = c.next();
        ASSERT_TRUE(j) << "answers missing after the wait";
        ids.push_back((*j)["id"]);
    }
    EXPECT_EQ(ids, (std::vector<json>{1, 2, 3, 4}));
    json s = status(c);
    EXPECT_EQ(s["outstanding"], 0);
    EXPECT_EQ(s["violations"], 0);
}

// The reports come to 12.5 MiB per client and 250 MiB for the 20 together, so a daemon that stored
// it all would grow by that much. The limit has to hold for the sum, not just for each client.
TEST_F(RildTest, OutputForClientsThatDoNotReadIsBoundedForAllOfThemTogether)
{
    start();
    // 200 reports of 64 KiB each (as hex) for each of 20 clients that never read.
    json r = hostile("slow-readers", {"--storm", R"({"request":"OEM_HOOK_STRINGS","data":["raw-unsol","200","32768"]})"});
    EXPECT_EQ(r["outcome"], "held") << r.dump(1);
    std::ifstream log(dir_ + "/rild.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("does not read"), std::string::npos) << "each closing is logged with its reason";
}

// Here memory is taken by input: lines that go on without an end have to be kept until they
// finish. The log text tells closings for this reason from others.
TEST_F(RildTest, ClientsHoldingLongUnfinishedLinesAreClosedUntilWhatTheyHoldIsBounded)
{
    start();
    json r = hostile("input-flood");
    EXPECT_EQ(r["outcome"], "held") << r.dump(1);
    EXPECT_NE(log_text().find("bytes of input without its end of line"), std::string::npos);
}

TEST_F(RildTest, ConnectionsPastTheCapAreClosedAtOnceAndAnotherClientIsStillServed)
{
    start();
    // A small limit, so that the kit goes past it quickly.
    json r = hostile("conn-cap", {"--nofile", "256"});
    EXPECT_EQ(r["outcome"], "held") << r.dump(1);
    // The log line pins the limit as well as the reason: the refusal comes at 96 clients of one
    // user.
    EXPECT_NE(log_text().find("refused: 96 clients of that user"), std::string::npos);
}

TEST_F(RildTest, RequestsAreAnsweredDuringAReportStormToManyClients)
{
    start();
    // Whether the answers waited too long is a judgement of time, left to runs by hand
    // (bench/ and the kit's own report); here every answer must come and no client is lost.
    json r = hostile("fanout", {"--storm", R"({"request":"OEM_HOOK_STRINGS","data":["unsol","2000"]})",
                                "--fanout-rounds", "3", "--fanout-allowance", "3600000"});
    EXPECT_EQ(r["outcome"], "held") << r.dump(1);
    // Checked apart from the outcome, because losing a client during the storm would be a fault
    // however quickly the others were answered.
    EXPECT_EQ(r["details"]["closed_by_rild"], 0) << r.dump(1);
    std::cout << "fanout: " << r["seen"].get<std::string>() << "\n";
}

// ---- who may connect ----

TEST_F(RildTest, TheSocketServesOnlyTheDaemonsUserItsGroupAndRoot)
{
    start();
    struct stat st{};
    ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
    // Read and write for owner and group, nothing for others. This part is checked under any user;
    // the rest needs root.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";

    // Past the file's mode (opened up here on purpose), the daemon still checks the peer.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    // The path must be open to others along its whole length. mkdtemp makes a directory that only
    // its owner can enter, so without these steps the child would fail at connect and not reach
    // the daemon's own check.
    ASSERT_EQ(::chmod((dir_ + "/dev").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir_ + "/dev/socket").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
    // A child as nobody: exit 0 = connected and closed without an answer, 1 = answered,
    // 2 = could not connect.
    pid_t p = ::fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // do it. Status 3 marks a failure of this step, apart from the three outcomes above.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socket_.c_str(), sizeof(a.sun_path) - 1);
        // The child uses bare system calls and leaves through _exit, so no gtest report,
        // destructor or TearDown of the parent's copy runs in it.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) ::_exit(2);
        const char req[] = "{\"id\":1,\"request\":\"STATUS\"}\n";
        ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
        char b[64];
        ::_exit(::recv(fd, b, sizeof b, 0) > 0 ? 1 : 0);
    }
    int st_child = 0;
    ::waitpid(p, &st_child, 0);
    ASSERT_TRUE(WIFEXITED(st_child));
    // The connection itself succeeded and then ended without a byte, so the refusal came from the
    // daemon and not from the file's mode.
    EXPECT_EQ(WEXITSTATUS(st_child), 0);
    // The daemon's own user is still served after the refusal.
    Client own(socket_);
    EXPECT_EQ(own.request({{"id", 1}, {"request", "STATUS"}})["error"], "RIL_E_SUCCESS");
    std::ifstream log(dir_ + "/rild.log");
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("connection of uid 65534 gid 65534"), std::string::npos);
}

// ---- unsolicited reports ----

TEST_F(RildTest, UnsolicitedReportsReachEveryClient)
{
    start();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<Client>(socket_));
    // A request round trip makes sure the daemon has registered all three before the report.
    for (auto &c : clients) ASSERT_EQ(c->request({{"id", 0}, {"request", "STATUS"}})["error"], "RIL_E_SUCCESS");

    EXPECT_EQ(clients[0]->request({{"id", 1}, {"request", "RADIO_POWER"}, {"data", {1}}})["error"], "RIL_E_SUCCESS");
    for (auto &c : clients) {
        // The reports are awaited in the order they are made, since wait_unsol() drops others that
        // it reads on the way.
        auto u = c->wait_unsol("RESPONSE_RADIO_STATE_CHANGED");
        ASSERT_TRUE(u.has_value());
        EXPECT_EQ((*u)["code"], 1000);
        // The state comes as a field of its own beside the data, which is null for this report.
        EXPECT_EQ((*u)["radio_state"], "RADIO_STATE_SIM_READY");
        EXPECT_TRUE((*u)["data"].is_null());
    }
    // Reports from another thread of the library, decoded by their shape.
    EXPECT_EQ(clients[1]->request({{"id", 2}, {"request", "SEND_USSD"}, {"data", "*100#"}})["error"], "RIL_E_SUCCESS");
    for (auto &c : clients) {
        auto u = c->wait_unsol("ON_USSD");
        ASSERT_TRUE(u.has_value());
        // This report's shape is a list of texts, and it arrives as a JSON array.
        EXPECT_EQ((*u)["data"], json({"1", "*100#"}));
    }
    EXPECT_EQ(clients[2]->request({{"id", 3}, {"request", "OEM_HOOK_STRINGS"}, {"data", {"unsol", "1"}}})["error"],
              "RIL_E_SUCCESS");
    for (auto &c : clients) {
        auto u = c->wait_unsol("NITZ_TIME_RECEIVED");
        ASSERT_TRUE(u.has_value());
        // This one has the shape of a single text, so no array surrounds it.
        EXPECT_EQ((*u)["data"], "26/12/21,23:00:0+32");
    }
}

// ---- ids ----

TEST_F(RildTest, AnIdIsEchoedCharacterForCharacterOrRefused)
{
    start();
    Client c(socket_);
    // Exactly the longest text accepted; the same text with one more character is among the
    // refused ids.
    const std::string id64(64, 'i');
    // Ids as the client wrote them; each answer must carry the same text back.
    const std::vector<std::string> echoed = {
        "0", "-1", "9223372036854775807", "-9223372036854775808", "18446744073709551615",
        "\"\"", "\"a b\"", "\"" + id64 + "\"", "null",
    };
    for (const std::string &id : echoed) {
        SCOPED_TRACE(id);
        // Written by hand, because building the line with json would already normalise the id's
        // spelling.
        c.send_raw("{\"id\":" + id + ",\"request\":\"GET_IMEI\"}\n");
        auto r = c.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ((*r)["error"], "RIL_E_SUCCESS") << r->dump();
        // Compares the written form, not the value: 18446744073709551615 must not return as a
        // rounded double.
        EXPECT_EQ((*r)["id"].dump(), id);
    }
    // What would come back changed (a double, or a number in another spelling) and what would
    // keep a lot of memory per request in flight is refused: so the ids a client has in flight
    // take at most 32 requests x 64 bytes, whatever the length of its lines.
    const std::vector<std::string> refused = {
        "18446744073709551616", "-9223372036854775809", "1.5", "1.0", "1e3", "true",
        "\"" + id64 + "x\"", "{}", "[1]", "\"" + std::string(1000000, 'm') + "\"",
    };
    json count_before = c.request({{"id", "c"}, {"request", "OEM_HOOK_STRINGS"}, {"data", {"count", "-"}}});
    // The first two lie one step outside what 64 bits hold, 18446744073709551616 above and
    // -9223372036854775809 below, and the JSON reader would make doubles of them. The text of a
    // million characters gets the same answer about its id, so it is refused as an id and not for
    // the length of its line.
    for (const std::string &id : refused) {
        SCOPED_TRACE(id.substr(0, 70));
        c.send_raw("{\"id\":" + id + ",\"request\":\"GET_IMEI\"}\n");
        auto r = c.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ((*r)["error"], "BAD_REQUEST") << r->dump().substr(0, 200);
        // A refused id is not sent back, not even shortened, so the client sees null.
        EXPECT_TRUE((*r)["id"].is_null());
        EXPECT_NE((*r)["message"].get<std::string>().find("\"id\""), std::string::npos);
    }
    json count_after = c.request({{"id", "c"}, {"request", "OEM_HOOK_STRINGS"}, {"data", {"count", "-"}}});
    EXPECT_EQ(std::stoi(count_after["response"][0].get<std::string>()) -
                  std::stoi(count_before["response"][0].get<std::string>()),
              1)
        << "only the count request between them reached the library";
}

// ---- the log of bad lines ----

TEST_F(RildTest, ABadLineIsLoggedShortAndEscapedAndAFloodOfThemIsThinnedPerClient)
{
    start();
    {
        Client c(socket_);
        // A long field name that holds a line break and an escape sequence.
        const std::string name = "a\nE/rild: forged\x1b[2J" + std::string(4000, 'k');
        // dump() writes the line break and the escape character as JSON escapes, so this is one
        // line on the wire; the real characters appear only once the daemon has parsed it.
        c.send_raw(json({{"id", 1}, {"request", "GET_IMEI"}, {name, 1}}).dump() + "\n");
        auto r = c.next();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ((*r)["error"], "BAD_REQUEST");
    }
    std::vector<std::string> warned = log_lines("unknown field");
    ASSERT_EQ(warned.size(), 1u);
    // The name alone has over 4000 characters, so the logged text must have been cut.
    EXPECT_LT(warned[0].size(), 400u) << warned[0];
    // The line break and the escape character have to stand there as visible text, a backslash, an
    // x and two hex digits each.
    EXPECT_NE(warned[0].find("a\\x0aE/rild: forged\\x1b[2J"), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("... ("), std::string::npos) << "the full length is told: " << warned[0];
    EXPECT_TRUE(log_lines("forged").size() == 1 && log_lines("E/rild: forged").size() == 1) << "no line is forged";

    // A flood of bad lines: a burst of warnings, then about one a second, and the rest counted
    // when the client leaves.
    constexpr int kBad = 300;
    // Taken before the first line is sent, so the measured time covers the whole flood and the
    // limit derived from it is not too tight.
    const auto began = std::chrono::steady_clock::now();
    {
        Client flood(socket_), good(socket_);
        std::string lines;
        // Each line names a request of its own, so every warning shown can be counted by its text.
        for (int i = 0; i < kBad; ++i) lines += "{\"id\":" + std::to_string(i) + ",\"request\":\"FLOOD_" + std::to_string(i) + "\"}\n";
        flood.send_raw(lines);
        for (int i = 0; i < kBad; ++i) ASSERT_TRUE(flood.next().has_value()) << "every bad line is still answered";
        // Another client's first warning is its own.
        good.send_raw("{\"id\":1,\"request\":\"OTHER\"}\n");
        // The other client's warning must appear although the flood has used up its share, which
        // shows that the limit is kept per client.
        ASSERT_TRUE(good.next().has_value());
    }
    // Cut to whole seconds, which is why the upper limit below adds one: after 2.7 seconds up to
    // 10 + 2 + 1 = 13 warnings may be shown.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
    // The flooding client left at the end of the block above. Its summary line has to be in the
    // log before anything is counted.
    ASSERT_TRUE(wait_log("of its warnings were suppressed")) << "the suppressed warnings are counted";
    const size_t shown = log_lines("unknown request \"FLOOD_").size();
    EXPECT_GE(shown, 10u);
    EXPECT_LE(shown, 10u + static_cast<size_t>(seconds) + 1);
    EXPECT_EQ(log_lines("unknown request \"OTHER\"").size(), 1u);
    // What was shown and what was suppressed make up every bad line.
    size_t suppressed = 0;
    // The number stands in two kinds of line: after "; " in the summary written when the client
    // leaves, and after the last " (" in a warning that follows a suppressed stretch. stoul reads
    // the digits and stops at the text behind them.
    for (const std::string &l : log_lines("suppressed")) {
        auto at = l.find("; ");
        if (l.find("of its warnings were suppressed") != std::string::npos && at != std::string::npos)
            suppressed += std::stoul(l.substr(at + 2));
        else if ((at = l.find(" (")) != std::string::npos && l.find("warnings of this client suppressed before") != std::string::npos)
            suppressed += std::stoul(l.substr(l.rfind(" (") + 2));
    }
    // Shown and suppressed together have to be 300, so no bad line disappears without being
    // counted.
    EXPECT_EQ(shown + suppressed, static_cast<size_t>(kBad));
}

// ---- reports kept for clients ----

TEST_F(RildTest, ReportsCarryingWhatAUserReceivesWaitForTheNextClientAndMessagesForTheirAcknowledgement)
{
    // The library holds its reports until something is written to this FIFO, which lets the test
    // make them while no client is connected.
    std::string fifo = dir_ + "/go";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    start();
    {
        Client c(socket_);
        // The last text lists the reports as code:text, divided by "|". They include signal
        // strength under 1009 and network state under 1002, which are not expected back later.
        json r = c.request({{"id", 1},
                            {"request", "OEM_HOOK_STRINGS"},
                            {"data",
                             {"report-on-fifo", fifo,
                              "1003:07sms|1009:17|1021:cb|1006:ussd|1002:|1013:menu|1012:|1004:07status"}}});
        ASSERT_EQ(r["error"], "RIL_E_SUCCESS");
    }
    // Writing to the FIFO earlier could deliver the reports to the client that is just leaving.
    ASSERT_TRUE(wait_no_clients());
    write_fifo(fifo);
    // Reported while no client is connected.
    ASSERT_TRUE(wait_log("RESPONSE_NEW_SMS_STATUS_REPORT kept for clients (0 clients have it"));

    using Seen = std::vector<std::pair<std::string, json>>;
    // A STATUS round trip marks the point up to which to look: reports handed over on connecting
    // arrive before its answer and are set aside by request(). Returns them with the number the
    // daemon still keeps.
    auto reports_before_answer = [this](Client &c) {
        json s = status(c);
        Seen seen;
        for (const json &u : c.unsols) seen.emplace_back(u["unsol"].get<std::string>(), u["data"]);
        c.unsols.clear();
        return std::make_pair(seen, s["kept_reports"]);
    };
    // Six of the eight reports, in the order they were made. The broadcast is a raw record, so its
    // text "cb" comes back as the hex digits 6362.
    const Seen all = {{"RESPONSE_NEW_SMS", "07sms"}, {"RESPONSE_NEW_BROADCAST_SMS", "6362"},
                      {"ON_USSD", {"0", "ussd"}},    {"STK_PROACTIVE_COMMAND", "menu"},
                      {"STK_SESSION_END", nullptr},  {"RESPONSE_NEW_SMS_STATUS_REPORT", "07status"}};
    // The message and the status report, the two that need an acknowledgement; the other four are
    // done once a client has received them.
    const Seen messages = {all.front(), all.back()};
    {
        Client first(socket_);
        auto [seen, kept] = reports_before_answer(first);
        EXPECT_EQ(seen, all) << "signal and network state are not kept";
        EXPECT_EQ(kept, 2) << "the messages wait for an acknowledgement";
    }
    ASSERT_TRUE(wait_no_clients());
    {
        // The first client left without acknowledging: the messages come again, alone.
        Client second(socket_);
        auto [seen, kept] = reports_before_answer(second);
        EXPECT_EQ(seen, messages);
        EXPECT_EQ(kept, 2);
        // Each acknowledgement takes one message, so two are needed to empty the store.
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(second.request({{"id", "ack"}, {"request", "SMS_ACKNOWLEDGE"}, {"data", {1, 0}}})["error"],
                      "RIL_E_SUCCESS");
        EXPECT_EQ(last_seen(second), "len=8 1 0") << "the acknowledgement reaches the library";
        EXPECT_EQ(status(second)["kept_reports"], 0);
    }
    ASSERT_TRUE(wait_no_clients());
    Client third(socket_);
    // A later client gets nothing: what was acknowledged is not handed out again.
    auto [seen, kept] = reports_before_answer(third);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(kept, 0);
    RunResult st = rilc({"status"});
    EXPECT_NE(st.out.find("kept_reports: 0"), std::string::npos) << st.out;
}

TEST_F(RildTest, AMessageAClientLeftWithoutAcknowledgingGoesToTheClientsThatConnectUntilOneAcknowledgesIt)
{
    // Follows two messages through several connections. The rules it pins: a message is kept until
    // one client acknowledges it; the departure of a client that had it without acknowledging
    // opens it to others; and no connection gets it twice.
    start();
    auto ack = [](Client &c) {
        return c.request({{"id", "ack"}, {"request", "SMS_ACKNOWLEDGE"}, {"data", {1, 0}}})["error"];
    };
    // The STATUS round trip forces out whatever the daemon had for this client, so an empty list
    // means that nothing was sent and not that it is still on its way.
    auto nothing_came = [this](Client &c) {
        status(c);
        bool none = c.unsols.empty();
        c.unsols.clear();
        return none;
    };
    auto got = [](Client &c, const std::string &text) {
        auto m = c.wait_unsol("RESPONSE_NEW_SMS");
        return m.has_value() && (*m)["data"] == text;
    };
    // A listener that never acknowledges stays connected all along.
    Client listener(socket_);
    status(listener);
    // Held by a pointer so that the test can end this connection at a chosen moment.
    auto phone = std::make_unique<Client>(socket_);
    ASSERT_EQ(phone->request({{"id", 1}, {"request", "OEM_HOOK_STRINGS"}, {"data", {"report", "1003:m1"}}})["error"],
              "RIL_E_SUCCESS");
    ASSERT_TRUE(phone->wait_unsol("RESPONSE_NEW_SMS", 0ms)) << "the report comes before the answer that follows it";
    ASSERT_TRUE(got(listener, "m1"));
    // The client that stores messages is killed before it acknowledges; another listener
    // connects before it comes again.
    const size_t left = log_lines(" disconnected (").size();
    phone.reset();
    // Waits for one more departure than were logged before, because the probes of start() have
    // left such lines already. Connecting earlier could come before the daemon knows that the
    // message is open again.
    ASSERT_TRUE(wait_log(" disconnected (", left + 1));
    Client second(socket_);
    EXPECT_TRUE(got(second, "m1")) << "handed to the next client that connects while the listener still has it";
    Client restarted(socket_);
    EXPECT_TRUE(got(restarted, "m1")) << "and to the one after it";
    // The status round trip in nothing_came() gives the daemon the chance to send the message a
    // second time, which must not happen.
    for (Client *c : {&listener, &second, &restarted}) EXPECT_TRUE(nothing_came(*c)) << "never twice to one connection";
    EXPECT_EQ(ack(restarted), "RIL_E_SUCCESS");
    // One acknowledgement is enough although four connections were handed the message.
    EXPECT_EQ(status(restarted)["kept_reports"], 0) << "one acknowledgement takes it from all";
    {
        Client third(socket_);
        EXPECT_TRUE(nothing_came(third));
    }

    // Connected after a message while the clients that have it are there: not handed to it
    // until one of them leaves without acknowledging, then at once.
    ASSERT_EQ(restarted.request({{"id", 2}, {"request", "OEM_HOOK_STRINGS"}, {"data", {"report", "1003:m2"}}})["error"],
              "RIL_E_SUCCESS");
    ASSERT_TRUE(got(listener, "m2"));
    ASSERT_TRUE(got(restarted, "m2"));
    auto late = std::make_unique<Client>(socket_);
    // The listener and others have the second message and are still connected, so one of them may
    // yet acknowledge it.
    EXPECT_TRUE(nothing_came(*late));
    // The third connection to have the message leaves without a word, which releases it to the
    // late client without a new connection.
    second.close();
    EXPECT_TRUE(got(*late, "m2"));
    EXPECT_EQ(ack(*late), "RIL_E_SUCCESS");
    EXPECT_EQ(status(restarted)["kept_reports"], 0);
    // An acknowledgement of what rild no longer keeps still goes to the library.
    json before = restarted.request({{"id", "n"}, {"request", "OEM_HOOK_STRINGS"}, {"data", {"count", "-"}}});
    EXPECT_EQ(ack(listener), "RIL_E_SUCCESS");
    EXPECT_EQ(last_seen(restarted), "len=8 1 0");
    json after = restarted.request({{"id", "n"}, {"request", "OEM_HOOK_STRINGS"}, {"data", {"count", "-"}}});
    // The three are the first count request, the acknowledgement and the question of last_seen().
    EXPECT_EQ(std::stoi(after["response"][0].get<std::string>()) - std::stoi(before["response"][0].get<std::string>()), 3);
    late.reset();
    restarted.close();
    listener.close();
    ASSERT_TRUE(wait_no_clients());
    // Everything was acknowledged, so a client that connects after all others have left gets
    // nothing.
    Client d(socket_);
    EXPECT_TRUE(nothing_came(d));
}

// Two bursts of 300 from different threads of the library have to reach eight clients in the order
// they were made. Afterwards the messages of the first burst, not acknowledged by anybody, show
// how many are kept.
TEST_F(RildTest, ReportsReachEveryClientInTheLibrarysOrderAndAtMostTheNewestAreKept)
{
    start();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<Client>(socket_));
    for (auto &c : clients) ASSERT_EQ(c->request({{"id", 0}, {"request", "STATUS"}})["error"], "RIL_E_SUCCESS");
    // 300 reports from a thread of the library and 300 from the event thread; all of them
    // come before the answer that follows them, each client in the order they were made.
    Client &asker = *clients.front();
    ASSERT_EQ(asker.request({{"id", 1}, {"request", "OEM_HOOK_STRINGS"}, {"data", {"report-n", "1003", "300"}}})["error"],
              "RIL_E_SUCCESS");
    ASSERT_EQ(asker.request({{"id", 2}, {"request", "OEM_HOOK_STRINGS"}, {"data", {"unsol", "300"}}})["error"],
              "RIL_E_SUCCESS");
    auto in_order = [](const std::vector<json> &seen) {
        std::vector<std::string> want;
        for (int i = 0; i < 300; ++i) want.push_back("RESPONSE_NEW_SMS " + std::to_string(i));
        // The seconds field runs round every 60: report 61 carries "26/12/21,23:00:1+32".
        for (int i = 0; i < 300; ++i) want.push_back("NITZ_TIME_RECEIVED 26/12/21,23:00:" + std::to_string(i % 60) + "+32");
        std::vector<std::string> got;
        for (const json &u : seen) got.push_back(u["unsol"].get<std::string>() + " " + u["data"].get<std::string>());
        return got == want;
    };
    // The asker's reports were set aside by its two requests, so a complete list here proves that
    // they all came before the second answer.
    EXPECT_TRUE(in_order(asker.unsols)) << asker.unsols.size() << " reports before the answer";
    for (size_t i = 1; i < clients.size(); ++i) {
        auto &c = *clients[i];
        // The other clients asked nothing, so they have no answer to mark the end and read until
        // they have 600 reports.
        while (c.unsols.size() < 600) {
            auto j = c.next();
            ASSERT_TRUE(j.has_value()) << "client " << i << " has " << c.unsols.size();
            c.unsols.push_back(*j);
        }
        EXPECT_TRUE(in_order(c.unsols)) << "client " << i;
    }
    // None acknowledged: the newest 256 messages are kept, the oldest dropped with a warning.
    EXPECT_EQ(status(asker)["kept_reports"], 256);
    EXPECT_FALSE(log_lines("kept reports dropped, the oldest").empty());
    clients.clear();
    ASSERT_TRUE(wait_no_clients());
    Client next(socket_);
    status(next);
    ASSERT_EQ(next.unsols.size(), 256u);
    // The kept ones arrive oldest first, from "44" to "299".
    for (size_t i = 0; i < 256; ++i) EXPECT_EQ(next.unsols[i]["data"], std::to_string(44 + i));
}

// Voluntary context switches of rild's thread with that name (its desk's thread sleeps on a
// condition; each wake-up is one), or -1 when there is none.
long thread_switches(pid_t pid, const std::string &name)
{
    // If the process is gone, the error code makes the iterator empty instead of throwing, and the
    // result is -1.
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string n;
        if (!std::getline(comm, n) || n != name) continue;
        std::ifstream status(task.path() / "status");
        // The prefix has 24 characters, which is where the number is read from. Matching at the
        // start of the line also keeps out the nonvoluntary_ctxt_switches line.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
    }
    return -1;
}

// Checks two things: which thread writes, told by the number of times the reports thread went to
// sleep, and that the order holds when the work passes from that thread to the event thread.
TEST_F(RildTest, ReportsTheEventThreadMakesForAFewClientsAreWrittenByItInTheLibrarysOrder)
{
    start();
    Client asker(socket_), other(socket_);
    status(asker);
    status(other);
    // Reports a request handler makes (the message sweep's) go out from the event thread
    // while a few clients listen: the desk's thread is not woken for them.
    long before = thread_switches(pid_, "rild-reports");
    ASSERT_GE(before, 0);
    // Two equal readings 50 ms apart mean that the thread has come to rest. Without this a late
    // wake-up from the start would be taken for one caused by the test.
    for (long now;; before = now) { // until the start's reports are out
        std::this_thread::sleep_for(50ms);
        if ((now = thread_switches(pid_, "rild-reports")) == before) break;
    }
    ASSERT_EQ(asker.request({{"id", 1}, {"request", "OEM_HOOK_STRINGS"}, {"data", {"unsol", "100"}}})["error"],
              "RIL_E_SUCCESS");
    // Even one wake-up for the hundred reports would change the number.
    EXPECT_EQ(thread_switches(pid_, "rild-reports"), before);
    // Reports of a library thread, still being written by the desk's thread, and then the
    // event thread's: each client gets them in the order they were made, all of them before
    // the answer that follows.
    asker.unsols.clear();
    ASSERT_EQ(asker.request({{"id", 2}, {"request", "OEM_HOOK_STRINGS"}, {"data", {"report-n", "1003", "200"}}})["error"],
              "RIL_E_SUCCESS");
    ASSERT_EQ(asker.request({{"id", 3}, {"request", "OEM_HOOK_STRINGS"}, {"data", {"unsol", "60"}}})["error"],
              "RIL_E_SUCCESS");
    // The whole sequence as a client that misses nothing sees it: 100 from the event thread, 200
    // messages from the library's thread, 60 from the event thread.
    std::vector<std::string> want;
    for (int i = 0; i < 100; ++i) want.push_back("NITZ_TIME_RECEIVED 26/12/21,23:00:" + std::to_string(i % 60) + "+32");
    for (int i = 0; i < 200; ++i) want.push_back("RESPONSE_NEW_SMS " + std::to_string(i));
    for (int i = 0; i < 60; ++i) want.push_back("NITZ_TIME_RECEIVED 26/12/21,23:00:" + std::to_string(i) + "+32");
    auto seen = [](const std::vector<json> &reports) {
        std::vector<std::string> got;
        for (const json &u : reports) got.push_back(u["unsol"].get<std::string>() + " " + u["data"].get<std::string>());
        return got;
    };
    // The asker's list was cleared after the first hundred, so its part of the sequence starts
    // there.
    EXPECT_EQ(seen(asker.unsols), std::vector<std::string>(want.begin() + 100, want.end()));
    // The other client asked for nothing after its status, so it collects all 360 reports by
    // reading.
    while (other.unsols.size() < want.size()) {
        auto j = other.next();
        ASSERT_TRUE(j.has_value()) << other.unsols.size() << " reports";
        other.unsols.push_back(*j);
    }
    EXPECT_EQ(seen(other.unsols), want);
}

// The number of kept messages stays below 256 here, but their size does not fit. If a new client
// were handed more than it may have waiting, it would be closed on connecting, and so would each
// one after it.
TEST_F(RildTest, KeptReportsFitWhatOneClientMayHaveWaitingSoTheNextClientTakesThemAll)
{
    start();
    {
        // Read as they come, none acknowledged: 6 MB of messages kept, more than one client
        // may have waiting.
        Client a(socket_);
        // Three rounds of 50 messages with 40000 characters make 6,000,000. The client reads each
        // round to its answer, so it is not closed for falling behind itself.
        for (int round = 0; round < 3; ++round)
            ASSERT_EQ(a.request({{"id", round},
                                 {"request", "OEM_HOOK_STRINGS"},
                                 {"data", {"report-n", "1003", "50:40000"}}})["error"],
                      "RIL_E_SUCCESS");
        EXPECT_EQ(a.unsols.size(), 150u);
    }
    ASSERT_TRUE(wait_no_clients());
    Client next(socket_);
    json s = status(next);
    // A closed connection would give an answer without a response, so the field is missing exactly
    // in the case this test is about.
    ASSERT_TRUE(s.contains("kept_reports")) << "the client handed the kept reports was closed";
    const size_t kept = s["kept_reports"];
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 150u) << "the oldest are dropped";
    // What the daemon counts as kept must all have arrived before the status answer.
    ASSERT_EQ(next.unsols.size(), kept);
    // The numbers start again at 0 in each round, so the last message of the last round begins
    // with "49.".
    EXPECT_EQ(next.unsols.back()["data"].get<std::string>().substr(0, 3), "49.") << "the newest are kept";
    EXPECT_FALSE(log_lines("kept reports dropped, the oldest").empty());
}

// ---- clients that leave ----

TEST_F(RildTest, AClientThatLeavesMidRequestOrMidBurstDoesNotHurtTheDaemon)
{
    start();
    {
        // Completed 200 ms later from a timed callback, after the client has gone.
        Client gone(socket_);
        // Uses send(), since waiting for the answer would keep the client connected until the
        // completion.
        gone.send({{"id", 1}, {"request", "SCREEN_STATE"}, {"data", {1}}});
    }
    {
        // Leaves while a burst of reports is being written to it.
        Client reader(socket_);
        Client burst(socket_);
        burst.send({{"id", 2}, {"request", "OEM_HOOK_STRINGS"}, {"data", {"unsol", "2000"}}});
        // One line is read to make sure that reports are flowing; then both clients leave with
        // most of the 2000 unread.
        reader.next();
    }
    Client c(socket_);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    json s;
    // The delayed completion still has to be booked although its client has gone, or outstanding
    // would stay above 0.
    do {
        s = status(c);
        if (s["outstanding"] == 0) break;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(s["outstanding"], 0);
    EXPECT_EQ(s["violations"], 0);
    EXPECT_EQ(c.request({{"id", 3}, {"request", "GET_IMEI"}})["error"], "RIL_E_SUCCESS");
    EXPECT_TRUE(alive());
}

// ---- start-up ----

TEST_F(RildTest, RequestsBeforeRilInitReturnedAreAnsweredNotReady)
{
    std::string fifo = dir_ + "/modem";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The library waits on the FIFO during its start, so start() must not wait for ready here.
    start({"block-fifo", fifo}, false);
    Client c(socket_);
    json s = status(c);
    EXPECT_EQ(s["ready"], false);
    // The version comes from the library, which has not returned it yet.
    EXPECT_TRUE(s["version"].is_null());
    EXPECT_EQ(c.request({{"id", 1}, {"request", "GET_IMEI"}})["error"], "DAEMON_NOT_READY");
    // An answer that is an error gives rilc exit status 1, also when the error comes from the
    // daemon itself.
    EXPECT_EQ(rilc({"GET_IMEI"}).status, 1);

    {
        // Opening blocks until the library is reading, and the text lets its start go on.
        std::ofstream w(fifo);
        w << "modem\n";
    }
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (status(c)["ready"] != true && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // The same connection is used as before, so a client that came early need not connect again
    // once the library is up.
    s = status(c);
    EXPECT_EQ(s["ready"], true);
    EXPECT_EQ(s["version"], "fake-ril 1.0");
    EXPECT_EQ(s["radio_state"], "RADIO_STATE_UNAVAILABLE");
    EXPECT_EQ(c.request({{"id", 2}, {"request", "GET_IMEI"}})["error"], "RIL_E_SUCCESS");
}

TEST_F(RildTest, ALibraryThatCannotBeLoadedEndsTheDaemonWithAnError)
{
    // Starts the daemon by hand, because start() treats an early end as a failure. pid_ stays at
    // -1, so TearDown has nothing to stop.
    pid_t p = ::fork();
    if (p == 0) {
        ::setenv("OMBRIX_DEVICE_ROOT", dir_.c_str(), 1);
        ::setenv("OMBRIX_LOG_LEVEL", "S", 1);
        ::execl(RILD_PATH, RILD_PATH, "-l", (dir_ + "/no-such-lib.so").c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int st = 0;
    ::waitpid(p, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    // The daemon's own status for this case; 127 would mean that the program could not be
    // executed.
    EXPECT_EQ(WEXITSTATUS(st), 1);
}

// ---- rilc ----

TEST_F(RildTest, RilcPrintsAnswersAndTellsOutcomesByExitStatus)
{
    start();
    RunResult r = rilc({"GET_IMEI"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The readable output names the request and its outcome; the answer's data is checked on its
    // own.
    EXPECT_NE(r.out.find("GET_IMEI: RIL_E_SUCCESS"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("867530900000001"), std::string::npos) << r.out;

    r = rilc({"--json", "SIGNAL_STRENGTH"});
    EXPECT_EQ(r.status, 0);
    // With --json the output has to parse as a whole, so nothing else may be printed to it.
    json j = json::parse(r.out);
    EXPECT_EQ(j["response"], json({17, 99}));

    // Shorthand and JSON data reach the library alike.
    Client c(socket_);
    // Plain words are taken in the order of the record's fields, here address and then clir.
    EXPECT_EQ(rilc({"DIAL", "10086", "1"}).status, 0);
    EXPECT_EQ(last_seen(c), len(sizeof(RIL_Dial)) + "address=\"10086\" clir=1 uus=null");
    EXPECT_EQ(rilc({"DIAL", R"({"address":"123","clir":2})"}).status, 0);
    EXPECT_EQ(last_seen(c), len(sizeof(RIL_Dial)) + "address=\"123\" clir=2 uus=null");
    EXPECT_EQ(rilc({"RADIO_POWER", "0"}).status, 0);
    EXPECT_EQ(last_seen(c), "len=4 0");
    // A number stands for the request's name, and a JSON array for the plain values.
    EXPECT_EQ(rilc({"23", "[1]"}).status, 0);
    EXPECT_EQ(last_seen(c), "len=4 1");
    // The word null turns into a null text in the record and not into the four letters.
    EXPECT_EQ(rilc({"SEND_SMS", "null", "0011"}).status, 0);
    EXPECT_EQ(last_seen(c), len(2 * kPtr) + "null \"0011\"");
    EXPECT_EQ(rilc({"SIM_IO", "192", "28474", "3F007F10", "0", "0", "15"}).status, 0);
    EXPECT_EQ(last_seen(c), len(sizeof(RIL_SIM_IO)) + "command=192 fileid=28474 path=\"3F007F10\" p=0,0,15 data=null pin2=null");

    // A command line, the exit status it has to give and a piece of the message that explains it.
    struct Outcome {
        std::vector<std::string> args;
        int status;
        const char *message; // in stderr (or stdout for a refused request)
    };
    // Status 1 means an answer that is an error, 2 a command line that rilc itself rejects, 3 no
    // connection and 4 that the time ran out. RADIO_POWER shows the line between 1 and 2: the word
    // "on" is stopped by rilc, while the JSON array [1,2] is passed on and refused by the daemon.
    const Outcome outcomes[] = {
        {{"GET_IMSI"}, 1, "RIL_E_RADIO_NOT_AVAILABLE"},
        {{"RADIO_POWER", "on"}, 2, "not an int"},
        {{"MAKE_COFFEE"}, 2, "unknown request"},
        {{"GET_IMEI", "extra"}, 2, "takes no data"},
        {{"--bogus", "GET_IMEI"}, 2, "unknown option"},
        {{"RADIO_POWER", "[1,2]"}, 1, "BAD_REQUEST"},
        {{"--timeout", "0.5", "ANSWER"}, 4, "no answer"},
        {{"--socket", dir_ + "/nothing-here", "GET_IMEI"}, 3, "not running"},
        {{"--timeout", "0.3", "listen", "--count", "1"}, 4, "0 of 1"},
    };
    for (const auto &o : outcomes) {
        SCOPED_TRACE(o.args[0] + (o.args.size() > 1 ? " " + o.args[1] : ""));
        RunResult x = rilc(o.args);
        EXPECT_EQ(x.status, o.status) << x.out << x.err;
        // Both outputs are searched together, since a refused request is told on stdout and the
        // other errors on stderr.
        EXPECT_NE((x.out + x.err).find(o.message), std::string::npos) << x.out << x.err;
    }

    RunResult help = rilc({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("exit status"), std::string::npos);

    RunResult st = rilc({"status"});
    EXPECT_EQ(st.status, 0);
    EXPECT_NE(st.out.find("violations: 0"), std::string::npos) << st.out;
}

TEST_F(RildTest, RilcListenPrintsReportsAsTheyArrive)
{
    start();
    // rilc() blocks until the listener has its two reports, so they have to be caused from another
    // thread.
    std::thread trigger([this] {
        // Once the listener is connected (two clients: it and this one), make a report.
        Client c(socket_);
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (status(c)["clients"] < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        // Sent only after the wait above: a change of radio state made earlier would miss the
        // listener. The second request brings the other report the listener counts.
        c.request({{"id", 1}, {"request", "RADIO_POWER"}, {"data", {0}}});
        c.request({{"id", 2}, {"request", "SEND_USSD"}, {"data", "hi"}});
    });
    // Ends by itself after two reports. The time-out of 30 seconds is longer than the 20 the
    // trigger may wait for the listener to appear.
    RunResult r = rilc({"listen", "--count", "2", "--timeout", "30"});
    // Joined before any check, because a std::thread that is destroyed unjoined ends the whole
    // program.
    trigger.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("RESPONSE_RADIO_STATE_CHANGED RADIO_STATE_OFF"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ON_USSD"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("hi"), std::string::npos) << r.out;
}

} // namespace

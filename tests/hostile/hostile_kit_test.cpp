// The kit's flood cases against rild as a real process with the stand-in library
// (tests/rild/fake_ril.cpp): what rild's clients can hold of its memory, its descriptors and
// its report fan-out.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs a program with its output to `out`; its exit status (128 + signal when killed).
int run(std::vector<std::string> args, const std::string &out)
{
    pid_t p = ::fork();
    if (p == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, 1);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int st = 0;
    ::waitpid(p, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// True once a STATUS on the socket says the library is in.
bool ready(const std::string &socket)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool up = false;
    const char req[] = "{\"id\":0,\"request\":\"STATUS\"}\n";
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req - 1)) {
        std::string in;
        char b[4096];
        pollfd p{fd, POLLIN, 0};
        while (in.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
            ssize_t n = ::recv(fd, b, sizeof b, 0);
            if (n <= 0) break;
            in.append(b, static_cast<size_t>(n));
        }
        json j = json::parse(in.substr(0, in.find('\n')), nullptr, false);
        up = j.is_object() && j["response"].is_object() && j["response"].value("ready", false);
    }
    ::close(fd);
    return up;
}

class HostileKit : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/hostile-kit-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        socket_ = dir_ + "/dev/socket/rild";
        rild_ = ::fork();
        ASSERT_GE(rild_, 0);
        if (rild_ == 0) {
            ::setenv("OMBRIX_DEVICE_ROOT", dir_.c_str(), 1);
            ::unsetenv("OMBRIX_RILD_SOCKET");
            ::setenv("OMBRIX_LOG_FILE", (dir_ + "/rild.log").c_str(), 1);
            ::setenv("OMBRIX_LOG_LEVEL", "I", 1);
            // Its sanitizer reports go to files that TearDown turns into failures.
            for (const char *var : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
                const char *old = std::getenv(var);
                ::setenv(var, ((old ? std::string(old) + ":" : "") + "log_path=" + dir_ + "/sanitizer").c_str(), 1);
            }
            ::execl(RILD_PATH, RILD_PATH, "-l", FAKE_RIL_PATH, "--", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!ready(socket_)) {
            int st;
            ASSERT_EQ(::waitpid(rild_, &st, WNOHANG), 0) << "rild ended at start";
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "rild did not come up";
            std::this_thread::sleep_for(20ms);
        }
    }

    void TearDown() override
    {
        if (rild_ > 0) {
            ::kill(rild_, SIGTERM);
            int st = 0;
            if (::waitpid(rild_, &st, 0) == rild_) {
                EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "rild ended with wait status " << st;
            }
        }
        for (const auto &e : std::filesystem::directory_iterator(dir_))
            if (e.path().filename().string().rfind("sanitizer", 0) == 0)
                ADD_FAILURE() << "sanitizer report of rild:\n" << slurp(e.path());
        if (HasFailure()) std::cerr << "---- rild log ----\n" << slurp(dir_ + "/rild.log");
        std::filesystem::remove_all(dir_);
    }

    // The kit's report of one case against this daemon.
    json kit(const std::string &name, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {HOSTILE_KIT_PATH, "--rild", socket_, "--json", "--case", name};
        args.insert(args.end(), extra.begin(), extra.end());
        const int status = run(args, dir_ + "/kit.out");
        json report = json::parse(slurp(dir_ + "/kit.out"), nullptr, false);
        if (!report.is_array() || report.size() != 1)
            return json{{"outcome", "no report"}, {"status", status}, {"seen", slurp(dir_ + "/kit.out")}};
        return report[0];
    }

    std::string dir_, socket_;
    pid_t rild_ = -1;
};

TEST_F(HostileKit, ClientsHoldingLongUnfinishedLinesAreClosedUntilWhatTheyHoldIsBounded)
{
    json r = kit("input-flood");
    EXPECT_EQ(r["outcome"], "held") << r.dump(1);
    EXPECT_NE(slurp(dir_ + "/rild.log").find("bytes of input without its end of line"), std::string::npos);
}

TEST_F(HostileKit, ConnectionsPastTheCapAreClosedAtOnceAndAnotherClientIsStillServed)
{
    // A small limit, so that the kit goes past it quickly.
    json r = kit("conn-cap", {"--nofile", "256"});
    EXPECT_EQ(r["outcome"], "held") << r.dump(1);
    EXPECT_NE(slurp(dir_ + "/rild.log").find("refused: 96 clients of that user"), std::string::npos);
}

TEST_F(HostileKit, RequestsAreAnsweredDuringAReportStormToManyClients)
{
    // Whether the answers waited too long is a judgement of time, left to runs by hand
    // (bench/ and the kit's own report); here every answer must come and no client is lost.
    json r = kit("fanout", {"--storm", R"({"request":"OEM_HOOK_STRINGS","data":["unsol","2000"]})", "--fanout-rounds",
                            "3", "--fanout-allowance", "3600000"});
    EXPECT_EQ(r["outcome"], "held") << r.dump(1);
    EXPECT_EQ(r["details"]["closed_by_rild"], 0) << r.dump(1);
    std::cout << "fanout: " << r["seen"].get<std::string>() << "\n";
}

} // namespace

// The simulator playing a recorded modem: a log in the library's format in, the recorded answers
// out on the AT port, the divergences counted with their lines in the log.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "sim_process.h"

namespace fs = std::filesystem;
using simtest::PortClient;
using simtest::SimProcess;

namespace {

// A log file of its own for each test, removed at the end.
class RecordedLog {
public:
    explicit RecordedLog(const std::string &text, const std::string &name = "recording.log")
    {
        char tmpl[] = "/tmp/ombrix-replay-test-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
        path_ = dir_ / name;
        std::ofstream(path_, std::ios::binary) << text;
    }
    ~RecordedLog()
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string path() const { return path_.string(); }

private:
    fs::path dir_, path_;
};

// The library's log of a short session, with a line of the simulator, one of another process and
// one of another tag in between, as a shared log has them.
const char *const kSession =
    "--------- beginning of radio\n"                                             // 1
    "01-01 10:00:00.000  500  500 I RIL: OMBRIX test: enter ril_init\n"           // 2
    "01-01 10:00:00.001  500  500 D RIL: OMBRIX PRODUCT PID::b201 0\n"            // 3
    "01-01 10:00:00.100  500  501 D AT: AT> ATE0Q0V1\n"                           // 4
    "01-01 10:00:00.101  500  501 D AT: AT< ATE0Q0V1\n"                           // 5
    "01-01 10:00:00.102  500  501 D AT: AT< OK\n"                                 // 6
    "01-01 10:00:00.103  900  900 I modem-sim: recv ATE0Q0V1\n"                   // 7
    "01-01 10:00:00.200  500  501 D AT: AT> AT+CPIN=\"****\"\n"                   // 8
    "01-01 10:00:00.210  500  501 D AT: AT< OK\n"                                 // 9
    "01-01 10:00:00.220  777  777 D AT: AT> AT+CSQ\n"                             // 10
    "01-01 10:00:00.300  500  501 D AT: AT> AT+CSQ\n"                             // 11
    "01-01 10:00:00.310  500  501 D AT: AT< +CSQ: 17,99\n"                        // 12
    "01-01 10:00:00.311  500  501 D AT: AT< RING\n"                               // 13
    "01-01 10:00:00.312  500  501 D AT: AT< OK\n"                                 // 14
    "01-01 10:00:00.313  500  501 D rild: unsolicited RESPONSE_CALL_STATE_CHANGED\n"  // 15
    "01-01 10:00:00.400  500  501 D AT: AT> AT+CMGS=23\n"                         // 16
    "01-01 10:00:00.410  500  501 D AT: AT< > \n"                                 // 17
    "01-01 10:00:00.420  500  501 D AT: AT> 0011000B916407281553F80000AA0AE8329BFD4697D9EC37^Z\n"  // 18
    "01-01 10:00:00.500  500  501 D AT: AT< +CMGS: 12\n"                          // 19
    "01-01 10:00:00.501  500  501 D AT: AT< OK\n"                                 // 20
    "01-01 10:00:00.600  500  501 D AT: AT> AT+CLCC\n"                            // 21
    "01-01 10:00:00.610  500  501 D AT: AT< OK\n";                                // 22

nlohmann::json replay_status(const SimProcess &sim)
{
    return nlohmann::json::parse(sim.ctl({"--json", "replay"}).out, nullptr, false)["replay"];
}

// The session replayed, its first command answered: the product is the log's b201, whose AT
// port is interface 1, and the recording holds the modem's echo (the port adds none of its own).
class ReplayOfSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.ready());
        nlohmann::json st = nlohmann::json::parse(sim.ctl({"--json", "status"}).out, nullptr, false)["status"];
        EXPECT_EQ(st["product"], "b201");
        ASSERT_TRUE(at.is_open());
        EXPECT_EQ(at.exchange("ATE0Q0V1"), "\r\nATE0Q0V1\r\n\r\nOK\r\n");
    }
    RecordedLog log{kSession};
    SimProcess sim{{"--replay", log.path(), "--replay-speed", "10"}};
    PortClient at{sim.path("dev/ttyUSB1")};
};

TEST_F(ReplayOfSession, AnswersEachCommandAsRecorded)
{
    // The log masks the PIN; the command written is masked by the same rule.
    EXPECT_EQ(at.exchange("AT+CPIN=\"1234\""), "\r\nOK\r\n");
    EXPECT_EQ(at.exchange("AT+CSQ"), "\r\n+CSQ: 17,99\r\n\r\nRING\r\n\r\nOK\r\n");
    at.send_line("AT+CMGS=23");
    EXPECT_EQ(at.read_bytes(4), "\r\n> ");
    at.send_raw("0011000B916407281553F80000AA0AE8329BFD4697D9EC37\x1a");
    EXPECT_EQ(at.read_until_final(), "\r\n+CMGS: 12\r\n\r\nOK\r\n");
    EXPECT_EQ(at.exchange("AT+CLCC"), "\r\nOK\r\n");
    nlohmann::json st = replay_status(sim);
    EXPECT_EQ(st["matched"], 6);
    EXPECT_EQ(st["commands_recorded"], 6);
    EXPECT_EQ(st["divergences"], 0);
    EXPECT_EQ(st["finished"], true);
    EXPECT_EQ(sim.log().find("1234"), std::string::npos);
}

TEST_F(ReplayOfSession, ADivergenceIsAnsweredErrorWithItsLineInTheLogAndTheReplayGoesOn)
{
    EXPECT_EQ(at.exchange("AT+CPIN?"), "\r\nERROR\r\n");
    EXPECT_EQ(at.exchange("AT+CPIN=\"1234\""), "\r\nOK\r\n");  // the recording waited
    // A host that leaves a recorded command out catches up with the recording.
    at.send_line("AT+CMGS=23");
    EXPECT_EQ(at.read_bytes(4), "\r\n> ");
    at.send_raw("0011000B916407281553F80000AA0AE8329BFD4697D9EC37\x1a");
    EXPECT_EQ(at.read_until_final(), "\r\n+CMGS: 12\r\n\r\nOK\r\n");
    EXPECT_EQ(at.exchange("AT+CLCC"), "\r\nOK\r\n");
    // After the end of the recording every command is a divergence.
    EXPECT_EQ(at.exchange("AT+CLCC"), "\r\nERROR\r\n");
    nlohmann::json st = replay_status(sim);
    EXPECT_EQ(st["divergences"], 3);
    EXPECT_EQ(st["skipped"], 1);
    EXPECT_EQ(st["beyond_end"], 1);
    EXPECT_EQ(st["first_divergence"]["log_line"], 8);
    EXPECT_EQ(st["first_divergence"]["recorded"], "AT+CPIN=\"****\"");
    EXPECT_EQ(st["first_divergence"]["written"], "AT+CPIN?");
    const std::string text = sim.log();
    const size_t at_line = text.find("replay: first divergence at line 8 of " + log.path() + ", answered ERROR\n");
    EXPECT_NE(at_line, std::string::npos) << text;
    EXPECT_NE(text.find("replay:   recorded: AT+CPIN=\"****\"\n", at_line), std::string::npos) << text;
    EXPECT_NE(text.find("replay:   written:  AT+CPIN?\n", at_line), std::string::npos) << text;
}

TEST(Replay, StopEndsTheModemAtTheFirstDivergence)
{
    RecordedLog log(kSession);
    SimProcess sim({"--replay", log.path(), "--replay-divergence", "stop"});
    ASSERT_TRUE(sim.ready());
    PortClient at(sim.path("dev/ttyUSB1"));
    ASSERT_TRUE(at.is_open());
    at.send_line("AT+CGMR");
    EXPECT_NE(at.read_until_end(), "timeout");  // the device went away
    EXPECT_EQ(sim.wait_exit(), 3);
}

TEST(Replay, UnsolicitedLinesBeforeAnyCommandAndTheModemGoingAwayAndComingBack)
{
    RecordedLog log(
        "01-01 10:00:00.000  500  500 I RIL: OMBRIX test: enter ril_init\n"
        "01-01 10:00:00.050  500  501 D AT: AT< +CREG: 1\n"
        "01-01 10:00:00.100  500  501 D AT: AT> AT\n"
        "01-01 10:00:00.110  500  501 D AT: AT< OK\n"
        "01-01 10:00:00.300  500  501 W RIL: AT channel closed\n"
        "01-01 10:00:01.000  600  600 I RIL: OMBRIX test: enter ril_init\n"
        "01-01 10:00:01.200  600  600 D RIL: OMBRIX PRODUCT PID::b206 0\n"
        "01-01 10:00:01.300  600  601 D AT: AT> ATE0Q0V1\n"
        "01-01 10:00:01.310  600  601 D AT: AT< OK\n");
    SimProcess sim({"--replay", log.path(), "--replay-speed", "4"});
    ASSERT_TRUE(sim.ready());
    {
        PortClient at(sim.path("dev/ttyUSB2"));  // b205: the default product, none in the first lines
        ASSERT_TRUE(at.is_open());
        EXPECT_EQ(at.read_bytes(12), "\r\n+CREG: 1\r\n");
        EXPECT_EQ(at.exchange("AT"), "\r\nOK\r\n");
        EXPECT_NE(at.read_until_end(), "timeout");  // EIO or EOF: the device went away
    }
    // The next library found the modem as the product it names: back as a b206.
    ASSERT_TRUE(simtest::run_program("/bin/sh", {"-c", "for i in $(seq 400); do [ -e '" +
                                                           sim.path("dev/ttyUSB1").string() +
                                                           "' ] && exit 0; sleep 0.05; done; exit 1"})
                    .exit_status == 0);
    PortClient again(sim.path("dev/ttyUSB1"));
    ASSERT_TRUE(again.is_open());
    EXPECT_EQ(again.exchange("ATE0Q0V1"), "\r\nOK\r\n");
    EXPECT_EQ(replay_status(sim)["matched"], 2);
}

struct BadLog {
    const char *what;
    std::string text;
};

TEST(Replay, LogsWithoutCommandsAreRefusedWithAClearMessage)
{
    const BadLog cases[] = {
        {"empty", ""},
        {"no AT lines", "01-01 10:00:00.000  500  500 I RIL: OMBRIX test: enter ril_init\nnot a log line\n"},
        {"binary junk", std::string("\x00\x01\xfe\xff\r\r\n\x1b[0m\x00\x00", 12) + std::string(70000, '\x7f')},
        {"a command line cut in its header", "01-01 10:00:00.100  500  5"},
    };
    for (const BadLog &c : cases) {
        RecordedLog log(c.text);
        simtest::CommandResult r = simtest::run_program(
            OMBRIX_MODEM_SIM_PATH, {"--root", "/nonexistent-root", "--replay", log.path()}, true);
        EXPECT_EQ(r.exit_status, 2) << c.what;
        EXPECT_NE(r.out.find("no command of the library"), std::string::npos) << c.what << ": " << r.out;
    }
    simtest::CommandResult missing =
        simtest::run_program(OMBRIX_MODEM_SIM_PATH, {"--root", "/tmp", "--replay", "/nonexistent.log"}, true);
    EXPECT_EQ(missing.exit_status, 2);
    EXPECT_NE(missing.out.find("cannot read /nonexistent.log"), std::string::npos) << missing.out;
}

TEST(Replay, ATruncatedLastLineIsStillACommand)
{
    RecordedLog log("01-01 10:00:00.100  500  501 D AT: AT> AT\n01-01 10:00:00.110  500  501 D AT: AT< O");
    SimProcess sim({"--replay", log.path()});
    ASSERT_TRUE(sim.ready());
    PortClient at(sim.path("dev/ttyUSB2"));
    ASSERT_TRUE(at.is_open());
    at.send_line("AT");
    EXPECT_EQ(at.read_bytes(5), "\r\nO\r\n");
}

// A modem that floods the log between two commands: the lines kept for one command are bounded,
// so the steps read ahead stay small.
TEST(Replay, AFloodAfterOneCommandIsCutAtTheLimit)
{
    std::string text = "01-01 10:00:00.100  500  501 D AT: AT> AT\n";
    for (int i = 0; i < 100005; ++i) text += "01-01 10:00:00.200  500  501 D AT: AT< +CREG: 1\n";
    text += "01-01 10:00:01.000  500  501 D AT: AT> AT+CSQ\n";
    RecordedLog log(text);
    SimProcess sim({"--replay", log.path()});
    ASSERT_TRUE(sim.ready());
    EXPECT_EQ(replay_status(sim)["lines_dropped"], 5);
    EXPECT_NE(sim.log().find("replay: more than 100000 lines after line 1 of " + log.path()), std::string::npos);
}

// 100 MB of junk (a sparse file: no disk) before the session: the log is read as a stream,
// so the simulator's memory stays far below the log's size.
TEST(Replay, AHundredMegabyteLogIsStreamed)
{
    RecordedLog log("");
    {
        std::ofstream out(log.path(), std::ios::binary | std::ios::trunc);
    }
    fs::resize_file(log.path(), 100u << 20);
    {
        std::ofstream out(log.path(), std::ios::binary | std::ios::app);
        out << "\n01-01 10:00:00.100  500  501 D AT: AT> AT\n01-01 10:00:00.110  500  501 D AT: AT< OK\n";
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Summarise and serve; "shutdown" comes from the parent.
        execl(OMBRIX_MODEM_SIM_PATH, OMBRIX_MODEM_SIM_PATH, "--root", (log.path() + ".root").c_str(), "--replay",
              log.path().c_str(), "--log", "/dev/null", static_cast<char *>(nullptr));
        _exit(127);
    }
    const std::string sock = log.path() + ".root/run/modem-sim.sock";
    bool up = false;
    for (int i = 0; i < 2000 && !up; ++i) {
        up = fs::exists(log.path() + ".root/dev/ttyUSB2");
        if (!up) usleep(20000);
    }
    EXPECT_TRUE(up);
    {
        PortClient at(log.path() + ".root/dev/ttyUSB2");
        EXPECT_EQ(at.exchange("AT"), "\r\nOK\r\n");
    }
    simtest::run_program(OMBRIX_MODEMCTL_PATH, {"--socket", sock, "shutdown"});
    int status = 0;
    rusage usage{};
    ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(usage.ru_maxrss, 60L * 1024) << "KiB at most";
}

}  // namespace

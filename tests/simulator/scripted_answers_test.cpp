// Scripted answers as a test sets them with modemctl and the host meets them on the AT port.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim_process.h"

using simtest::PortClient;
using simtest::SimProcess;

namespace {

// Gives each test a simulator and an open AT port of its own, so scripts left by one test cannot
// answer commands in another. Tests set scripts through the control side with ctl_ok() and
// answers(), and meet them on the port.
class ScriptedAnswers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.ready());
        ASSERT_TRUE(at.is_open());
        // The first exchange still carries the echo; turning it off lets the tests compare answers
        // alone.
        ASSERT_EQ(at.exchange("ATE0"), "ATE0\r\r\nOK\r\n");
    }
    bool ctl_ok(const std::vector<std::string> &args) { return sim.ctl(args).exit_status == 0; }
    // Parsing is told not to throw, so output that is not JSON comes back as a discarded value.
    nlohmann::json answers()
    {
        return nlohmann::json::parse(sim.ctl({"--json", "answer", "--list"}).out, nullptr, false)["answers"];
    }

    // Has to stay declared before the port: members are built in this order, and the port's path
    // comes from the running simulator.
    SimProcess sim;  // b205: AT on ttyUSB2
    PortClient at{sim.path("dev/ttyUSB2")};
};

struct ScriptCase {
    const char *what;
    std::vector<std::string> script;  // the arguments of "answer"
    const char *command;
    // A std::string, not a char pointer, because one case expects a NUL byte: its 17 bytes would
    // otherwise end after "OMB".
    std::string expected;  // the bytes the host reads
};

// Sets one script at a time, sends the matching command and compares raw bytes, so line framing,
// glued lines and split writes all count.
TEST_F(ScriptedAnswers, EachFormReachesTheHostAsWritten)
{
    const ScriptCase cases[] = {
        {"an exact command with its answer lines", {"AT+CLCC", "+CLCC: 1,0,3,0,0,\"123\",129", "OK"}, "AT+CLCC",
         "\r\n+CLCC: 1,0,3,0,0,\"123\",129\r\n\r\nOK\r\n"},
        {"a prefix: a dial to a busy number", {"ATD*", "BUSY"}, "ATD0301234;", "\r\nBUSY\r\n"},
        {"case does not matter", {"at+cgsn", "351234567890123", "OK"}, "AT+CGSN", "\r\n351234567890123\r\n\r\nOK\r\n"},
        {"unsolicited lines before, inside and after the answer",
         {"AT+COPS?", "RING", "+COPS: 0,0,\"Net\"", "+CREG: 1", "OK", "+CRING: VOICE"}, "AT+COPS?",
         "\r\nRING\r\n\r\n+COPS: 0,0,\"Net\"\r\n\r\n+CREG: 1\r\n\r\nOK\r\n\r\n+CRING: VOICE\r\n"},
        {"a line after a delay", {"AT+CSQ", "+CSQ: 12,99", "@200 OK"}, "AT+CSQ", "\r\n+CSQ: 12,99\r\n\r\nOK\r\n"},
        {"one line split over two writes", {"AT+CSQ", "raw:\\r\\n+CSQ: 1", "@100 raw:5,99\\r\\n\\r\\nOK\\r\\n"}, "AT+CSQ",
         "\r\n+CSQ: 15,99\r\n\r\nOK\r\n"},
        {"two lines glued without CR LF between", {"AT+CSQ", "raw:\\r\\n+CSQ: 9,99\\r\\nOK\\r\\n"}, "AT+CSQ",
         "\r\n+CSQ: 9,99\r\nOK\r\n"},
        {"a NUL byte inside a line", {"AT+CGMI", "OMB\\x00RIX", "OK"}, "AT+CGMI",
         std::string("\r\nOMB\0RIX\r\n\r\nOK\r\n", 17)},
    };
    for (const ScriptCase &c : cases) {
        std::vector<std::string> args{"answer"};
        args.insert(args.end(), c.script.begin(), c.script.end());
        ASSERT_TRUE(ctl_ok(args)) << c.what;
        at.send_line(c.command);
        // Reads by byte count, not up to a final line: one case has +CRING after its OK, and those
        // bytes must be taken here or they would turn up in the next case.
        EXPECT_EQ(at.read_bytes(c.expected.size()), c.expected) << c.what;
        // Several cases script AT+CSQ again, so each must leave the list empty for the next to
        // meet its own answer.
        EXPECT_TRUE(answers().empty()) << c.what << ": a one-time answer is used up";
    }
    // Without its final line the answer is the lines alone, and the port takes the next command.
    ASSERT_TRUE(ctl_ok({"answer", "AT+CLCC", "+CLCC: 1,0,0,0,0,\"5\",129"}));
    at.send_line("AT+CLCC");
    // 28 is the line's 24 characters plus CR LF on both sides; waiting for a final line would not
    // work, as none is sent.
    EXPECT_EQ(at.read_bytes(28), "\r\n+CLCC: 1,0,0,0,0,\"5\",129\r\n");
    EXPECT_EQ(at.exchange("AT"), "\r\nOK\r\n");
}

// The one-time answer is set second yet served first, so the kind of answer decides, not the order
// of setting.
TEST_F(ScriptedAnswers, StandingAnswersServeEveryMatchUntilClearedAndOneTimeAnswersGoFirst)
{
    ASSERT_TRUE(ctl_ok({"answer", "--always", "AT+CSQ", "+CSQ: 3,99", "OK"}));
    ASSERT_TRUE(ctl_ok({"answer", "AT+CSQ", "+CSQ: 31,99", "OK"}));
    EXPECT_EQ(at.exchange("AT+CSQ"), "\r\n+CSQ: 31,99\r\n\r\nOK\r\n");
    EXPECT_EQ(at.exchange("AT+CSQ"), "\r\n+CSQ: 3,99\r\n\r\nOK\r\n");
    EXPECT_EQ(at.exchange("AT+CSQ"), "\r\n+CSQ: 3,99\r\n\r\nOK\r\n");
    nlohmann::json list = answers();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["command"], "AT+CSQ");
    EXPECT_EQ(list[0]["always"], true);
    // Three commands were sent, but the first was served by the one-time answer, which does not
    // count here.
    EXPECT_EQ(list[0]["used"], 2);
    ASSERT_TRUE(ctl_ok({"answer", "--clear"}));
    EXPECT_TRUE(answers().empty());
    EXPECT_EQ(at.exchange("AT+CSQ"), "\r\n+CSQ: 20,99\r\n\r\nOK\r\n");  // the model again
}

// Scripts four commands that would normally change state, then asks the models through unscripted
// commands whether anything moved.
TEST_F(ScriptedAnswers, AScriptedCommandLeavesTheModelsAsTheyWere)
{
    for (const char *command : {"AT+CFUN=4", "AT+CMEE=2", "ATE1", "AT+CPIN=\"1234\""})
        ASSERT_TRUE(ctl_ok({"answer", command, "OK"})) << command;
    // Makes the SIM ask for its PIN, so the later AT+CPIN? can show that the scripted PIN entry
    // unlocked nothing.
    ASSERT_TRUE(ctl_ok({"sim", "pin"}));
    EXPECT_EQ(at.exchange("AT+CFUN=4"), "\r\nOK\r\n");
    EXPECT_EQ(at.exchange("AT+CMEE=2"), "\r\nOK\r\n");
    EXPECT_EQ(at.exchange("ATE1"), "\r\nOK\r\n");
    EXPECT_EQ(at.exchange("AT+CPIN=\"1234\""), "\r\nOK\r\n");
    EXPECT_EQ(at.exchange("AT+CFUN?"), "\r\n+CFUN: 1\r\n\r\nOK\r\n");  // no echo: ATE1 never ran
    EXPECT_EQ(at.exchange("AT+CPIN?"), "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
    EXPECT_EQ(at.exchange("AT+NOSUCH"), "\r\nERROR\r\n");  // +CMEE still 0
    // The PIN of a scripted command stays out of the log like any other.
    simtest::CommandResult log = sim.ctl({"log"});
    EXPECT_EQ(log.out.find("1234"), std::string::npos) << log.out;
}

// Covers a missing command or answer, an unknown option, a bare star, delays that are not numbers,
// negative or too long, broken escapes and an empty raw step.
TEST_F(ScriptedAnswers, BadScriptsAreRefusedAndChangeNothing)
{
    const std::vector<std::vector<std::string>> bad = {
        {"answer"},
        {"answer", "--always"},
        {"answer", "--bogus", "OK"},
        {"answer", "*", "OK"},
        {"answer", "AT", "@x OK"},
        {"answer", "AT", "@-5 OK"},
        {"answer", "AT", "@600001 OK"},
        {"answer", "AT", "bad \\q escape"},
        {"answer", "AT", "short \\x4"},
        {"answer", "AT", "ends in \\"},
        {"answer", "AT", "raw:"},
    };
    for (const std::vector<std::string> &args : bad) {
        simtest::CommandResult r = sim.ctl(args);
        EXPECT_EQ(r.exit_status, 1) << args.back();
    }
    EXPECT_TRUE(answers().empty());
    // Most of the refused scripts were for AT, so a plain OK here also shows that no part of them
    // was kept.
    EXPECT_EQ(at.exchange("AT"), "\r\nOK\r\n");
}

}  // namespace

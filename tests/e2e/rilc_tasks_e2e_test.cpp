/* rilc's tasks tell what the modem and the library really did: what each prints on stdout and
 * stderr and its exit code, through rild, the library and the simulated modem. A task with
 * nothing to act on, a text the library would refuse, or a code the card does not want sends
 * nothing; a selection the network refused, or a data call it refused, says so and fails. */
#include "stack.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace e2e {
namespace {

using json = nlohmann::json;

/* One task run: its arguments, what it reads on standard input (null: nothing), its exit code,
 * its stderr exactly, a text its stdout holds (empty: stdout is empty), and a command line the
 * modem must not receive because of it (a prefix; empty: none). */
struct TaskCase {
    std::vector<std::string> args;
    const char *input;
    int exit_code;
    std::string err;
    std::string out;
    std::string never_sent;
};

RunResult run_task(const TaskCase &c)
{
    std::vector<std::string> args = {"--timeout", "60"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.input == nullptr) return run_program(RILC_BIN, args);
    /* Through a pipe, as a script hands it over. */
    std::vector<std::string> shell = {"-c", "input=$1; shift; printf '%s' \"$input\" | \"$0\" \"$@\"", RILC_BIN,
                                      c.input};
    shell.insert(shell.end(), args.begin(), args.end());
    return run_program("/bin/sh", shell);
}

bool sent_line_starting(Stack &s, const std::string &prefix)
{
    for (const std::string &line : s.modem().received())
        if (line.rfind(prefix, 0) == 0) return true;
    return false;
}

void run_cases(Stack &s, const std::vector<TaskCase> &cases)
{
    for (const TaskCase &c : cases) {
        std::string name;
        for (const std::string &a : c.args) name += a + " ";
        SCOPED_TRACE("rilc " + name);
        const RunResult r = run_task(c);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        EXPECT_EQ(r.err, c.err);
        if (c.out.empty()) {
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        }
        if (!c.never_sent.empty()) {
            EXPECT_FALSE(sent_line_starting(s, c.never_sent)) << c.never_sent;
        }
    }
}

/* The call states of `rilc --json calls`, in order, once they are `wanted`. */
::testing::AssertionResult calls_become(Stack &s, const std::vector<int> &wanted)
{
    json last;
    const bool got = eventually(
        [&] {
            last = s.rilc_json({"calls"});
            if (!last.is_array() || last.size() != wanted.size()) return false;
            for (size_t i = 0; i < wanted.size(); ++i)
                if (last[i].value("state", -1) != wanted[i]) return false;
            return true;
        },
        kWait);
    if (got) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "last call list: " << last.dump();
}

/* A call task that is carried out: the command it sends, and the call states after it. */
void call_task(Stack &s, const std::vector<std::string> &args, const std::string &command, const std::vector<int> &after)
{
    const RunResult r = s.rilc(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(sent_line_starting(s, command)) << command;
    ASSERT_TRUE(calls_become(s, after));
}

/* A call from the far end that waits while another is in progress. */
void waiting_call(Stack &s, const std::string &number, const std::vector<int> &after)
{
    ASSERT_EQ(s.modemctl({"call", "waiting", number}).exit_code, 0);
    ASSERT_TRUE(calls_become(s, after));
}

StackOptions quick_sleeps()
{
    StackOptions o;
    o.sleep_scale = "0.04"; /* the data call's pauses between its tries */
    return o;
}

TEST(RilcTasks, NothingToActOnAndRefusedTextsSendNothing)
{
    Stack s(quick_sleeps());
    ASSERT_TRUE(start_to_sim_ready(s));
    ASSERT_TRUE(s.wait_for_log("RIL: \\[STK\\]onSIMReady: SIM is READY now, we can set up main menu"));
    const std::string many(81, '1');
    run_cases(s, {
        /* No call at all. */
        {{"hold"}, nullptr, 1, "error: no call to hold\n", "", "AT+CHLD"},
        {{"swap"}, nullptr, 1, "error: no held or waiting call to swap with\n", "", "AT+CHLD"},
        {{"conference"}, nullptr, 1, "error: no active and held call to join\n", "", "AT+CHLD"},
        {{"separate", "1"}, nullptr, 1, "error: no call 1\n", "", "AT+CHLD"},
        {{"reject"}, nullptr, 1, "error: no incoming or waiting call to reject\n", "", "ATH"},
        {{"answer"}, nullptr, 1, "error: no incoming call to answer\n", "", "ATA"},
        {{"dtmf", "1"}, nullptr, 1, "error: no active call to send tones in\n", "", "AT+VTS"},
        {{"hangup"}, nullptr, 1, "error: no call to hang up\n", "", "AT+CHUP"},
        {{"hangup", "--held"}, nullptr, 1, "error: no held or waiting call to hang up\n", "", "AT+CHLD"},
        {{"hangup", "--active"}, nullptr, 1, "error: no active call to hang up\n", "", "AT+CHLD"},
        /* Texts the library would refuse, with the reason and nothing sent. */
        {{"dial", "12ab"}, nullptr, 1, "error: 'a' is not a dial character\n", "", "ATD"},
        {{"dial", ""}, nullptr, 1, "error: the number is empty\n", "", "ATD"},
        {{"dial", "+" + many}, nullptr, 1, "error: the number has more than 80 digits\n", "", "ATD"},
        {{"dial", "030\n123"}, nullptr, 1, "error: the byte 0x0a is not a dial character\n", "", "ATD"},
        {{"smsc", "+86,145"}, nullptr, 1, "error: ',' is not a digit, '*' or '#'\n", "", "AT+CSCA="},
        {{"smsc", "49+171"}, nullptr, 1, "error: '+' may only come first in the address\n", "", "AT+CSCA="},
        {{"smsc", "+"}, nullptr, 1, "error: the address has no digits\n", "", "AT+CSCA="},
        {{"ussd", "*100#\""}, nullptr, 1, "error: '\"' is not a character a USSD string can carry\n", "", "AT+CUSD=1,"},
        /* A reply is checked before the code is sent. */
        {{"ussd", "*101#", "1;2"}, nullptr, 1, "error: ';' is not a character a USSD string can carry\n", "",
         "AT+CUSD=1,"},
        {{"ussd", std::string(183, '1')}, nullptr, 1, "error: the USSD string has more than 182 characters\n", "",
         "AT+CUSD=1,"},
        /* The toolkit's main menu has three items: a fourth is refused from the menu shown. */
        {{"stk", "menu"}, nullptr, 0, "", "3  Send report", ""},
        {{"stk", "select", "9"}, nullptr, 1, "error: item 9 is not among the items shown (1, 2, 3)\n", "", "AT+JSELM=9"},
        {{"stk", "select", "2"}, nullptr, 0, "", "36 (select item)", ""},
        {{"stk", "select", "2"}, nullptr, 0, "", "Voucher code", ""},
        /* The answer from standard input, kept off the command line. */
        {{"stk", "input", "-"}, "4711\n", 0, "", "Voucher 4711 accepted", ""},
        {{"stk", "ok"}, nullptr, 0, "", "37 (set up menu)", ""},
        /* A refused network: the library went back to automatic selection. */
        {{"select", "26203"}, nullptr, 1,
         "error: the network 26203 was not taken: the modem went back to automatic selection\n", "0 (automatic)", ""},
        {{"select", "26202"}, nullptr, 0, "", "1 (manual)", ""},
    });
    EXPECT_TRUE(sent_line_starting(s, "AT+COPS=1,2,\"26203\""));

    /* The text of a message from standard input. */
    const RunResult piped = run_task({{"--json", "sms", "send", "+4917012345", "-"}, "hi from a pipe\n", 0, "", "", ""});
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    const json at_modem = json::parse(s.modemctl({"--json", "sms", "sent"}).out, nullptr, false);
    ASSERT_EQ(at_modem.value("sent", json::array()).size(), 1u) << at_modem.dump();
    const json text = s.rilc_json({"sms", "decode", at_modem["sent"][0]["pdu"].get<std::string>()});
    EXPECT_EQ(text.value("text", ""), "hi from a pipe") << text.dump();

    /* The network refuses the credentials: the PPP service's exit code, in words. */
    ASSERT_EQ(s.modemctl({"credentials", "web", "s3cret"}).exit_code, 0);
    const RunResult refused = s.rilc({"connect", "internet", "web", "wrong", "1"});
    EXPECT_EQ(refused.exit_code, 1) << refused.out;
    EXPECT_EQ(refused.err, "error: SETUP_DATA_CALL: RIL_E_GENERIC_FAILURE\n"
                           "error: the data call failed: the network refused the credentials (user name or password), "
                           "PPP exit code 19\n");
    EXPECT_EQ(refused.out, "");
    /* Refused again: the same code cannot tell this call's failure from the one before. */
    const RunResult again = s.rilc({"connect", "internet", "web", "wrong", "1"});
    EXPECT_EQ(again.exit_code, 1) << again.out;
    EXPECT_NE(again.err.find("PPP exit code 19 (unchanged since before this call)\n"), std::string::npos) << again.err;
    expect_no_violations(s);
}

TEST(RilcTasks, CallTasksActOnTheCallsThereAre)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));
    ASSERT_EQ(s.modemctl({"call", "incoming", "0301111"}).exit_code, 0);
    ASSERT_TRUE(calls_become(s, {4}));
    call_task(s, {"answer"}, "ATA", {0});
    waiting_call(s, "0302222", {0, 5});

    const std::string alone = "error: call 1 cannot be ended alone: a hang-up ends every call in progress (rilc "
                              "hangup --active ends the active calls, --held the held and waiting ones)\n";
    run_cases(s, {
        {{"dtmf", "12x"}, nullptr, 1, "error: 'x' is not a DTMF tone\n", "", "AT+VTS"},
        {{"hangup", "1"}, nullptr, 1, alone, "", "AT+CHUP"},
        {{"hangup", "7"}, nullptr, 1, "error: no call 7\n", "", "AT+CHUP"},
        {{"separate", "1"}, nullptr, 1, "error: call 1 is not in a conference\n", "", "AT+CHLD=21"},
        {{"conference"}, nullptr, 1, "error: no active and held call to join\n", "", "AT+CHLD=3"},
        {{"hold"}, nullptr, 0, "", "holding", ""},
    });
    ASSERT_TRUE(calls_become(s, {1, 0}));
    EXPECT_TRUE(sent_line_starting(s, "AT+CHLD=2"));

    /* The active call ends, the held one is taken back. */
    call_task(s, {"hangup", "--active"}, "AT+CHLD=1", {0});
    waiting_call(s, "0303333", {0, 5});
    call_task(s, {"hangup", "--held"}, "AT+CHLD=0", {0});

    /* A hang-up ends every call in progress and says which; the waiting one then rings. */
    waiting_call(s, "0304444", {0, 5});
    call_task(s, {"hold"}, "AT+CHLD=2", {1, 0});
    waiting_call(s, "0305555", {1, 0, 5});
    run_cases(s, {{{"hangup"}, nullptr, 0, "", "calls ended:  1, 2\n\ncall:         3\n", ""}});
    ASSERT_TRUE(calls_become(s, {4}));

    /* The one call there is can be ended by its index. */
    call_task(s, {"answer"}, "ATA", {0});
    const RunResult by_index = s.rilc({"hangup", "3"});
    EXPECT_EQ(by_index.exit_code, 0) << by_index.err;
    EXPECT_EQ(by_index.out, "calls ended:  3\n\nno calls\n");
    expect_no_violations(s);
}

TEST(RilcTasks, CodesTheCardDoesNotWantAreNotSent)
{
    StackOptions o;
    o.sim = "pin";
    Stack s(o);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.wait_radio_state("RADIO_STATE_SIM_LOCKED_OR_ABSENT"));
    const std::string wants_pin = "error: the card wants the PIN (rilc pin <pin>)\n";
    run_cases(s, {
        {{"puk", "12345678", "4321"}, nullptr, 1, wants_pin, "", "AT+CPIN=\"12345678\""},
        {{"pin", "change", "1234", "4321"}, nullptr, 1, wants_pin, "", "AT+CPWD"},
    });

    /* The last PIN try spent: the card wants its PUK. */
    ASSERT_EQ(s.modemctl({"sim-retries", "1", "10"}).exit_code, 0);
    const RunResult wrong = s.rilc({"pin", "1111"});
    EXPECT_EQ(wrong.exit_code, 1) << wrong.out;
    EXPECT_NE(wrong.err.find("RIL_E_PASSWORD_INCORRECT"), std::string::npos) << wrong.err;
    run_cases(s, {
        {{"pin", "1234"}, nullptr, 1, "error: the card wants the PUK (rilc puk <puk> <new pin>)\n", "",
         "AT+CPIN=\"1234\""},
        {{"puk", "-", "-"}, "12345678\n4321\n", 0, "", "PUK accepted, new PIN set", ""},
    });
    ASSERT_TRUE(s.wait_radio_state("RADIO_STATE_SIM_READY"));
    run_cases(s, {{{"pin", "4321"}, nullptr, 1, "error: the card wants no code: it is unlocked\n", "", "AT+CPIN=\"4321\""}});
    expect_no_violations(s);
}

} // namespace
} // namespace e2e

/* USSD and the SIM toolkit through rilc, rild, the library and the simulated modem. */
#include "stack.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace e2e {
namespace {

using json = nlohmann::json;

// Compares whole lines exactly, so parameters and quoting count too. It reads the simulator's log
// once without waiting, so call it after the rilc command that causes the line has returned.
bool received(Stack &s, const std::string &line)
{
    const std::vector<std::string> lines = s.modem().received();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(UssdTask, BalanceAnsweredInUcs2ReachesRilcAsTextAndAQuestionIsAnswered)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));

    RunResult balance = s.rilc({"ussd", "*100#"});
    ASSERT_EQ(balance.exit_code, 0) << balance.err;
    EXPECT_NE(balance.out.find("0 (done)"), std::string::npos) << balance.out;
    // The three escaped bytes are the euro sign in UTF-8: U+20AC becomes E2 82 AC.
    EXPECT_NE(balance.out.find("Balance: 12,50 \xE2\x82\xAC"), std::string::npos) << balance.out;
    EXPECT_TRUE(received(s, "AT+CUSD=1,\"*100#\",15"));

    // The trailing "1" answers the question that *101# raises, so one run prints two JSON lines:
    // the question (type 1), then the closing text (type 0).
    RunResult asked = s.rilc({"--json", "ussd", "*101#", "1"});
    ASSERT_EQ(asked.exit_code, 0) << asked.err;
    const size_t nl = asked.out.find('\n');
    ASSERT_NE(nl, std::string::npos) << asked.out;
    json question = json::parse(asked.out.substr(0, nl), nullptr, false);
    // If nothing follows the newline, this parses an empty string; with exceptions off that yields
    // a discarded value, which fails the comparison below instead of throwing here.
    json answer = json::parse(asked.out.substr(nl + 1), nullptr, false);
    EXPECT_EQ(question.value("type", -1), 1) << asked.out;
    EXPECT_EQ(answer, (json{{"type", 0}, {"type_name", "done"}, {"text", "Data left: 1.5 GB"}})) << asked.out;

    json cancelled = json::parse(s.rilc({"--json", "ussd-cancel"}).out, nullptr, false);
    EXPECT_EQ(cancelled, (json{{"session", "ended"}}));
    EXPECT_TRUE(received(s, "AT+CUSD=2"));

    // Placed in the command as above, this would read AT+CUSD=1,"*100#";+CFUN=0",15: the quote
    // ends the string early and a second command follows.
    RunResult unsafe = s.rilc({"ussd", "*100#\";+CFUN=0"});
    EXPECT_EQ(unsafe.exit_code, 1) << unsafe.out;
    expect_no_violations(s);
}

TEST(ToolkitTask, MainMenuAtSimReadyThenSelectAnswerAndEnd)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));
    // The search starts at the log's first line, so it also matches when the message was written
    // before this call.
    ASSERT_TRUE(s.wait_for_log("RIL: \\[STK\\]onSIMReady: SIM is READY now, we can set up main menu"));

    RunResult menu = s.rilc({"stk", "menu"});
    ASSERT_EQ(menu.exit_code, 0) << menu.err;
    EXPECT_NE(menu.out.find("37 (set up menu)"), std::string::npos) << menu.out;
    EXPECT_NE(menu.out.find("2  Services"), std::string::npos) << menu.out;

    RunResult sub = s.rilc({"stk", "select", "2"});
    ASSERT_EQ(sub.exit_code, 0) << sub.err;
    EXPECT_NE(sub.out.find("36 (select item)"), std::string::npos) << sub.out;
    EXPECT_TRUE(received(s, "AT+JSELM=2"));

    // The same argument now picks from the submenu opened by the previous step, so it goes out as
    // AT+JSELI rather than AT+JSELM; the order of these steps matters.
    RunResult question = s.rilc({"--json", "stk", "select", "2"});
    ASSERT_EQ(question.exit_code, 0) << question.err;
    json asked = json::parse(question.out, nullptr, false);
    EXPECT_EQ(asked.value("type", 0), 35) << question.out;
    EXPECT_EQ(asked.value("text", ""), "Voucher code") << question.out;
    EXPECT_TRUE(received(s, "AT+JSELI=2"));

    RunResult shown = s.rilc({"stk", "input", "1234"});
    ASSERT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_NE(shown.out.find("Voucher 1234 accepted"), std::string::npos) << shown.out;
    EXPECT_TRUE(received(s, "AT+JINPR=2,****")); /* the simulator masks toolkit input in its log too */

    // Confirming the displayed text ends the exchange, and the main menu (37) is what rilc prints
    // next.
    RunResult ended = s.rilc({"stk", "ok"});
    ASSERT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_NE(ended.out.find("37 (set up menu)"), std::string::npos) << ended.out;
    EXPECT_TRUE(received(s, "AT+JDISTR"));
    expect_no_violations(s);
}

} // namespace
} // namespace e2e

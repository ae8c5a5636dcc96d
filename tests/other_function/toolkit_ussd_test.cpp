/* The SIM toolkit bridge and USSD driven as the daemon does: modem lines in, reports out;
 * requests in, AT commands and completions out. */
#include "bringup_fixture.h"

#include <string>
#include <vector>

namespace {

/* Proactive commands as the modem shows them (TS 102.223 BER-TLV). */
constexpr const char *kMainMenu = "D0278103012500820281828507546F6F6C6B69748F080142616C616E63658F09025365727669636573";
// A second main menu with other content, so that a test can tell which of the two was stored last.
constexpr const char *kOtherMenu = "D00F8103012500820281828504546F6F6C";
// The command type is 24, select item, where the main menus have 25, set up menu. This one arrives
// in a +JSTI line and the main menus in +JSTM.
constexpr const char *kSubMenu = "D024810302240082028182850853657276696365738F05014E6577738F080257656174686572";
constexpr const char *kDisplayText = "D0198103032180820281828D0E0442616C616E6365203520455552";
/* Ends with the response length object 91 02: its length byte is the input code, '2'. */
constexpr const char *kGetInput = "D01A8103042300820281828D0B04456E74657220636F646591020108";

/* Command details, device identities and result header of a terminal response. */
const std::string kHead = "8103012400" "82028281" "8301";

// Gives the tests both directions of the toolkit bridge. lines() feeds modem lines in, and
// proactive() lists the commands the daemon was told about; sent_by() makes a request and returns
// the AT commands it led to. The library remembers things between these calls, such as the stored
// menu, the input code of the last get-input line and whether a display is still unanswered. The
// order of calls inside a test is therefore part of what it checks.
class Toolkit : public BringUp {
  protected:
    // Collects the reports since the start of the test, in order. A report without a string is
    // kept as an empty entry, so it still shows up in a comparison.
    std::vector<std::string> proactive()
    {
        std::vector<std::string> out;
        for (const Unsolicited &u : daemon.unsolicited())
            if (u.code == RIL_UNSOL_STK_PROACTIVE_COMMAND) out.push_back(u.strings.empty() ? "" : u.strings[0]);
        return out;
    }

    /* Sends the lines, then a marker, and waits until the marker's report: everything the lines
     * caused where the lines were sorted has happened. */
    void lines(std::vector<std::string> sent)
    {
        // Counted before anything is sent, so a marker from an earlier call cannot end the wait:
        // with one already seen, it waits for the second.
        const size_t markers = daemon.count_unsolicited(RIL_UNSOL_NITZ_TIME_RECEIVED);
        for (const std::string &l : sent) modem.send_line(l);
        modem.send_line("%CTZV: \"marker\"");
        ASSERT_TRUE(daemon.wait_unsolicited(RIL_UNSOL_NITZ_TIME_RECEIVED, markers + 1));
    }

    Completion text_request(int code, const std::string &text)
    {
        // The length includes the terminating NUL. The const_cast only fits the parameter type;
        // the text belongs to the caller, so the request must not write to it.
        return daemon.request(code, const_cast<char *>(text.c_str()), text.size() + 1);
    }

    /* The commands the modem received from the start of this request on. */
    std::vector<std::string> sent_by(int code, const std::string &text, RIL_Errno expected = RIL_E_SUCCESS)
    {
        modem.clear_commands();
        EXPECT_EQ(text_request(code, text).error, expected) << text;
        return modem.commands();
    }

    using Cmds = std::vector<std::string>;
};

TEST_F(Toolkit, MainMenuOfTheInitialisationIsReportedOnceTheSimIsReady)
{
    // Scripted before the bring-up, because the menu is asked for during initialisation.
    modem.answer("AT+JSTM", {std::string("+JSTM: ") + kMainMenu, "OK"});
    start_to_sim_ready();
    ASSERT_TRUE(daemon.wait_until([&] { return !proactive().empty(); }));
    // Lets anything still under way arrive, so that a second report of the same menu would make
    // the comparison fail.
    daemon.drain();
    EXPECT_EQ(proactive(), (Cmds{kMainMenu}));
}

TEST_F(Toolkit, MenuLineWhileReadyIsReportedAtOnceAndReplacesTheStoredMenu)
{
    start_to_sim_ready();
    EXPECT_TRUE(proactive().empty()); /* the modem had no menu at initialisation */
    // The last line has no D0: it is not reported, and it does not replace the stored menu either.
    lines({std::string("+JSTM: ") + kMainMenu, std::string("+JSTM: 1,") + kOtherMenu, "+JSTM: no menu"});
    EXPECT_EQ(proactive(), (Cmds{kMainMenu, kOtherMenu}));
    // The stored menu is shared with the library's own threads, so it is read only under its
    // mutex.
    std::lock_guard<std::mutex> lock(s_set_up_menu_mutex);
    EXPECT_STREQ(s_set_up_menu, kOtherMenu);
}

TEST_F(Toolkit, OverlongMenuIsKeptToTheBufferSize)
{
    start_to_sim_ready();
    // 5002 characters, of which 4096 are kept. The terminator comes on top of those.
    std::string huge = "D0" + std::string(5000, 'A');
    lines({"+JSTM: " + huge});
    std::lock_guard<std::mutex> lock(s_set_up_menu_mutex);
    EXPECT_EQ(std::strlen(s_set_up_menu), 4096u);
}

TEST_F(Toolkit, SessionEndFetchesTheMainMenuAgainAfterADelay)
{
    start_to_sim_ready();
    modem.answer("AT+JSTM", {std::string("+JSTM: ") + kMainMenu, "OK"});
    // The bring-up has already sent AT+JSTM once. Without clearing, the wait below would be
    // satisfied by that old command.
    modem.clear_commands();
    lines({"+JEND"});
    ASSERT_TRUE(modem.wait_for("AT+JSTM"));
    ASSERT_TRUE(daemon.wait_until([&] { return !proactive().empty(); }));
    EXPECT_EQ(proactive().back(), kMainMenu);
}

/* The card needs a moment after the session before it gives the menu again: the fetch waits a
 * second on the event thread. */
TEST_F(Toolkit, SessionEndAsksForTheMenuOneSecondLater)
{
    start_to_sim_ready();
    const size_t before = daemon.timed_callback_delays().size();
    modem.clear_commands();
    lines({"+JEND"});
    const std::vector<std::chrono::microseconds> delays = daemon.timed_callback_delays();
    ASSERT_EQ(delays.size(), before + 1);
    EXPECT_EQ(delays.back(), std::chrono::seconds(1));
    ASSERT_TRUE(modem.wait_for("AT+JSTM"));
}

// Each kind of line is sent once with a command and once with a bare number. The numbers contain
// no D0 and must not show up as reports.
TEST_F(Toolkit, SubMenuDisplayTextAndInputAreForwardedFromTheirD0)
{
    start_to_sim_ready();
    lines({std::string("+JSTI: ") + kSubMenu, "+JSTI: 0", std::string("+JDIST: ") + kDisplayText, "+JDIST: 1",
           std::string("+JGINP: ") + kGetInput, "+JGINP: 5"});
    EXPECT_EQ(proactive(), (Cmds{kSubMenu, kDisplayText, kGetInput}));
}

TEST_F(Toolkit, SentMessageIsReportedAsTheFixedSendCommand)
{
    start_to_sim_ready();
    lines({"+JSMSR: 1"});
    size_t events = 0;
    for (const Unsolicited &u : daemon.unsolicited())
        if (u.code == RIL_UNSOL_STK_EVENT_NOTIFY) {
            ++events;
            EXPECT_EQ(u.strings.at(0), "D02281031513018202818385078053D190014E2D8B0E010005810180F600000443584846");
            // The length is that of the text without its NUL: 36 bytes written as 72 hex digits.
            EXPECT_EQ(u.length, 72u);
        }
    // Makes sure the loop checked something; with no event at all its checks would pass unseen.
    EXPECT_EQ(events, 1u);
}

// The modem's ERROR does not fail the request; only the envelope is judged. One that ends before
// its item fails, and nothing is sent.
TEST_F(Toolkit, EnvelopeSelectsTheMenuItem)
{
    start_to_sim_ready();
    modem.answer("AT+JSELM=10", {"ERROR"});
    EXPECT_EQ(sent_by(RIL_REQUEST_STK_SEND_ENVELOPE_COMMAND, "d3078202018190010a"), (Cmds{"AT+JSELM=10"}));
    EXPECT_EQ(sent_by(RIL_REQUEST_STK_SEND_ENVELOPE_COMMAND, "d381078202018190010c"), (Cmds{"AT+JSELM=12"}));
    EXPECT_EQ(sent_by(RIL_REQUEST_STK_SEND_ENVELOPE_COMMAND, "d3078202018190", RIL_E_GENERIC_FAILURE), Cmds{});
}

TEST_F(Toolkit, SelectItemAndInputAnswersReachTheModem)
{
    start_to_sim_ready();
    EXPECT_EQ(sent_by(RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE, kHead + "00900112"), (Cmds{"AT+JSELI=18"}));
    /* No get-input line yet: its code is not '2', so 8-bit input is not passed on. */
    EXPECT_EQ(sent_by(RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE, kHead + "008d0404313233"), Cmds{});
    // Stores the code '2', so the response that was dropped just above now goes through. UCS2
    // input does not depend on this code: the parser table has it accepted with '0' as well.
    lines({std::string("+JGINP: ") + kGetInput});
    EXPECT_EQ(sent_by(RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE, kHead + "008d0404313233"), (Cmds{"AT+JINPR=2,123"}));
    EXPECT_EQ(sent_by(RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE, kHead + "008d0708feff00410042"),
              (Cmds{"AT+JINPR=3,41004200"}));
    EXPECT_EQ(sent_by(RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE, kHead + "008d0404313b33", RIL_E_GENERIC_FAILURE),
              Cmds{});
    // A quote inside the UCS2 digits is not hex, so the response is refused before it can reach
    // the quoted or unquoted part of a command.
    EXPECT_EQ(sent_by(RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE, kHead + "008d0708feff0041\"0;", RIL_E_GENERIC_FAILURE),
              Cmds{});
}

TEST_F(Toolkit, InputTextStaysOutOfTheLog)
{
    start_to_sim_ready();
    lines({std::string("+JGINP: ") + kGetInput});
    EXPECT_EQ(sent_by(RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE, kHead + "008d0504393837"), (Cmds{"AT+JINPR=2,987"}));
    // Both forms are searched, since the hex digits would give away the input as well as the plain
    // text. The check after the loop shows that the command was logged, only with its text masked.
    for (const hostplatform::LogLine &l : hostplatform::log_captured()) {
        EXPECT_EQ(l.msg.find("987"), std::string::npos) << l.msg;
        EXPECT_EQ(l.msg.find("393837"), std::string::npos) << l.msg;
    }
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[STK]requestTerminalResponse:cmd_terminal_response = AT+JINPR=2,****"));
}

/* A hidden entry is masked from its first character on: the text string object's header (tag,
 * length, coding scheme) stays readable, none of the text does. */
TEST_F(Toolkit, HiddenInputIsMaskedFromItsFirstCharacter)
{
    start_to_sim_ready();
    lines({std::string("+JGINP: ") + kGetInput});
    hostplatform::log_capture_start();
    EXPECT_EQ(sent_by(RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE, kHead + "008d050431323334"), (Cmds{"AT+JINPR=2,1234"}));
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[STK]requestTerminalResponse: data = " + kHead + "008d0504**** "));
    EXPECT_EQ(sent_by(RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE, kHead + "008d0908feff0031003200330034"),
              (Cmds{"AT+JINPR=3,3100320033003400"}));
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[STK]requestTerminalResponse: data = " + kHead + "008d0908**** "));
    for (const hostplatform::LogLine &l : hostplatform::log_captured()) {
        EXPECT_EQ(l.msg.find("31323334"), std::string::npos) << l.msg;
        EXPECT_EQ(l.msg.find("1234"), std::string::npos) << l.msg;
        EXPECT_EQ(l.msg.find("feff"), std::string::npos) << l.msg;
        EXPECT_EQ(l.msg.find("3100"), std::string::npos) << l.msg;
    }
}

TEST_F(Toolkit, BareResultsAnswerADisplayTextOnceAndGoBack)
{
    start_to_sim_ready();
    const std::string performed = kHead + "00", ended = kHead + "10", back = kHead + "11";
    EXPECT_EQ(sent_by(RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE, performed), Cmds{});
    lines({"+JDIST: 1"}); /* no command to forward, yet a display is answered */
    // The further object makes this no bare result, so the open display is neither answered nor
    // used up. The next response answers it once, and the one after that finds nothing open.
    EXPECT_EQ(sent_by(RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE, performed + "0d0100"), Cmds{});
    EXPECT_EQ(sent_by(RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE, performed), (Cmds{"AT+JDISTR"}));
    EXPECT_EQ(sent_by(RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE, performed), Cmds{});
    EXPECT_EQ(sent_by(RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE, ended), Cmds{});
    lines({std::string("+JGINP: ") + kGetInput});
    // The get-input line opened something to go back from, so "ended" now sends AT+JBK=1, but only
    // once. "Back" needs no such line and sends the command each time.
    EXPECT_EQ(sent_by(RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE, ended), (Cmds{"AT+JBK=1"}));
    EXPECT_EQ(sent_by(RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE, ended), Cmds{});
    EXPECT_EQ(sent_by(RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE, back), (Cmds{"AT+JBK=1"}));
    EXPECT_EQ(sent_by(RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE, back), (Cmds{"AT+JBK=1"}));
}

// Here the result goes to the daemon and not to the modem: no AT command, but one session end
// report.
TEST_F(Toolkit, NoResponseFromTheUserEndsTheSession)
{
    start_to_sim_ready();
    EXPECT_EQ(sent_by(RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE, kHead + "12"), Cmds{});
    EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_STK_SESSION_END), 1u);
}

using Ussd = Toolkit;

TEST_F(Ussd, StringIsSentAsGivenAndAModemErrorStillSucceeds)
{
    start_to_sim_ready();
    // The request succeeds once the string has been sent, whatever the modem answers. A string
    // that could break out of its quotes fails without any command, and so does a request without
    // data.
    modem.answer("AT+CUSD=1,\"*100#\",15", {"+CME ERROR: 100"});
    EXPECT_EQ(sent_by(RIL_REQUEST_SEND_USSD, "*100#"), (Cmds{"AT+CUSD=1,\"*100#\",15"}));
    for (const char *unsafe : {"*100\"#", "*100#;+CFUN=0", "*100#\r\nATD123;"})
        EXPECT_EQ(sent_by(RIL_REQUEST_SEND_USSD, unsafe, RIL_E_GENERIC_FAILURE), Cmds{}) << unsafe;
    modem.clear_commands();
    EXPECT_EQ(daemon.request(RIL_REQUEST_SEND_USSD).error, RIL_E_GENERIC_FAILURE);
    EXPECT_TRUE(modem.commands().empty());
}

/* 23.038 §6.1.2.3: 182 characters of the default alphabet fill the 160 octets of a USSD string. */
TEST_F(Ussd, StringsUpToTheirLongestLengthAreSent)
{
    start_to_sim_ready();
    const std::string longest = "*" + std::string(180, '1') + "#";
    ASSERT_EQ(longest.size(), 182u);
    EXPECT_EQ(sent_by(RIL_REQUEST_SEND_USSD, longest), (Cmds{"AT+CUSD=1,\"" + longest + "\",15"}));
    const std::string over = "*" + std::string(181, '1') + "#";
    EXPECT_EQ(sent_by(RIL_REQUEST_SEND_USSD, over, RIL_E_GENERIC_FAILURE), Cmds{});
    EXPECT_EQ(sent_by(RIL_REQUEST_SEND_USSD, "", RIL_E_GENERIC_FAILURE), Cmds{});
}

TEST_F(Ussd, CharactersBeyondTheBmpReachTheDaemonAsUtf8)
{
    start_to_sim_ready();
    /* "Hi" and U+1F600 in UCS2 (a surrogate pair), then a text with a lone high surrogate. */
    lines({"+CUSD: 0,\"00480069D83DDE00\",72", "+CUSD: 0,\"D83D0021\",72"});
    std::vector<std::string> texts;
    for (const Unsolicited &u : daemon.unsolicited())
        if (u.code == RIL_UNSOL_ON_USSD && u.strings.size() == 2) texts.push_back(u.strings[1]);
    EXPECT_EQ(texts, (std::vector<std::string>{"Hi\xF0\x9F\x98\x80", "\xEF\xBF\xBD!"}));
}

// Unlike sending, cancelling passes the modem's ERROR on as a failure. The count of two shows that
// both requests did reach the modem.
TEST_F(Ussd, CancelJudgesTheModemsAnswer)
{
    start_to_sim_ready();
    EXPECT_EQ(daemon.request(RIL_REQUEST_CANCEL_USSD).error, RIL_E_SUCCESS);
    modem.answer("AT+CUSD=2", {"ERROR"});
    EXPECT_EQ(daemon.request(RIL_REQUEST_CANCEL_USSD).error, RIL_E_GENERIC_FAILURE);
    EXPECT_EQ(modem.count("AT+CUSD=2"), 2u);
}

TEST_F(Ussd, NetworkAnswersAreReportedDecodedWithTheirType)
{
    start_to_sim_ready();
    // Four lines give three reports, because "x" is no mode. The type is passed as text. A line
    // without a text gives a null second string, and scheme 76 leaves the hex digits as they came.
    lines({"+CUSD: 1,\"004100420043\",72", "+CUSD: 2", "+CUSD: 0,\"4142\",76", "+CUSD: x"});
    std::vector<std::vector<std::string>> reports;
    for (const Unsolicited &u : daemon.unsolicited())
        if (u.code == RIL_UNSOL_ON_USSD) {
            reports.push_back(u.strings);
            EXPECT_EQ(u.length, 2 * sizeof(char *));
        }
    EXPECT_EQ(reports, (std::vector<std::vector<std::string>>{{"1", "ABC"}, {"2", "(null)"}, {"0", "4142"}}));
}

} // namespace

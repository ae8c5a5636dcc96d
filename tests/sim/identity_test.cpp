/* Identity queries and the OEM string hook. */
#include "sim_fixture.h"

namespace {

using Identity = SimRequests;

// Each script is stored in the simulated modem before the request that reads it. The expected
// payload is the whole answer line, so the leading BD_ of the version stays in.
TEST_F(Identity, AnswerLinesComeBackUnchanged)
{
    modem.answer("AT+CGMR", {"BD_W_A1V2.3.1B07", "OK"});
    modem.answer("AT+CIMI", {"001010123456789", "OK"});
    modem.answer("AT+CGSN", {"356938035643809", "OK"});
    Completion c = daemon.request(RIL_REQUEST_BASEBAND_VERSION);
    EXPECT_EQ(c.error, RIL_E_SUCCESS);
    EXPECT_EQ(text_payload(c), "BD_W_A1V2.3.1B07");
    c = daemon.request(RIL_REQUEST_GET_IMSI);
    EXPECT_EQ(text_payload(c), "001010123456789");
    c = daemon.request(RIL_REQUEST_GET_IMEI);
    EXPECT_EQ(text_payload(c), "356938035643809");
    // This request reads the AT+CGSN answer scripted for the IMEI, and its payload is the last two
    // of the fifteen digits: 356938035643809 gives 09.
    c = daemon.request(RIL_REQUEST_GET_IMEISV);
    EXPECT_EQ(c.error, RIL_E_SUCCESS);
    EXPECT_EQ(text_payload(c), "09") << "the fourteenth digit and the check digit";
}

TEST_F(Identity, AnswersWithoutTheirLineFail)
{
    // The first row differs from the accepted version line by the missing BD_ alone. An OK with no
    // line before it fails as well, and so does a serial number of one digit, too short to yield
    // two.
    const struct {
        int request;
        const char *command;
        std::vector<std::string> answer;
    } kCases[] = {
        {RIL_REQUEST_BASEBAND_VERSION, "AT+CGMR", {"W_A1V2.3.1B07", "OK"}},
        {RIL_REQUEST_BASEBAND_VERSION, "AT+CGMR", {"ERROR"}},
        {RIL_REQUEST_GET_IMSI, "AT+CIMI", {"+CME ERROR: 10"}},
        {RIL_REQUEST_GET_IMSI, "AT+CIMI", {"OK"}},
        {RIL_REQUEST_GET_IMEI, "AT+CGSN", {"ERROR"}},
        {RIL_REQUEST_GET_IMEISV, "AT+CGSN", {"7", "OK"}},
        {RIL_REQUEST_GET_IMEISV, "AT+CGSN", {"OK"}},
    };
    for (const auto &c : kCases) {
        modem.answer(c.command, c.answer);
        Completion done = daemon.request(c.request);
        // The message takes the front of the answer, so each row needs at least one line.
        EXPECT_EQ(done.error, RIL_E_GENERIC_FAILURE) << c.command << " " << c.answer.front();
        EXPECT_FALSE(done.has_response);
    }
}

TEST_F(Identity, OemHookSendsTheCommandInTheShapeOfItsCategory)
{
    modem.answer("AT+CSQ", {"+CSQ: 20,99", "OK"});
    modem.answer("AT+CGSN", {"356938035643809", "OK"});
    modem.answer("AT+CPOL?", {"+CPOL: 1,2,\"26201\"", "+CPOL: 2,2,\"26202\"", "OK"});
    modem.answer("ATI", {"OMBRIX", "E1750", "Revision: W_A1V2.3.1B07", "OK"});
    // The first string picks the category and the second is the command; singleline and multiline
    // also take the prefix their lines must carry. AT+CMUT=0 has no script in this test, so its
    // row rests on the modem's own reply.
    const struct {
        std::vector<std::optional<std::string>> texts;
        std::vector<std::string> lines;
    } kCases[] = {
        {{"singleline", "AT+CSQ", "+CSQ:"}, {"+CSQ: 20,99"}},
        {{"numeric", "AT+CGSN"}, {"356938035643809"}},
        {{"multiline", "AT+CPOL?", "+CPOL:"}, {"+CPOL: 1,2,\"26201\"", "+CPOL: 2,2,\"26202\""}},
        {{"multiline_no_prefix", "ATI"}, {"OMBRIX", "E1750", "Revision: W_A1V2.3.1B07"}},
        {{"no_result", "AT+CMUT=0"}, {}},
    };
    for (const auto &c : kCases) {
        Completion done = strings_request(RIL_REQUEST_OEM_HOOK_STRINGS, c.texts, true);
        EXPECT_EQ(done.error, RIL_E_SUCCESS) << *c.texts[1];
        EXPECT_EQ(done.strings, c.lines) << *c.texts[1];
        // A command without result lines succeeds with no response at all, not with an empty list.
        EXPECT_EQ(done.has_response, !c.lines.empty());
    }
    EXPECT_TRUE(hostplatform::log_contains("RIL", "p_cur = Revision: W_A1V2.3.1B07"));
}

TEST_F(Identity, OemHookRefusesBeforeSending)
{
    // Category names are case-sensitive, and a prefix that is absent or null is refused. A
    // carriage return ends an AT command line, so the text with AT+CFUN=0 behind one would run as
    // two commands.
    const std::vector<std::optional<std::string>> kCases[] = {
        {"SingleLine", "AT+CSQ", "+CSQ:"},
        {"singleline", "AT+CSQ"},
        {"multiline", "AT+CPOL?", std::nullopt},
        {"numeric"},
        {"numeric", std::nullopt},
        {"numeric", "AT+CGSN\rAT+CFUN=0"},
        {"no_result", "AT+CMGS=1\x1a"},
        {"no_result", "AT\x1b"},
        {"no_result", "AT\n"},
        {std::nullopt, "AT"},
        {},
    };
    for (const auto &texts : kCases) {
        Completion done = strings_request(RIL_REQUEST_OEM_HOOK_STRINGS, texts);
        EXPECT_EQ(done.error, RIL_E_GENERIC_FAILURE);
        EXPECT_FALSE(done.has_response);
    }
    EXPECT_TRUE(hostplatform::log_contains("RIL", "ERROR: requestOEMHookString: unknown category \"SingleLine\""));
    // The streamed front() is evaluated when the check fails, and the list then holds a command,
    // so it is not called on an empty one.
    EXPECT_TRUE(modem.commands().empty()) << modem.commands().front();
}

TEST_F(Identity, OemHookErrorAfterLinesFails)
{
    // One good line arrives before the error. The final result decides, and the line already
    // collected is dropped instead of being returned as a partial list.
    modem.answer("AT+CPOL?", {"+CPOL: 1,2,\"26201\"", "+CME ERROR: 3"});
    Completion done = strings_request(RIL_REQUEST_OEM_HOOK_STRINGS, {"multiline", "AT+CPOL?", "+CPOL:"});
    EXPECT_EQ(done.error, RIL_E_GENERIC_FAILURE);
    EXPECT_FALSE(done.has_response);
    EXPECT_TRUE(hostplatform::log_contains("RIL", "ERROR: requestOEMHookString() failed"));
}

} // namespace

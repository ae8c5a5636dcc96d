/* The OEM string hook driven as the daemon does: the shape each category sends its command in,
 * and the command lines it refuses before anything reaches the modem. */
#include "bringup_fixture.h"

#include <string>
#include <vector>

namespace {

TEST(OpensMessagePrompt, CommandsTheModemAnswersWithThePrompt)
{
    const struct {
        const char *command;
        bool prompt;
    } kCases[] = {
        {"AT+CMGS=20", true},
        {"AT+CMGS=\"+491701234567\"", true}, /* text mode */
        {"AT+CMGW=24,2", true},
        {"AT+CMGC=12", true},
        {"at+cmgs=20", true},
        {"AT+C MGS =20", true},
        {"AT+CMGS =20", true},
        {"AT+CFUN=1;+CMGS=20", true},
        {"AT+CNMA=0,12", true},               /* PDU mode acknowledgement with its PDU */
        {"AT+CNMA=2, 3", true},
        {"AT+CNMA", false},
        {"AT+CNMA=0", false},
        {"AT+CNMA=0,0", false},
        {"AT+CNMA=1;+CMGS=20", true},
        {"AT+CMGS=?", false},                 /* a test command: the ranges, no prompt */
        {"AT+CMGW=?", false},
        {"AT+CMGS?", false},
        {"AT+CMGSX=1", false},
        {"AT+CMGR=1", false},
        {"AT+CMSS=3", false},                 /* sent from storage: no prompt */
        {"AT+CMGL=4", false},
        {"AT+CPBW=1,\"+CMGS=1\",145,\"x\"", false}, /* inside a string */
        {"AT", false},
        {"", false},
    };
    for (const auto &c : kCases) EXPECT_EQ(opensMessagePrompt(c.command), c.prompt) << c.command;
    EXPECT_FALSE(opensMessagePrompt(nullptr));
}

class OemHook : public BringUp {
  protected:
    Completion hook(const std::vector<std::string> &texts)
    {
        std::vector<char *> ptrs;
        for (const std::string &t : texts) ptrs.push_back(const_cast<char *>(t.c_str()));
        return daemon.request(RIL_REQUEST_OEM_HOOK_STRINGS, ptrs.data(), ptrs.size() * sizeof(char *), true);
    }
};

/* A no-result command collects no line: what the modem answers before its final line is not
 * handed back, as a multi-line command would. */
TEST_F(OemHook, NoResultCategoryCollectsNoAnswerLines)
{
    modem.answer("ATI", {"OMBRIX", "E1750", "Revision: W_A1V2.3.1B07", "OK"});
    modem.answer("AT+CPOL?", {"+CPOL: 1,2,\"26201\"", "OK"});
    start_to_sim_ready();
    for (const char *command : {"ATI", "AT+CPOL?"}) {
        Completion done = hook({"no_result", command});
        EXPECT_EQ(done.error, RIL_E_SUCCESS) << command;
        EXPECT_FALSE(done.has_response) << command;
        EXPECT_TRUE(done.strings.empty()) << command;
    }
    EXPECT_EQ(modem.count("ATI"), 1u);
    /* The same command in the multi-line shape does hand them back. */
    Completion lines = hook({"multiline_no_prefix", "ATI"});
    EXPECT_EQ(lines.strings, (std::vector<std::string>{"OMBRIX", "E1750", "Revision: W_A1V2.3.1B07"}));
}

TEST_F(OemHook, CommandThatOpensTheMessagePromptIsRefusedBeforeSending)
{
    start_to_sim_ready();
    modem.clear_commands();
    const std::vector<std::vector<std::string>> kCases = {
        {"no_result", "AT+CMGS=20"},
        {"singleline", "AT+CMGW=24", "+CMGW:"},
        {"numeric", "AT+CNMA=0,12"},
        {"multiline_no_prefix", "AT+CFUN=1;+cmgs=20"},
    };
    for (const auto &texts : kCases) {
        Completion done = hook(texts);
        EXPECT_EQ(done.error, RIL_E_GENERIC_FAILURE) << texts[1];
        EXPECT_FALSE(done.has_response) << texts[1];
    }
    EXPECT_TRUE(modem.commands().empty()) << modem.commands().front();
    EXPECT_TRUE(hostplatform::log_contains(
        "RIL", "ERROR: requestOEMHookString: \"no_result\" would open the message prompt (+CMGS, +CMGW, +CMGC, "
               "+CNMA with a PDU); messages are sent with the message requests"));
    /* The channel is still free for the next command. */
    modem.answer("AT+CMGS=?", {"OK"});
    EXPECT_EQ(hook({"no_result", "AT+CMGS=?"}).error, RIL_E_SUCCESS);
    EXPECT_EQ(modem.count("AT+CMGS=?"), 1u);
}

} // namespace

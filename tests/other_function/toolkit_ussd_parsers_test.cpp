/* The readers of envelopes, terminal responses and "+CUSD:" lines, with captured texts. */
#include "ril_common.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs the text readers directly, without a modem or a daemon: envelopes give a menu item,
// terminal responses give a plan with the AT command to send, and "+CUSD:" lines give a decoded
// report. Most tests are tables whose loop prints the input or the row's name on a failure. The
// planner keeps two negative outcomes apart: Nothing for a response that calls for no command, and
// Refused for one whose content must not be passed on. Two smaller helpers, one that screens
// quoted parameters and one that finds the command text in a modem line, are checked at the end.
TEST(EnvelopeMenuItem, ReadsTheItemAfterEitherLengthForm)
{
    // With the short length form the item is the pair at characters 16 and 17, so "0a" gives 10.
    // The form with 81 before the length moves it to 18 and 19. Any text that has no complete hex
    // pair there gives -1.
    const struct {
        const char *envelope;
        int item;
    } kCases[] = {
        {"d3078202018190010a", 10},
        {"d30782020181900112", 18},
        {"d381078202018190010a", 10},  /* two-byte length: the item two characters later */
        {"D3078202018190010A", 10},    /* upper-case hex reads the same */
        {"d30782020181900101ff", 1},   /* trailing bytes are not looked at */
        {"d307820201819001", -1},      /* ends before the item */
        {"d3078202018190010", -1},     /* half an item */
        {"d307820201819001zz", -1},    /* not hex */
        {"", -1},
    };
    for (const auto &c : kCases) EXPECT_EQ(envelopeMenuItem(c.envelope), c.item) << c.envelope;
    EXPECT_EQ(envelopeMenuItem(nullptr), -1);
}

/* Command details, device identities, result header: the first 22 characters of each response. */
#define SELECT_ITEM_HEAD "8103012400" "82028281" "8301"
// Macros, so that they join with the string literals next to them in the tables. The two heads
// differ only in the command type, 24 against 23. The bridge tests send input text behind the 24
// head as well, so the plan follows from what comes after the head and not from this type.
#define GET_INPUT_HEAD "8103012300" "82028281" "8301"

using K = TerminalResponseKind;

TEST(PlanTerminalResponse, SelectItemAndInput)
{
    // After the head come the result 00 and one object. Tag 90 holds an item, so "900112" selects
    // 18. Tag 8d holds length, scheme and text: scheme 04 turns 313233 into 123, but only with
    // code '2'. Scheme 08 drops the mark feff and swaps the bytes of each character, so 00410042
    // is sent as 41004200. In 8-bit text, characters that could end the command or add a parameter
    // are refused.
    const struct {
        const char *name;
        const char *text;
        char codeFlag;
        K kind;
        const char *command;
    } kCases[] = {
        {"item 0x12", SELECT_ITEM_HEAD "00" "900112", '0', K::SelectItem, "AT+JSELI=18"},
        {"item upper case", SELECT_ITEM_HEAD "00" "90010A", '0', K::SelectItem, "AT+JSELI=10"},
        {"item cut short", SELECT_ITEM_HEAD "00" "9001", '0', K::Nothing, ""},
        {"item not hex", SELECT_ITEM_HEAD "00" "9001x1", '0', K::Refused, ""},
        {"8-bit 123 with code 2", GET_INPUT_HEAD "00" "8d0404313233", '2', K::Input, "AT+JINPR=2,123"},
        {"8-bit with another code", GET_INPUT_HEAD "00" "8d0404313233", '3', K::Nothing, ""},
        {"8-bit empty", GET_INPUT_HEAD "00" "8d0104", '2', K::Input, "AT+JINPR=2,"},
        {"8-bit tag upper case", GET_INPUT_HEAD "00" "8D0404313233", '2', K::Input, "AT+JINPR=2,123"},
        {"8-bit semicolon", GET_INPUT_HEAD "00" "8d0404313b33", '2', K::Refused, ""},
        {"8-bit carriage return", GET_INPUT_HEAD "00" "8d0404310d33", '2', K::Refused, ""},
        {"8-bit quote", GET_INPUT_HEAD "00" "8d0404312233", '2', K::Refused, ""},
        {"8-bit NUL", GET_INPUT_HEAD "00" "8d0404310033", '2', K::Refused, ""},
        {"8-bit line feed", GET_INPUT_HEAD "00" "8d0404310a33", '2', K::Refused, ""},
        {"8-bit Ctrl-Z", GET_INPUT_HEAD "00" "8d0404311a33", '2', K::Refused, ""},
        {"8-bit escape", GET_INPUT_HEAD "00" "8d0404311b33", '2', K::Refused, ""},
        {"8-bit comma, a parameter more unquoted", GET_INPUT_HEAD "00" "8d0404312c33", '2', K::Refused, ""},
        {"8-bit half a byte", GET_INPUT_HEAD "00" "8d040431323", '2', K::Refused, ""},
        {"8-bit not hex", GET_INPUT_HEAD "00" "8d04043132g3", '2', K::Refused, ""},
        {"UCS2 AB", GET_INPUT_HEAD "00" "8d0708feff00410042", '0', K::Input, "AT+JINPR=3,41004200"},
        {"UCS2 lower case letters", GET_INPUT_HEAD "00" "8d0508feff4e2d", '0', K::Input, "AT+JINPR=3,2D4E"},
        {"UCS2 only the mark", GET_INPUT_HEAD "00" "8d0308feff", '0', K::Input, "AT+JINPR=3,"},
        {"UCS2 part of a character", GET_INPUT_HEAD "00" "8d0708feff004100", '0', K::Refused, ""},
        {"UCS2 not hex", GET_INPUT_HEAD "00" "8d0708feff0041004x", '0', K::Refused, ""},
        {"other scheme", GET_INPUT_HEAD "00" "8d040031323300", '2', K::Nothing, ""},
        {"text without scheme", GET_INPUT_HEAD "00" "8d04", '2', K::Nothing, ""},
    };
    for (const auto &c : kCases) {
        const TerminalResponsePlan plan = planTerminalResponse(c.text, c.codeFlag);
        EXPECT_EQ(plan.kind, c.kind) << c.name;
        EXPECT_EQ(plan.command, c.command) << c.name;
    }
    // Counts the UCS2 characters behind the mark: 0041 and 0042 make two.
    EXPECT_EQ(planTerminalResponse(GET_INPUT_HEAD "00" "8d0708feff00410042", '0').inputGroups, 2);
}

TEST(PlanTerminalResponse, BareGeneralResults)
{
    // A bare result is exactly the 22 characters of the head plus one result byte. One digit less
    // or a further object gives Nothing, and so does a result without a meaning here, such as 20.
    const struct {
        const char *text;
        K kind;
    } kCases[] = {
        {SELECT_ITEM_HEAD "00", K::Performed},
        {SELECT_ITEM_HEAD "10", K::UserEnded},
        {SELECT_ITEM_HEAD "11", K::Backward},
        {SELECT_ITEM_HEAD "12", K::NoResponse},
        {SELECT_ITEM_HEAD "20", K::Nothing},
        {SELECT_ITEM_HEAD "00" "0d0100", K::Nothing}, /* a further object: no bare result */
        {SELECT_ITEM_HEAD "1", K::Nothing},
        {"8103", K::Nothing},
        {"", K::Nothing},
    };
    for (const auto &c : kCases) EXPECT_EQ(planTerminalResponse(c.text, '2').kind, c.kind) << c.text;
    EXPECT_EQ(planTerminalResponse(nullptr, '2').kind, K::Nothing);
}

TEST(ParseUssdReport, DecodesByCodingScheme)
{
    const struct {
        const char *line;
        int type;
        bool hasText, decoded;
        std::string text;
    } kCases[] = {
        {"+CUSD: 0,\"004100420043\",72", 0, true, true, "ABC"},          /* 0x48 UCS2 */
        {"+CUSD: 1,\"414243\",15", 1, true, true, "ABC"},                /* GSM default */
        {"+CUSD: 2", 2, false, false, ""},
        {"+CUSD: 0,\"4142\",76", 0, true, false, "4142"},                /* 0x4C reserved: raw */
        {"+CUSD: 0,\"004100420043\",17", 0, true, true, ""},            /* 0x11 plain: ends at 00 */
        {"+CUSD: 0,\"414243\"", 0, true, true, "ABC"},                   /* no scheme: 0 */
        {"+CUSD: 0,\"414243\",x", 0, true, true, "ABC"},                 /* unreadable scheme: 0 */
        {"+CUSD: 0,\"6f6b\",15", 0, true, true, "ok"},                   /* lower-case hex */
        {"+CUSD: 0,\"41424\",15", 0, true, true, "AB"},                  /* odd: last one dropped */
        {"+CUSD: 1,\"4F60597D\",72", 1, true, true, "\xE4\xBD\xA0\xE5\xA5\xBD"},
        {"+CUSD: 0,\"00E9\",328", 0, true, true, "\xC3\xA9"},            /* low 8 bits: 0x48 */
        {"+CUSD: 0,\"616263\",68", 0, true, true, "abc"},                /* 0x44 8-bit data */
        {"+CUSD: 0,\"\",72", 0, true, false, ""},                        /* empty UCS2 text */
        {"+CUSD: 4,", 4, true, true, ""},
        /* Beyond the BMP (U+1F600 between A and B): one four-byte character. */
        {"+CUSD: 0,\"0041D83DDE000042\",72", 0, true, true, "A\xF0\x9F\x98\x80" "B"},
        {"+CUSD: 0,\"D83D0041\",72", 0, true, true, "\xEF\xBF\xBD" "A"},     /* half a pair */
        /* Plain bytes of another character set are no UTF-8: U+FFFD for each; UTF-8 stays. */
        {"+CUSD: 0,\"41E942\",15", 0, true, true, "A\xEF\xBF\xBD" "B"},
        {"+CUSD: 0,\"C3A9\",15", 0, true, true, "\xC3\xA9"},
        {"+CUSD: 0,\"EDA080\",68", 0, true, true, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, /* a surrogate's bytes */
        {"+CUSD: 0,\"41\xff\",76", 0, true, false, "41\xEF\xBF\xBD"},        /* raw text, not UTF-8 */
        {"+CUSD: 5", 5, false, false, ""},
    };
    for (const auto &c : kCases) {
        UssdReport r;
        ASSERT_EQ(parseUssdReport(c.line, &r), 0) << c.line;
        EXPECT_EQ(r.type, c.type) << c.line;
        EXPECT_EQ(r.hasText, c.hasText) << c.line;
        EXPECT_EQ(r.decoded, c.decoded) << c.line;
        EXPECT_EQ(r.text, c.text) << c.line;
    }
}

// The two codes tell the cases apart: -1 when the line has no colon and so no values, -2 when
// there is a colon but no readable mode behind it.
TEST(ParseUssdReport, LinesWithoutAModeGiveNoReport)
{
    UssdReport r;
    EXPECT_EQ(parseUssdReport("+CUSD", &r), -1);
    EXPECT_EQ(parseUssdReport("+CUSD: ", &r), -2);
    EXPECT_EQ(parseUssdReport("+CUSD: ,\"41\",15", &r), -2);
    EXPECT_EQ(parseUssdReport("+CUSD: one", &r), -2);
}

TEST(EnCodeUssdStr, RefusedSchemeEmptiesTheOutput)
{
    // Starts with old content to show that a refusal clears the output and does not just leave it
    // alone.
    std::string out = "old";
    EXPECT_EQ(enCodeUssdStr(0x4C, "4142", &out), 0);
    EXPECT_EQ(out, "");
    // Like 4C, 5F has bits 2 and 3 both set, the alphabet that the coding scheme standard
    // reserves.
    EXPECT_EQ(enCodeUssdStr(0x5F, "4142", &out), 0);
    EXPECT_EQ(enCodeUssdStr(0x0F, nullptr, &out), 0);
    EXPECT_EQ(enCodeUssdStr(0x0F, "41", nullptr), 0);
    EXPECT_EQ(enCodeUssdStr(0x60, "4142", &out), 1); /* outside the general groups: plain */
    EXPECT_EQ(out, "AB");
}

// The text will stand between quotes in an AT command. A quote would close the parameter, a
// semicolon could start another command, and CR or LF would end the line. The control character 7F
// is refused too, while bytes above it pass, so UTF-8 text goes through. An empty text is
// accepted, but a null pointer is not.
TEST(IsSafeQuotedParameter, RefusesWhatEndsTheParameterTheCommandOrTheLine)
{
    EXPECT_TRUE(isSafeQuotedParameter("*100#"));
    EXPECT_TRUE(isSafeQuotedParameter(""));
    EXPECT_TRUE(isSafeQuotedParameter("*#06# \xc3\xa9"));
    EXPECT_FALSE(isSafeQuotedParameter("*100\"#"));
    EXPECT_FALSE(isSafeQuotedParameter("*100#;+CFUN=0"));
    EXPECT_FALSE(isSafeQuotedParameter("*100#\r"));
    EXPECT_FALSE(isSafeQuotedParameter("*100#\n"));
    EXPECT_FALSE(isSafeQuotedParameter("\x7f"));
    EXPECT_FALSE(isSafeQuotedParameter(nullptr));
}

// Whatever stands before the first D0, such as "1,", is skipped. The search is case-sensitive, so
// "d00a" is not found, and a line without D0 gives null.
TEST(ProactiveCommandText, StartsAtTheFirstD0)
{
    EXPECT_STREQ(proactiveCommandText("+JSTM: 1,D00A81"), "D00A81");
    EXPECT_STREQ(proactiveCommandText("+JSTI: D0D0"), "D0D0");
    EXPECT_EQ(proactiveCommandText("+JSTI: d00a"), nullptr);
    EXPECT_EQ(proactiveCommandText("+JDIST:"), nullptr);
    EXPECT_EQ(proactiveCommandText(nullptr), nullptr);
}

} // namespace

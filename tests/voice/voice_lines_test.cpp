/* The voice module's parsers of captured modem lines and its checks of what reaches a command. */
#include "at_secrets.h"
#include "voice.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// One +CLCC line and what callFromCLCCLine must make of it. In a row with valid false only the -1
// return is checked, so the zeros and empty values after it are fillers that are not compared. The
// number is optional because a line may be accepted while its number field is not.
struct ClccCase {
    const char *line;
    bool valid;
    RIL_CallState state;
    int index, isMT, isVoice, isMpty, toa;
    std::optional<std::string> number; /* nullopt: no number */
};

TEST(ClccLine, CapturedLines)
{
    // The numbers in a line are index, direction, state, mode and multiparty, then number and
    // type. isVoice is the inverse of mode: "3,0,0,1,0" has mode 1 and gives isVoice 0, while mode
    // 0 gives 1. A line may stop after multiparty, or after the comma that follows it, and then
    // has type 0. Once a number is there its type must be too, which is why "0301" without one is
    // refused.
    const ClccCase cases[] = {
        {"+CLCC: 1,0,0,0,0,\"+4917012345678\",145", true, RIL_CALL_ACTIVE, 1, 0, 1, 0, 145, "+4917012345678"},
        {"+CLCC: 1,0,2,0,0,\"03012345\",129", true, RIL_CALL_DIALING, 1, 0, 1, 0, 129, "03012345"},
        {"+CLCC: 1,0,3,0,0,\"03012345\",129", true, RIL_CALL_ALERTING, 1, 0, 1, 0, 129, "03012345"},
        {"+CLCC: 1,1,4,0,0", true, RIL_CALL_INCOMING, 1, 1, 1, 0, 0, std::nullopt},
        {"+CLCC: 2,1,5,0,0,\"+4930123\",145", true, RIL_CALL_WAITING, 2, 1, 1, 0, 145, "+4930123"},
        {"+CLCC: 1,0,1,0,1,\"0301\",129", true, RIL_CALL_HOLDING, 1, 0, 1, 1, 129, "0301"},
        {"+CLCC: 3,0,0,1,0,\"0301\",129", true, RIL_CALL_ACTIVE, 3, 0, 0, 0, 129, "0301"}, /* data mode */
        {"+CLCC: 1,1,4,0,0,\"Mailbox\",129", true, RIL_CALL_INCOMING, 1, 1, 1, 0, 129, std::nullopt},
        {"+CLCC: 1,1,4,0,0,\"\",128", true, RIL_CALL_INCOMING, 1, 1, 1, 0, 128, std::nullopt},
        {"+CLCC: 1,1,4,0,0,\"0301\",129,\"Alice\"", true, RIL_CALL_INCOMING, 1, 1, 1, 0, 129, "0301"},
        {"+CLCC: 1,0,0,0,0,", true, RIL_CALL_ACTIVE, 1, 0, 1, 0, 0, std::nullopt},
        {"+CLCC: 1,0,6,0,0,\"0301\",129", false, {}, 0, 0, 0, 0, 0, {}},
        {"+CLCC: 1,2,0,0,0,\"0301\",129", false, {}, 0, 0, 0, 0, 0, {}},
        {"+CLCC: 1,0,0,0,0,\"0301\"", false, {}, 0, 0, 0, 0, 0, {}},
        {"+CLCC: 1,0,0,0,0,\"0301\",abc", false, {}, 0, 0, 0, 0, 0, {}},
        {"+CLCC: 1,0,0,0,2", false, {}, 0, 0, 0, 0, 0, {}},
        {"+CLCC: 1,0,-1,0,0", false, {}, 0, 0, 0, 0, 0, {}},
        {"+CLCC: 1,0,0", false, {}, 0, 0, 0, 0, 0, {}},
        {"+CLCC:", false, {}, 0, 0, 0, 0, 0, {}},
        {"RING", false, {}, 0, 0, 0, 0, 0, {}},
    };
    for (const auto &c : cases) {
        // The parser takes a writable buffer, so each row works on its own copy. The copy lives to
        // the end of the loop body and so outlasts the checks of call.number.
        std::string copy = c.line;
        // Zeroed first, so that a field the parser does not set reads as 0 or null in the checks
        // below.
        RIL_Call call{};
        ASSERT_EQ(callFromCLCCLine(copy.data(), &call), c.valid ? 0 : -1) << c.line;
        if (!c.valid) continue;
        EXPECT_EQ(call.state, c.state) << c.line;
        EXPECT_EQ(call.index, c.index) << c.line;
        EXPECT_EQ(call.isMT, c.isMT) << c.line;
        EXPECT_EQ(call.isVoice, c.isVoice) << c.line;
        EXPECT_EQ(call.isMpty, c.isMpty) << c.line;
        EXPECT_EQ(call.toa, c.toa) << c.line;
        // A missing number, an empty one and a text such as "Mailbox" all have to end as a null
        // pointer. The type is still kept in the last two cases: 128 for the empty number, 129 for
        // "Mailbox".
        if (c.number)
            EXPECT_STREQ(call.number, c.number->c_str()) << c.line;
        else
            EXPECT_EQ(call.number, nullptr) << c.line;
        EXPECT_EQ(call.als, 0);
        // Holds for the row that carries "Alice" too: the name in the line is not passed on.
        EXPECT_EQ(call.name, nullptr);
        EXPECT_EQ(call.numberPresentation, 0);
    }
}

TEST(ClccLine, StatCodesMapOneForOne)
{
    // The loop goes past both ends of the range 0 to 5, so -1, 6 and 7 must be refused, and each
    // code inside it must give the enum value of the same number.
    for (int code = -1; code <= 7; ++code) {
        RIL_CallState state = RIL_CALL_WAITING;
        const bool known = code >= 0 && code <= 5;
        EXPECT_EQ(clccStateToRILState(code, &state), known ? 0 : -1) << code;
        if (known) {
            EXPECT_EQ(static_cast<int>(state), code);
        }
    }
}

// One +CCFC line and the record it must give. As with ClccCase, expected is not compared when ok
// is false.
struct CcfcCase {
    const char *line;
    bool ok;
    RIL_CallForwardInfo expected; /* status, reason, serviceClass, toa, number, timeSeconds */
};

TEST(CcfcLine, CapturedLines)
{
    // The fields are status, class, number, type, subaddress, its type and the time. A line may
    // end early: "0,7" leaves number null and type 0, and the row ending in "12" has no time, so
    // timeSeconds stays 0. The time is read only from the seventh field, as in the row ending in
    // 128,20. A field that is present but not a number, such as abc or x, fails the line.
    const CcfcCase cases[] = {
        {"+CCFC: 0,7", true, {0, 0, 7, 0, nullptr, 0}},
        {"+CCFC: 1,1,\"+4917012345\",145", true, {1, 0, 1, 145, const_cast<char *>("+4917012345"), 0}},
        {"+CCFC: 1,1,\"0301234\",129,\"\",128,20", true, {1, 0, 1, 129, const_cast<char *>("0301234"), 20}},
        {"+CCFC: 1,4,\"0301234\",129,\"12\"", true, {1, 0, 4, 129, const_cast<char *>("0301234"), 0}},
        {"+CCFC: 1,1,\"0301234\",abc", false, {}},
        {"+CCFC: 1,1,\"0301234\",129,\"\",128,x", false, {}},
        {"+CCFC: 1", false, {}},
        {"+CCFC: ,7", false, {}},
        {"+CCFC", false, {}},
    };
    for (const auto &c : cases) {
        std::string copy = c.line;
        RIL_CallForwardInfo info{};
        // The line does not say which forwarding reason it is about, so the caller passes it in;
        // the 0 given here is the reason checked below.
        ASSERT_EQ(callForwardFromCCFCLine(copy.data(), 0, &info), c.ok ? 0 : -1) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(info.status, c.expected.status) << c.line;
        EXPECT_EQ(info.reason, 0) << c.line;
        EXPECT_EQ(info.serviceClass, c.expected.serviceClass) << c.line;
        EXPECT_EQ(info.toa, c.expected.toa) << c.line;
        EXPECT_EQ(info.timeSeconds, c.expected.timeSeconds) << c.line;
        if (c.expected.number == nullptr)
            EXPECT_EQ(info.number, nullptr) << c.line;
        else
            EXPECT_STREQ(info.number, c.expected.number) << c.line;
    }
}

TEST(CcwaLine, StatusAndClass)
{
    std::string line = "+CCWA: 1,4";
    // Starting at -1 shows that both results were written by the parser, since neither expected
    // value is -1.
    int status = -1, serviceClass = -1;
    ASSERT_EQ(callWaitingFromCCWALine(line.data(), &status, &serviceClass), 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(serviceClass, 4);
    // Both fields are required and the status has to be a number.
    for (const char *bad : {"+CCWA: 0", "+CCWA: x,1", "+CCWA:"}) {
        std::string copy = bad;
        EXPECT_EQ(callWaitingFromCCWALine(copy.data(), &status, &serviceClass), -1) << bad;
    }
}

TEST(DialString, AcceptsWhatPeopleDial)
{
    for (const char *ok : {"0301234567", "+4917012345678", "*31#0301234", "#31#0301", "**21*0301#", "ABCD", "1"})
        EXPECT_TRUE(isDialString(ok)) << ok;
    /* 80 digits fill a called party number; the "+" is not one of them. */
    EXPECT_TRUE(isDialString(std::string(80, '1').c_str()));
    // 81 characters, of which the leading "+" is not counted, so 80 remain and the string just
    // fits.
    EXPECT_TRUE(isDialString(("+" + std::string(80, '1')).c_str()));
    EXPECT_FALSE(isDialString(std::string(81, '1').c_str()));
    // After the "+" come 79 digits, "#" and "1", which makes 81: the "#" counts like a digit.
    EXPECT_FALSE(isDialString(("+" + std::string(79, '1') + "#1").c_str()));
    /* Only the leading "+" is free: a run of them is as long as any other text. */
    EXPECT_FALSE(isDialString(std::string(97, '+').c_str()));
    // A "+" that is not the first character counts, so this is 81 long.
    EXPECT_FALSE(isDialString(("1" + std::string(80, '+')).c_str()));
    // The first "+" is free and the last one counts: 79 + 1 = 80, which is accepted.
    EXPECT_TRUE(isDialString(("+" + std::string(79, '1') + "+").c_str()));
}

/* The modem ignores V.250 dial modifiers: "0301p123" would ring 0301123, not 0301 and then 123. */
TEST(DialString, RefusesModifiersTheModemIgnores)
{
    // The modifiers are tried at the start, in the middle and at the end, and the letters in both
    // cases.
    for (const char *bad : {"0301p123", "0301w123", "0301,,123", "0301P123", "0301W123", "0301T123", "0301!",
                            "0301@", ",0301"})
        EXPECT_FALSE(isDialString(bad)) << bad;
}

TEST(DialString, RefusesWhatWouldChangeTheCommand)
{
    // A quote, a semicolon or a line end could close the dial and begin another command, and a
    // trailing "i" would read as the CLIR suffix that the dial request adds itself. The literal
    // "03\x01" "01" is split because a hex escape takes in every hex digit that follows it.
    for (const char *bad : {"", "0301\"", "0301;", "0301;+CFUN=0", "0301\r", "0301\nAT", "03\x01" "01", "0301 123",
                            "0301i", "0301G", "03-01", "\x7f"})
        EXPECT_FALSE(isDialString(bad)) << bad;
    EXPECT_FALSE(isDialString(nullptr));
}

TEST(DtmfTone, OnlyTheSixteenTones)
{
    const std::string tones = "0123456789*#ABCD";
    // The counter is an int because a char could not reach 256 to end the loop. All byte values
    // are tried, so lower-case "a" to "d" and bytes above 127 must be refused as well.
    for (int c = 0; c < 256; ++c) {
        const char tone = static_cast<char>(c);
        EXPECT_EQ(isDtmfTone(tone), c != 0 && tones.find(tone) != std::string::npos) << c;
    }
}

TEST(DialStringSecrets, PinsOfServiceCodesAreMasked)
{
    // A null logged means the text has to come back unchanged. Each masked field becomes four x
    // whatever its length, so "12345678" and "1111" look alike in the log. The service code stays
    // readable, as does the 330 in "**03*330*", and an empty field as in "*03**" stays empty.
    // "**004*" must not be taken for "**04*".
    struct {
        const char *text, *logged;
    } cases[] = {
        {"ATD**04*1234*5678*5678#;", "ATD**04*xxxx*xxxx*xxxx#;"},
        {"ATD**042*1234*5678*5678#;", "ATD**042*xxxx*xxxx*xxxx#;"},
        {"ATD**05*12345678*1111*1111#;", "ATD**05*xxxx*xxxx*xxxx#;"},
        {"ATD**052*12345678*1111*1111#", "ATD**052*xxxx*xxxx*xxxx#"},
        {"ATD**03*330*0000*1111*1111#;", "ATD**03*330*xxxx*xxxx*xxxx#;"},
        {"ATD*03**0000*1111*1111#;", "ATD*03**xxxx*xxxx*xxxx#;"},
        {"atd**04*1234*5678*5678#;", "atd**04*xxxx*xxxx*xxxx#;"},
        {"ATD**21*0301234#;", nullptr},
        {"ATD*31#0301234;", nullptr},
        {"ATD**004*0301#;", nullptr},
    };
    for (const auto &c : cases) {
        // The returned text is compared while scratch still exists, because at_loggable may build
        // the masked form in it.
        std::string scratch;
        EXPECT_STREQ(at_loggable(c.text, scratch), c.logged != nullptr ? c.logged : c.text) << c.text;
    }
}

} // namespace

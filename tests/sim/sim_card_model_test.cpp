/* The simulated SIM card answering AT command lines as the modem does. */
#include "at_commands.h"
#include "modem_state.h"
#include "service_area.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace modemsim;

// The tests call the command interpreter directly on a ModemState, with no daemon or channel
// between. GoogleTest builds a new fixture for each test, so counters, locks and phonebook entries
// carry over between the lines of one test but not between tests.
class SimCard : public ::testing::Test {
  protected:
    void SetUp() override
    {
        m.model = find_model("b205");
        m.power_on_defaults();
        // Makes errors numeric, as in "+CME ERROR: 16"; the tests compare these codes. It comes
        // after the power-on defaults, so that they cannot replace it.
        m.at.cmee = 1;
    }

    /* The reply as lines: the information lines, then the final result. */
    std::vector<std::string> at(const std::string &line)
    {
        std::optional<AtReply> r = execute_line(m, line);
        // A marker that no expected reply equals, so a line that yields no reply fails the
        // comparison instead of passing as an empty list.
        if (!r) return {"<no command>"};
        std::vector<std::string> out = r->info;
        switch (r->final) {
        case AtReply::Final::Ok: out.push_back("OK"); break;
        case AtReply::Final::Error: out.push_back("ERROR"); break;
        case AtReply::Final::CmeError: out.push_back("+CME ERROR: " + std::to_string(r->code)); break;
        case AtReply::Final::CmsError: out.push_back("+CMS ERROR: " + std::to_string(r->code)); break;
        default: out.push_back("?"); break;
        }
        return out;
    }

    // Runs the first control row of that name on the same modem state the AT commands use, so its
    // effect shows in the next reply. An unknown name gives a null JSON value, on which value()
    // throws, so a misspelt control fails the test.
    nlohmann::json control(const std::string &name, std::vector<std::string> args)
    {
        for (const ServiceArea *area : service_areas())
            for (const ControlRow &row : area->controls)
                if (name == row.name) return row.handler(m, args);
        return nullptr;
    }

    using L = std::vector<std::string>;
    ModemState m;
};

// The PIN counter goes 3, 2, 1, 0 and then the card asks for the PUK. A wrong PUK takes the second
// counter from 10 to 9 and leaves the first at 0; the right one restores 3,10 and sets the new
// PIN.
TEST_F(SimCard, WrongPinsCountDownToThePuk)
{
    m.sim = SimState::Pin;
    EXPECT_EQ(at("AT+JPINPUK=?"), (L{"+JPINPUK: 3,10", "OK"}));
    EXPECT_EQ(at("AT+CPIN=1111"), (L{"+CME ERROR: 16"}));
    EXPECT_EQ(at("AT+JPINPUK=?"), (L{"+JPINPUK: 2,10", "OK"}));
    EXPECT_EQ(at("AT+CPIN=12"), (L{"+CME ERROR: 50"})) << "a malformed PIN costs no try";
    EXPECT_EQ(at("AT+CPIN=1111"), (L{"+CME ERROR: 16"}));
    // The quoted form is judged like the bare one and spends the third and last try.
    EXPECT_EQ(at("AT+CPIN=\"1111\""), (L{"+CME ERROR: 16"}));
    EXPECT_EQ(at("AT+CPIN?"), (L{"+CPIN: SIM PUK", "OK"}));
    EXPECT_EQ(at("AT+CPIN=\"11111111\",\"4321\""), (L{"+CME ERROR: 16"}));
    EXPECT_EQ(at("AT+JPINPUK=?"), (L{"+JPINPUK: 0,9", "OK"}));
    EXPECT_EQ(at("AT+CPIN=\"12345678\",\"4321\""), (L{"OK"}));
    EXPECT_EQ(at("AT+CPIN?"), (L{"+CPIN: READY", "OK"}));
    EXPECT_EQ(at("AT+JPINPUK=?"), (L{"+JPINPUK: 3,10", "OK"}));
    EXPECT_EQ(at("AT+CLCK=\"SC\",1,\"4321\""), (L{"OK"})) << "the new PIN";
    EXPECT_EQ(at("AT+CPIN=4321"), (L{"+CME ERROR: 3"})) << "no PIN asked for";
}

TEST_F(SimCard, LastWrongPukBlocksTheCard)
{
    m.sim = SimState::Puk;
    // No PIN tries and one PUK try left, so a single wrong PUK is enough. The default of false
    // makes a reply without "ok" fail the assertion.
    ASSERT_TRUE(control("sim-retries", {"0", "1"}).value("ok", false));
    EXPECT_EQ(at("AT+CPIN=\"11111111\",\"4321\""), (L{"+CME ERROR: 16"}));
    EXPECT_EQ(at("AT+CPIN?"), (L{"+CME ERROR: 10"}));
}

// The lines build on each other: each lock or password change is the starting point of the next,
// so their order cannot be changed freely.
TEST_F(SimCard, FacilityLocksAndPasswords)
{
    EXPECT_EQ(at("AT+CLCK=\"SC\",2"), (L{"+CLCK: 1", "OK"}));
    EXPECT_EQ(at("AT+CLCK=\"FD\",2"), (L{"+CLCK: 0", "OK"}));
    EXPECT_EQ(at("AT+CLCK=\"FD\",1,\"1234\""), (L{"+CME ERROR: 16"})) << "FD takes PIN2";
    EXPECT_EQ(at("AT+CLCK=\"FD\",1,\"5678\""), (L{"OK"}));
    EXPECT_EQ(at("AT+CLCK=\"FD\",2"), (L{"+CLCK: 1", "OK"}));
    EXPECT_EQ(at("AT+CLCK=\"AO\",1,\"0000\""), (L{"OK"}));
    // "AB" stands for all call barrings together, so clearing it also clears the "AO" set one line
    // above.
    EXPECT_EQ(at("AT+CLCK=\"AB\",0,\"0000\""), (L{"OK"}));
    EXPECT_EQ(at("AT+CLCK=\"AO\",2"), (L{"+CLCK: 0", "OK"}));
    EXPECT_EQ(at("AT+CLCK=\"XX\",2"), (L{"+CME ERROR: 4"}));
    EXPECT_EQ(at("AT+CLCK=\"SC\",0,\"9999\""), (L{"+CME ERROR: 16"}));
    // Only the wrong "SC" password counted, from 3 to 2. The wrong one for "FD" above went against
    // PIN2 and left this counter alone.
    EXPECT_EQ(at("AT+JPINPUK=?"), (L{"+JPINPUK: 2,10", "OK"}));
    EXPECT_EQ(at("AT+CPWD=\"SC\",\"1234\",\"9876\""), (L{"OK"}));
    // The same line succeeds once and then fails, because the PIN is 9876 by now and 1234 is the
    // wrong old password.
    EXPECT_EQ(at("AT+CPWD=\"SC\",\"1234\",\"9876\""), (L{"+CME ERROR: 16"}));
    EXPECT_EQ(at("AT+CLCK=\"SC\",0,\"9876\""), (L{"OK"}));
    EXPECT_EQ(at("AT+CPWD=\"SC\",\"9876\",\"1234\""), (L{"+CME ERROR: 3"})) << "PIN protection off";
    m.sim = SimState::Pin;
    EXPECT_EQ(at("AT+CLCK=\"SC\",2"), (L{"+CME ERROR: 11"}));
}

// The card's own verdict travels in the two status words, so even a refused access ends in OK.
// 144,0 is success (hex 9000).
TEST_F(SimCard, ElementaryFilesWithTheirStatusWords)
{
    EXPECT_EQ(at("AT+CRSM=176,12258,0,0,10"), (L{"+CRSM: 144,0,\"98101430121181157002\"", "OK"}));
    // The IMSI in swapped digit pairs after the length byte 08: 09 holds a parity digit and the
    // first 0, then 10 10 10 32 54 76 98 read as 01 01 01 23 45 67 89. Together they give the
    // 001010123456789 that AT+CIMI returns.
    EXPECT_EQ(at("AT+CRSM=176,28423,0,0,9"), (L{"+CRSM: 144,0,\"080910101032547698\"", "OK"}));
    EXPECT_EQ(at("AT+CRSM=192,28486,0,0,15"), (L{"+CRSM: 144,0,\"000000116F46040011002201020000\"", "OK"}));
    EXPECT_EQ(at("AT+CRSM=176,28486,0,0,3"), (L{"+CRSM: 144,0,\"014F4D\"", "OK"}));
    EXPECT_EQ(at("AT+CRSM=178,28480,1,4,28"),
              (L{"+CRSM: 144,0,\"FFFFFFFFFFFFFFFFFFFFFFFFFFFF0891945111325476F8FFFFFFFFFF\"", "OK"}));
    // The file has 10 bytes and 30 are asked for: 103 (hex 67) is the wrong-length status, and the
    // second word gives the right length.
    EXPECT_EQ(at("AT+CRSM=176,12258,0,0,30"), (L{"+CRSM: 103,10", "OK"}));
    // Hex 6A82, file not found: the contacts file is not reachable this way, only through the
    // phonebook commands.
    EXPECT_EQ(at("AT+CRSM=176,28474,0,0,10"), (L{"+CRSM: 106,130", "OK"}));
    EXPECT_EQ(at("AT+CRSM=242,0,0,0,0"), (L{"+CRSM: 144,0", "OK"}));
    EXPECT_EQ(at("AT+CRSM=214,28486,0,0,1,00"), (L{"+CRSM: 105,130", "OK"}));
}

TEST_F(SimCard, PhonebookInBothCharacterSets)
{
    EXPECT_EQ(at("AT+CPBR=?"), (L{"+CPBR: (1-250),40,14", "OK"}));
    EXPECT_EQ(at("AT+JCPBR=?"), (L{"ERROR"})) << "absent unless switched on";
    // Commands joined by a semicolon run in order, so the character set already applies to the
    // name written after it.
    EXPECT_EQ(at("AT+CSCS=\"IRA\";+CPBW=5,\"123456\",129,\"AB\""), (L{"OK"}));
    EXPECT_EQ(at("AT+CPBR=5"), (L{"+CPBR: 5,\"123456\",129,\"AB\"", "OK"}));
    EXPECT_EQ(at("AT+CSCS=\"UCS2\";+CPBR=5"), (L{"+CPBR: 5,\"123456\",129,\"00410042\"", "OK"}));
    // The location is left out, so the modem picks one. The number has no plus sign; type 145,
    // international, makes it come back with one.
    EXPECT_EQ(at("AT+CPBW=,\"123456789\",145,\"004F0416\""), (L{"OK"}));
    EXPECT_EQ(at("AT+CPBR=1"), (L{"+CPBR: 1,\"+123456789\",145,\"004F0416\"", "OK"})) << "the first free location";
    EXPECT_EQ(at("AT+CPBR=2"), (L{"OK"})) << "an empty location";
    EXPECT_EQ(at("AT+CPBR=251"), (L{"+CME ERROR: 21"}));
    ASSERT_TRUE(control("phonebook", {"jcpbr", "on"}).value("ok", false));
    EXPECT_EQ(at("AT+JCPBR=?"), (L{"+JCPBR: (1-250),40,14", "OK"}));
    // Switched on, the extension changes how AT+CPBR shows names in UCS2: as SIM alpha fields,
    // with 80 before UCS2 text, or one byte per character where that suffices. "AB" is thus 4142
    // and no longer 00410042.
    EXPECT_EQ(at("AT+CPBR=1,5"), (L{"+CPBR: 1,\"+123456789\",145,\"80004F0416\"",
                                    "+CPBR: 5,\"123456\",129,\"4142\"", "OK"}));
    EXPECT_EQ(at("AT+CPBW=5"), (L{"OK"}));
    EXPECT_EQ(at("AT+CPBR=5"), (L{"OK"}));
    EXPECT_EQ(at("AT+CPBW=3,\"12\\\"3\",129,\"0041\""), (L{"+CME ERROR: 50"}));
}

/* The character set applies to the text parameters of every command and answer (27.007 §5.5),
 * not only to the phonebook's: in UCS2 the service centre, the USSD string and the operator's
 * name are UCS2 hex text too. */
TEST_F(SimCard, TextParametersOfEveryServiceFollowTheCharacterSet)
{
    // Takes the text between the first two quotes, so the operator's name can be compared without
    // fixing the rest of the line.
    auto quoted = [](const std::string &line) {
        const size_t open = line.find('"');
        return line.substr(open + 1, line.find('"', open + 1) - open - 1);
    };
    EXPECT_EQ(at("AT+CSCA?"), (L{"+CSCA: \"+31624000000\",145", "OK"}));
    EXPECT_EQ(quoted(at("AT+COPS?").front()), "Ombrix Telecom");
    const std::string kNameUcs2 = "004F006D0062007200690078002000540065006C00650063006F006D";

    EXPECT_EQ(at("AT+CSCS=\"UCS2\""), (L{"OK"}));
    EXPECT_EQ(at("AT+CSCA?"), (L{"+CSCA: \"002B00330031003600320034003000300030003000300030\",145", "OK"}));
    EXPECT_EQ(quoted(at("AT+COPS?").front()), kNameUcs2);
    EXPECT_NE(at("AT+COPS=?").front().find("\"" + kNameUcs2 + "\""), std::string::npos);
    EXPECT_EQ(at("AT+CUSD=1,\"*100#\",15"), (L{"+CME ERROR: 50"})) << "not UCS2 text";
    EXPECT_EQ(at("AT+CUSD=1,\"002A0031003000310023\",15"), (L{"OK"}));
    // The string is kept decoded: 002A 0031 0030 0031 0023 becomes *101#. It differs from the
    // refused *100#, so a refused string that was stored anyway would show.
    EXPECT_EQ(m.ussd.last_sent, "*101#");
    EXPECT_EQ(at("AT+CUSD=2"), (L{"OK"}));
    EXPECT_EQ(at("AT+CSCA=\"002B0034003900310037\",145"), (L{"OK"}));
    EXPECT_EQ(at("AT+CSCA=\"+4917\",145"), (L{"+CMS ERROR: 304"})) << "not UCS2 text";

    EXPECT_EQ(at("AT+CSCS=\"IRA\""), (L{"OK"}));
    // Written as UCS2 hex and read back as plain text: the set converts at the interface and does
    // not alter the stored number.
    EXPECT_EQ(at("AT+CSCA?"), (L{"+CSCA: \"+4917\",145", "OK"}));
    EXPECT_EQ(quoted(at("AT+COPS?").front()), "Ombrix Telecom");
    EXPECT_EQ(at("AT+CUSD=1,\"*100#\",15"), (L{"OK"}));
    EXPECT_EQ(m.ussd.last_sent, "*100#");
}

TEST_F(SimCard, PhonebookControls)
{
    ASSERT_TRUE(control("phonebook", {"fill", "250"}).value("ok", false));
    EXPECT_EQ(at("AT+CPBR=250"), (L{"+CPBR: 250,\"+493012340250\",145,\"Contact 250\"", "OK"}));
    // Location 2 was filled above, so this replaces an entry. The words after the number are
    // joined with a space, and a number without a plus sign gets type 129.
    ASSERT_TRUE(control("phonebook", {"add", "2", "*100#", "Balance", "check"}).value("ok", false));
    EXPECT_EQ(at("AT+CPBR=2"), (L{"+CPBR: 2,\"*100#\",129,\"Balance check\"", "OK"}));
    // The default is true here, so a reply without "ok" fails this check too.
    EXPECT_FALSE(control("phonebook", {"add", "251", "1"}).value("ok", true));
    EXPECT_FALSE(control("phonebook", {"add", "3", "12a"}).value("ok", true));
    ASSERT_TRUE(control("phonebook", {"size", "100"}).value("ok", false));
    EXPECT_EQ(at("AT+CPBR=?"), (L{"+CPBR: (1-100),40,14", "OK"}));
    // Without arguments the control reports the entries. All 250 locations were filled, so exactly
    // 100 shows that shrinking dropped those past the new end.
    EXPECT_EQ(control("phonebook", {}).at("phonebook").size(), 100u);
}

TEST_F(SimCard, IdentityAnswers)
{
    EXPECT_EQ(at("AT+CGMR"), (L{"BD_W_A1V2.3.1B07", "OK"}));
    std::vector<std::string> imei = at("AT+CGSN");
    ASSERT_EQ(imei.size(), 2u);
    ASSERT_EQ(imei[0].size(), 15u);
    int sum = 0;
    for (size_t i = 0; i < 15; ++i) {
        int d = imei[0][14 - i] - '0';
        // Counted from the right, every second digit is doubled, and 9 is taken off a two-digit
        // result: 7 gives 14, then 5. The sum over all 15 digits, check digit included, must be a
        // multiple of 10.
        if (i % 2 == 1) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
        sum += d;
    }
    EXPECT_EQ(sum % 10, 0) << "a valid Luhn check digit";
    EXPECT_EQ(at("AT+CIMI"), (L{"001010123456789", "OK"}));
}

} // namespace

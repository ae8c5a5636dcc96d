/* The simulated modem's network: the answers the library reads and the controls that change them. */
#include "at_commands.h"
#include "modem_state.h"
#include "service_area.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace modemsim {
namespace {

// Each test plays the host's side by sending AT lines to the simulated modem through execute_line,
// and the operator's side by calling the control handlers by name. Both work on the same
// ModemState, so a control's effect shows in the next answer or as a line queued in m.events.
// googletest builds a new fixture for each test, but within a test the report mode, name format
// and selection carry over from step to step, so the order of the statements matters.
class NetworkModel : public ::testing::Test {
  protected:
    NetworkModel() { m.model = find_model("b205"); }

    // A line without a reply is recorded as a failure and turned into an error reply, so the test
    // goes on without reading an empty optional.
    AtReply at(const std::string &line)
    {
        std::optional<AtReply> r = execute_line(m, line);
        EXPECT_TRUE(r.has_value()) << line;
        return r.value_or(AtReply::error());
    }

    // For commands that must end in OK; a different ending is recorded, and the information lines
    // are still returned for comparison.
    std::vector<std::string> lines(const std::string &line)
    {
        AtReply r = at(line);
        EXPECT_EQ(r.final, AtReply::Final::Ok) << line;
        return r.info;
    }

    // Searches the control tables of all service areas and runs the first row with that name. An
    // unknown name records a failure, so a misspelt control cannot pass as a refused one.
    nlohmann::json control(const std::string &name, const std::vector<std::string> &args)
    {
        for (const ServiceArea *area : service_areas())
            for (const ControlRow &row : area->controls)
                if (name == row.name) return row.handler(m, args);
        ADD_FAILURE() << "no control " << name;
        return {};
    }

    // The null value returned for an unknown control has no "ok" entry and therefore counts as
    // false.
    bool ok(const std::string &name, const std::vector<std::string> &args) { return control(name, args)["ok"] == true; }

    ModemState m;
};

using Lines = std::vector<std::string>;

TEST_F(NetworkModel, RegistrationAnswersTakeEveryShape)
{
    EXPECT_EQ(lines("AT+CREG?"), Lines{"+CREG: 0,1"});
    // Two commands share one line; setting the mode prints nothing, so only the query's answer
    // comes back. Mode 2 adds the area and cell.
    EXPECT_EQ(lines("AT+CREG=2;+CREG?"), Lines{"+CREG: 2,1,\"25AF\",\"0001B2C3\""});
    ASSERT_TRUE(ok("regform", {"no-mode"}));
    EXPECT_EQ(lines("AT+CREG?"), Lines{"+CREG: 1,\"25AF\",\"0001B2C3\""});
    // Each regform call replaces the whole form: the mode number is back, the fifth value is added
    // and the quotes are gone.
    ASSERT_TRUE(ok("regform", {"act", "unquoted"}));
    EXPECT_EQ(lines("AT+CREG?"), Lines{"+CREG: 2,1,25AF,0001B2C3,2"});
    ASSERT_TRUE(ok("regform", {}));
    // An unknown word is refused, and the default form set just before stays in use, as the later
    // +CREG answer shows.
    EXPECT_FALSE(ok("regform", {"sideways"}));

    /* Packet service has its own state and mode. */
    ASSERT_TRUE(ok("cgreg", {"5", "1A2B", "0001C3D4"}));
    // +CREG is in mode 2 by now, yet +CGREG still answers in mode 0 and so leaves out its
    // location.
    EXPECT_EQ(lines("AT+CGREG?"), Lines{"+CGREG: 0,5"});
    EXPECT_EQ(lines("AT+CGREG=2;+CGREG?"), Lines{"+CGREG: 2,5,\"1A2B\",\"0001C3D4\""});
    EXPECT_EQ(lines("AT+CREG?"), Lines{"+CREG: 2,1,\"25AF\",\"0001B2C3\""});

    /* With the radio off nothing is registered. */
    m.cfun = 4;
    // The location disappears as well, although mode 2 is still set.
    EXPECT_EQ(lines("AT+CREG?"), Lines{"+CREG: 2,0"});
    EXPECT_EQ(lines("AT+CSQ"), Lines{"+CSQ: 99,99"});
}

TEST_F(NetworkModel, RegistrationChangeIsReportedAsTheModeAsks)
{
    ASSERT_TRUE(ok("creg", {"2"}));
    EXPECT_TRUE(m.events.empty()); /* reports off */
    at("AT+CREG=2");
    ASSERT_TRUE(ok("creg", {"1", "00A1", "00000B2C"}));
    ASSERT_EQ(m.events.size(), 1u);
    // A report carries no mode number: the query would answer "2,1,..." where the report starts
    // with "1,".
    EXPECT_EQ(m.events[0].line, "+CREG: 1,\"00A1\",\"00000B2C\"");
    at("AT+CGREG=1");
    ASSERT_TRUE(ok("cgreg", {"0"}));
    ASSERT_EQ(m.events.size(), 2u);
    // Mode 1 reports the state alone.
    EXPECT_EQ(m.events[1].line, "+CGREG: 0");
    // In turn: no state, a state out of range, an area without a cell, an area that is not
    // hexadecimal, and a cell of nine digits.
    for (const Lines &bad : {Lines{}, Lines{"6"}, Lines{"1", "25AF"}, Lines{"1", "XYZ", "1"}, Lines{"1", "1", "123456789"}})
        EXPECT_FALSE(ok("creg", bad));
}

TEST_F(NetworkModel, OperatorInThreeFormatsOnOneLine)
{
    // Mode 3 changes only the name format, so the selection mode stays 0 in all three answers. The
    // extra parentheses keep the commas of the braced list from splitting the macro's arguments.
    EXPECT_EQ(lines("AT+COPS=3,0;+COPS?;+COPS=3,1;+COPS?;+COPS=3,2;+COPS?"),
              (Lines{"+COPS: 0,0,\"Ombrix Telecom\",2", "+COPS: 0,1,\"OMBX\",2", "+COPS: 0,2,\"26201\",2"}));
    ASSERT_TRUE(ok("creg", {"2"}));
    // Without registration only the selection mode is left to report.
    EXPECT_EQ(lines("AT+COPS?"), Lines{"+COPS: 0"});
}

TEST_F(NetworkModel, ScanListsEveryNetworkThenTheSupportedLists)
{
    ASSERT_TRUE(ok("scandelay", {"1500"}));
    AtReply r = at("AT+COPS=?");
    EXPECT_EQ(r.info, Lines{"+COPS: (2,\"Ombrix Telecom\",\"OMBX\",\"26201\",2),(1,\"Other Net\",\"OTHR\",\"26202\",0),"
                            "(3,\"Barred Net\",\"BARR\",\"26203\",2),,(0,1,2,3,4),(0,1,2)"});
    // The delay is a value in the reply; the test itself does not wait.
    EXPECT_EQ(r.delay_ms, 1500);
    ASSERT_TRUE(ok("operators", {"clear"}));
    // With no networks, the first comma follows an empty list and the second ends the empty field
    // before the supported lists.
    EXPECT_EQ(lines("AT+COPS=?"), Lines{"+COPS: ,,(0,1,2,3,4),(0,1,2)"});
    ASSERT_TRUE(ok("operators", {"add", "00101", "Test Net", "TEST", "gsm"}));
    // The added network gets status 1, and "gsm" becomes the access value 0 at the end of its
    // entry.
    EXPECT_EQ(lines("AT+COPS=?"), Lines{"+COPS: (1,\"Test Net\",\"TEST\",\"00101\",0),,(0,1,2,3,4),(0,1,2)"});
    EXPECT_FALSE(ok("operators", {"add", "0010", "A", "B"}));
    // A quote inside a name would end the quoted field early in the scan answer.
    EXPECT_FALSE(ok("operators", {"add", "00102", "A\"", "B"}));
}

TEST_F(NetworkModel, ManualSelectionAcceptedRefusedOrForbidden)
{
    // Mode 1 asks for numeric error codes, which the checks below compare.
    m.at.cmee = 1;
    EXPECT_EQ(at("AT+COPS=1,2,\"26202\"").final, AtReply::Final::Ok);
    EXPECT_EQ(lines("AT+COPS=3,2;+COPS?"), Lines{"+COPS: 1,2,\"26202\",0"});

    // 26203 is the network that the scan lists with status 3, forbidden.
    AtReply forbidden = at("AT+COPS=1,2,\"26203\"");
    EXPECT_EQ(forbidden.final, AtReply::Final::CmeError);
    EXPECT_EQ(forbidden.code, 32);

    ASSERT_TRUE(ok("selection", {"refuse"}));
    // 26201 was not forbidden, so the refusal comes from the control alone and has a different
    // code, 30 rather than 32.
    AtReply refused = at("AT+COPS=1,2,\"26201\"");
    EXPECT_EQ(refused.final, AtReply::Final::CmeError);
    EXPECT_EQ(refused.code, 30);
    // Neither failed attempt disturbs the earlier choice of 26202.
    EXPECT_EQ(lines("AT+COPS?"), Lines{"+COPS: 1,2,\"26202\",0"});

    // Automatic selection still works while manual selection is refused, and it returns to 26201.
    // The numeric format set earlier remains.
    EXPECT_EQ(at("AT+COPS=0").final, AtReply::Final::Ok);
    EXPECT_EQ(lines("AT+COPS?"), Lines{"+COPS: 0,2,\"26201\",2"});
    EXPECT_EQ(at("AT+COPS=1,2").final, AtReply::Final::CmeError);
}

TEST_F(NetworkModel, RadioAccessSettingAndSignal)
{
    EXPECT_EQ(lines("AT+JSNT?"), Lines{"+JSNT: 0,0,2"});
    EXPECT_EQ(at("AT+JSNT=1,0,0").final, AtReply::Final::Ok);
    EXPECT_EQ(lines("AT+JSNT?"), Lines{"+JSNT: 1,0,0"});
    // A first value of 3 is refused, and so is a command with only two values.
    EXPECT_NE(at("AT+JSNT=3,0,0").final, AtReply::Final::Ok);
    EXPECT_NE(at("AT+JSNT=0,0").final, AtReply::Final::Ok);
    ASSERT_TRUE(ok("jsnt", {"0", "0", "5"}));
    EXPECT_EQ(lines("AT+JSNT?"), Lines{"+JSNT: 0,0,5"});

    EXPECT_EQ(lines("AT+CSQ"), Lines{"+CSQ: 20,99"});
    ASSERT_TRUE(ok("signal", {"7", "2"}));
    EXPECT_EQ(lines("AT+CSQ"), Lines{"+CSQ: 7,2"});
    // In turn: no value, strength above and below the range, an error rate of 8, and an empty
    // strength.
    for (const Lines &bad : {Lines{}, Lines{"32"}, Lines{"-1"}, Lines{"5", "8"}, Lines{""}}) EXPECT_FALSE(ok("signal", bad));
}

} // namespace
} // namespace modemsim

/* The network requests driven as the daemon sends them, against a scripted modem: the AT lines
 * the library sends and the answers and reports the daemon gets. */
#include "bringup_fixture.h"
#include "network.h"

#include <platform/host_testing.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class Network : public BringUp {
  protected:
    /* Brings the radio up and forgets what the bring-up sent. */
    void up()
    {
        start_to_sim_ready();
        modem.clear_commands();
        // From here on the waits the library asks for are recorded. The manual selection and scan
        // tests search that record for their 60 s and 180 s timeouts.
        hostplatform::clock_record_requests();
    }

    Completion ask(int code) { return daemon.request(code); }
    /* For answers that are arrays of strings. */
    Completion askStrings(int code) { return daemon.request(code, nullptr, 0, true); }

    // Sends the characters without a terminating NUL: "26201" goes out with length 5 and an empty
    // text with length 0. The copy is there because the request takes a pointer to writable data.
    Completion askString(int code, const std::string &text)
    {
        std::string copy = text;
        return daemon.request(code, copy.data(), copy.size());
    }

    // Reads the payload as an int array. The division drops bytes that do not fill an int, so with
    // four-byte ints a payload of 9 bytes gives two values; a test that cares about the exact size
    // has to check length itself.
    static std::vector<int> ints(const Completion &c)
    {
        std::vector<int> v(c.bytes.size() / sizeof(int));
        if (!v.empty()) std::memcpy(v.data(), c.bytes.data(), v.size() * sizeof(int));
        return v;
    }

    using Lines = std::vector<std::string>;

    /* The time-outs the channel was asked for, in order, in milliseconds. */
    static std::vector<std::uint64_t> timeoutsMs()
    {
        std::vector<std::uint64_t> out;
        for (const auto &r : hostplatform::clock_requests())
            if (r.kind == hostplatform::ClockKind::Timeout) out.push_back(r.us / 1000);
        return out;
    }

    /* Makes the channel give up on an unanswered command at once, then waits as usual again. */
    struct ShortTimeouts {
        explicit ShortTimeouts(double scale = 0.002) { hostplatform::clock_set_scale(0, scale); }
        ~ShortTimeouts() { hostplatform::clock_set_scale(1, 1); }
    };
};

// One request takes two queries: the registration line gives state, area and cell, then AT+JPAS?
// gives the technology as the fourth string. Only the first query can make the request fail.
TEST_F(Network, RegistrationAnswersForBothServices)
{
    // The rows cover lines with and without the leading mode: "2,1" and "1,1" carry state 1 in
    // second place, while in "1,\"0000\",\"00000000\"" the 1 is already the state. Hex fields come
    // back in lower case and padded, so "1" and "2" become 0001 and 00000002, and all zeros count
    // as no value. Technology names are matched by case: "HSPA" gives 11, but "hspa" gives 0, just
    // as an ERROR does.
    const struct {
        int request;
        const char *query;
        Lines answer;
        Lines jpas;
        std::vector<std::string> want;
    } kCases[] = {
        {RIL_REQUEST_REGISTRATION_STATE, "AT+CREG?", {"+CREG: 2,5,\"25AF\",\"0001B2C3\"", "OK"},
         {"+JPAS: \"HSPA\",\"CS_PS\"", "OK"}, {"5", "25af", "0001b2c3", "11"}},
        {RIL_REQUEST_REGISTRATION_STATE, "AT+CREG?", {"+CREG: 2,1", "OK"}, {"+JPAS: \"3G\",\"CS_PS\"", "OK"},
         {"1", "(null)", "(null)", "3"}},
        {RIL_REQUEST_REGISTRATION_STATE, "AT+CREG?", {"+CREG: 1,\"0000\",\"00000000\"", "OK"},
         {"+JPAS: \"hspa\",\"CS_PS\"", "OK"}, {"1", "(null)", "(null)", "0"}},
        {RIL_REQUEST_REGISTRATION_STATE, "AT+CREG?", {"+CREG: 2,1,\"1\",\"2\",2", "OK"}, {"ERROR"},
         {"1", "0001", "00000002", "0"}},
        {RIL_REQUEST_GPRS_REGISTRATION_STATE, "AT+CGREG?", {"+CGREG: 1,1", "OK"}, {"+JPAS: \"EDGE\",\"PS_ONLY\"", "OK"},
         {"1", "(null)", "(null)", "2"}},
        {RIL_REQUEST_GPRS_REGISTRATION_STATE, "AT+CGREG?", {"+CGREG: 2,1,\"25AF\",\"0001B2C3\"", "OK"},
         {"+JPAS: \"HSPA\",\"CS_PS\"", "OK"}, {"1", "25af", "0001b2c3", "11"}},
    };
    up();
    for (const auto &c : kCases) {
        modem.answer(c.query, c.answer);
        modem.answer("AT+JPAS?", c.jpas);
        // Cleared for every row, so that the comparison at the end sees this row's two commands
        // and their order.
        modem.clear_commands();
        Completion got = askStrings(c.request);
        ASSERT_EQ(got.error, RIL_E_SUCCESS) << c.answer[0];
        // Null entries count too: the array has four pointers even when area and cell are missing.
        EXPECT_EQ(got.length, 4 * sizeof(char *));
        EXPECT_EQ(got.strings, c.want) << c.answer[0];
        EXPECT_EQ(modem.commands(), (Lines{c.query, "AT+JPAS?"}));
    }
}

// The first line has six values, one more than the longest line accepted in the test above; the
// second has a word where the state should be. Both must stop the request before AT+JPAS? is sent,
// which the one-entry command list proves.
TEST_F(Network, UnreadableRegistrationFailsWithoutAskingTheTechnology)
{
    up();
    for (const char *line : {"+CREG: 2,1,\"25AF\",\"0001B2C3\",2,9", "+CREG: 2,home"}) {
        modem.answer("AT+CREG?", {line, "OK"});
        modem.clear_commands();
        Completion got = ask(RIL_REQUEST_REGISTRATION_STATE);
        EXPECT_EQ(got.error, RIL_E_GENERIC_FAILURE) << line;
        EXPECT_FALSE(got.has_response);
        EXPECT_EQ(modem.commands(), (Lines{"AT+CREG?"}));
    }
    modem.answer("AT+CGREG?", {"ERROR"});
    EXPECT_EQ(ask(RIL_REQUEST_GPRS_REGISTRATION_STATE).error, RIL_E_GENERIC_FAILURE);
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[DATA]requestRegistrationState must never return an error when radio is on"));
}

// A good answer is handed over unconverted, even 99,99, and causes one network state report. A
// failed one causes none.
TEST_F(Network, SignalIsPassedOnAndAsksForANetworkRefresh)
{
    up();
    modem.answer("AT+CSQ", {"+CSQ: 99,99", "OK"});
    // Counted first because the bring-up may already have caused such reports; only the difference
    // matters.
    const size_t before = daemon.count_unsolicited(RIL_UNSOL_RESPONSE_NETWORK_STATE_CHANGED);
    Completion got = ask(RIL_REQUEST_SIGNAL_STRENGTH);
    ASSERT_EQ(got.error, RIL_E_SUCCESS);
    EXPECT_EQ(ints(got), (std::vector<int>{99, 99}));
    EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESPONSE_NETWORK_STATE_CHANGED), before + 1);

    // One value where two are needed is a failure, the same as an ERROR from the modem.
    modem.answer("AT+CSQ", {"+CSQ: 17", "OK"});
    EXPECT_EQ(ask(RIL_REQUEST_SIGNAL_STRENGTH).error, RIL_E_GENERIC_FAILURE);
    modem.answer("AT+CSQ", {"ERROR"});
    EXPECT_EQ(ask(RIL_REQUEST_SIGNAL_STRENGTH).error, RIL_E_GENERIC_FAILURE);
    // Still one more than at the start: the two failures above added no report.
    EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESPONSE_NETWORK_STATE_CHANGED), before + 1);
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[DATA]requestSignalStrength must never return an error when radio is on"));
}

// The answer is accepted only if it has three readable lines and a good final line. The position
// of a line decides which name it fills: long, short, numeric.
TEST_F(Network, OperatorNeedsExactlyThreeLines)
{
    // AT+COPS=3,n only sets the format in which the next AT+COPS? shows the operator, so three
    // pairs in one command line read all three forms. The scripted answer is keyed by this exact
    // text.
    const char *kQuery = "AT+COPS=3,0;+COPS?;+COPS=3,1;+COPS?;+COPS=3,2;+COPS?";
    // A line without a name, such as "+COPS: 0", is valid and leaves a null in its place. Two
    // lines, four lines, an unreadable mode, or an ERROR after three good lines each fail the
    // whole request, and no partial names are returned.
    const struct {
        Lines answer;
        RIL_Errno error;
        std::vector<std::string> want;
    } kCases[] = {
        {{"+COPS: 0,0,\"Ombrix Telecom\",2", "+COPS: 0,1,\"OMBX\",2", "+COPS: 0,2,\"26201\",2", "OK"},
         RIL_E_SUCCESS,
         {"Ombrix Telecom", "OMBX", "26201"}},
        {{"+COPS: 0", "+COPS: 0", "+COPS: 0", "OK"}, RIL_E_SUCCESS, {"(null)", "(null)", "(null)"}},
        {{"+COPS: 0,0,\"A\"", "+COPS: 0,1,\"B\"", "OK"}, RIL_E_GENERIC_FAILURE, {}},
        {{"+COPS: 0", "+COPS: 0", "+COPS: 0", "+COPS: 0", "OK"}, RIL_E_GENERIC_FAILURE, {}},
        {{"+COPS: 0", "+COPS: x,1", "+COPS: 0", "OK"}, RIL_E_GENERIC_FAILURE, {}},
        {{"+COPS: 0", "+COPS: 0", "+COPS: 0", "ERROR"}, RIL_E_GENERIC_FAILURE, {}},
    };
    up();
    for (const auto &c : kCases) {
        modem.answer(kQuery, c.answer);
        Completion got = askStrings(RIL_REQUEST_OPERATOR);
        EXPECT_EQ(got.error, c.error) << c.answer[0];
        EXPECT_EQ(got.strings, c.want) << c.answer[0];
    }
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[DATA]requestOperator must not return error when radio is on"));
}

// From "+COPS: 1,2,\"26201\",2" only the leading 1 is answered; format, operator and technology
// are dropped.
TEST_F(Network, SelectionModeIsTheFirstValue)
{
    up();
    modem.answer("AT+COPS?", {"+COPS: 1,2,\"26201\",2", "OK"});
    Completion got = ask(RIL_REQUEST_QUERY_NETWORK_SELECTION_MODE);
    ASSERT_EQ(got.error, RIL_E_SUCCESS);
    EXPECT_EQ(ints(got), std::vector<int>{1});
    modem.answer("AT+COPS?", {"ERROR"});
    EXPECT_EQ(ask(RIL_REQUEST_QUERY_NETWORK_SELECTION_MODE).error, RIL_E_GENERIC_FAILURE);
    EXPECT_TRUE(hostplatform::log_contains(
        "RIL", "[DATA]requestQueryNetworkSelectionMode must never return error when radio is on"));
}

/* A modem already selecting automatically is not made to search again; one left in manual
 * selection is switched back. */
TEST_F(Network, AutomaticSelectionSwitchesBackOnlyFromManual)
{
    up();
    modem.answer("AT+COPS?", {"+COPS: 0,0,\"Ombrix Telecom\",2", "OK"});
    EXPECT_EQ(ask(RIL_REQUEST_SET_NETWORK_SELECTION_AUTOMATIC).error, RIL_E_SUCCESS);
    EXPECT_EQ(modem.commands(), Lines{"AT+COPS?"});

    modem.clear_commands();
    modem.answer("AT+COPS?", {"+COPS: 1,2,\"26202\",2", "OK"});
    EXPECT_EQ(ask(RIL_REQUEST_SET_NETWORK_SELECTION_AUTOMATIC).error, RIL_E_SUCCESS);
    // AT+COPS=0 has no scripted answer at this point, and the request above still succeeded: the
    // modem accepts a command it has no script for.
    EXPECT_EQ(modem.commands(), (Lines{"AT+COPS?", "AT+COPS=0"}));

    // The manual answer to AT+COPS? is still in force, so the next request tries to switch back
    // again. This time the switch itself is refused, and that does fail the request.
    modem.answer("AT+COPS=0", {"+CME ERROR: 30"});
    EXPECT_EQ(ask(RIL_REQUEST_SET_NETWORK_SELECTION_AUTOMATIC).error, RIL_E_GENERIC_FAILURE);
}

/* Any mode but automatic is switched back, with the minute a modem may search before it answers:
 * one deregistered (mode 2, 27.007 §7.3) or one whose mode cannot be read. */
TEST_F(Network, AutomaticSelectionFromEveryOtherMode)
{
    const struct {
        Lines copsAnswer;
        Lines commands;
        std::vector<std::uint64_t> timeoutsMs;
    } kCases[] = {
        {{"+COPS: 0,2,\"26201\",2", "OK"}, {"AT+COPS?"}, {10000}},
        {{"+COPS: 1,2,\"26202\",2", "OK"}, {"AT+COPS?", "AT+COPS=0"}, {10000, 60000}},
        {{"+COPS: 2", "OK"}, {"AT+COPS?", "AT+COPS=0"}, {10000, 60000}},
        {{"+COPS: 4,2,\"26202\"", "OK"}, {"AT+COPS?", "AT+COPS=0"}, {10000, 60000}},
        {{"ERROR"}, {"AT+COPS?", "AT+COPS=0"}, {10000, 60000}},
        {{"+COPS: x", "OK"}, {"AT+COPS?", "AT+COPS=0"}, {10000, 60000}},
    };
    up();
    modem.answer("AT+COPS=0", {"OK"});
    for (const auto &c : kCases) {
        modem.answer("AT+COPS?", c.copsAnswer);
        modem.clear_commands();
        hostplatform::clock_clear_requests();
        EXPECT_EQ(ask(RIL_REQUEST_SET_NETWORK_SELECTION_AUTOMATIC).error, RIL_E_SUCCESS) << c.copsAnswer[0];
        EXPECT_EQ(modem.commands(), c.commands) << c.copsAnswer[0];
        EXPECT_EQ(timeoutsMs(), c.timeoutsMs) << c.copsAnswer[0];
    }
}

/* A modem that leaves the question or the selection unanswered gets no success. */
TEST_F(Network, AutomaticSelectionUnansweredFails)
{
    up();
    modem.answer("AT+COPS?", {"+COPS: 2", "OK"});
    modem.answer("AT+COPS=0", {});
    {
        /* The question is answered and must not time out under load: its late answer would be
         * taken by the next question, which would then send the selection. */
        ShortTimeouts quick(0.02);
        EXPECT_EQ(ask(RIL_REQUEST_SET_NETWORK_SELECTION_AUTOMATIC).error, RIL_E_GENERIC_FAILURE);
        modem.answer("AT+COPS?", {});
        modem.clear_commands();
        EXPECT_EQ(ask(RIL_REQUEST_SET_NETWORK_SELECTION_AUTOMATIC).error, RIL_E_GENERIC_FAILURE);
    }
    EXPECT_EQ(modem.count("AT+COPS=0"), 0u);
}

// A refusal is a final error line from the modem. The library then sends AT+COPS=0, and when that
// is accepted the request counts as a success although the wanted operator was not selected.
TEST_F(Network, ManualSelectionFallsBackToAutomaticWhenRefused)
{
    up();
    modem.answer("AT+COPS=1,2,\"26201\"", {"OK"});
    EXPECT_EQ(askString(RIL_REQUEST_SET_NETWORK_SELECTION_MANUAL, "26201").error, RIL_E_SUCCESS);
    EXPECT_EQ(modem.commands(), Lines{"AT+COPS=1,2,\"26201\""});

    modem.clear_commands();
    modem.answer("AT+COPS=1,2,\"310410\"", {"+CME ERROR: 30"});
    EXPECT_EQ(askString(RIL_REQUEST_SET_NETWORK_SELECTION_MANUAL, "310410").error, RIL_E_SUCCESS);
    EXPECT_EQ(modem.commands(), (Lines{"AT+COPS=1,2,\"310410\"", "AT+COPS=0"}));

    // The recorded time is in microseconds, so 60000000 is 60 s. One matching timeout among all
    // those recorded is enough.
    bool asked60s = false;
    for (const auto &r : hostplatform::clock_requests())
        asked60s = asked60s || (r.kind == hostplatform::ClockKind::Timeout && r.us == 60000000u);
    EXPECT_TRUE(asked60s);
}

/* The fallback is an automatic selection like any other: the modem may search before it
 * answers. Its refusal still ends in a successful request, but a fallback the modem never
 * answered leaves the selection unknown. */
TEST_F(Network, ManualSelectionFallbackWaitsForASearchAndIsJudged)
{
    up();
    modem.answer("AT+COPS=1,2,\"310410\"", {"+CME ERROR: 30"});
    const struct {
        Lines fallbackAnswer;
        RIL_Errno error;
    } kCases[] = {
        {{"OK"}, RIL_E_SUCCESS},
        {{"+CME ERROR: 30"}, RIL_E_SUCCESS},
    };
    for (const auto &c : kCases) {
        modem.answer("AT+COPS=0", c.fallbackAnswer);
        modem.clear_commands();
        hostplatform::clock_clear_requests();
        EXPECT_EQ(askString(RIL_REQUEST_SET_NETWORK_SELECTION_MANUAL, "310410").error, c.error) << c.fallbackAnswer[0];
        EXPECT_EQ(modem.commands(), (Lines{"AT+COPS=1,2,\"310410\"", "AT+COPS=0"}));
        EXPECT_EQ(timeoutsMs(), (std::vector<std::uint64_t>{60000, 60000})) << c.fallbackAnswer[0];
    }

    modem.answer("AT+COPS=0", {});
    ShortTimeouts quick;
    EXPECT_EQ(askString(RIL_REQUEST_SET_NETWORK_SELECTION_MANUAL, "310410").error, RIL_E_GENERIC_FAILURE);
}

// Accepted codes have five or six digits, as 26201 and 310410 above. The rows try four and seven
// digits, letters, nothing at all, and text that would close the quoted parameter or end the line.
// Each must fail before anything reaches the modem.
TEST_F(Network, ManualSelectionSendsOnlyNumericOperatorCodes)
{
    up();
    for (const char *code : {"26201\";+CFUN=0;\"", "2620", "3104100", "ABCDE", "", "26201\r"}) {
        EXPECT_EQ(askString(RIL_REQUEST_SET_NETWORK_SELECTION_MANUAL, code).error, RIL_E_GENERIC_FAILURE);
    }
    EXPECT_EQ(ask(RIL_REQUEST_SET_NETWORK_SELECTION_MANUAL).error, RIL_E_GENERIC_FAILURE);
    /* A length that stops inside the text: only what it covers counts. */
    char longer[] = "262019";
    // Length 4 covers "2620", which is too short, although the whole text would pass with its six
    // digits.
    EXPECT_EQ(daemon.request(RIL_REQUEST_SET_NETWORK_SELECTION_MANUAL, longer, 4).error, RIL_E_GENERIC_FAILURE);
    // The message after the check is built only when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(modem.commands().empty()) << modem.commands().front();
}

/* Without a final line the modem's selection is unknown: failure, and no fallback sent. */
TEST_F(Network, ManualSelectionWithoutAnswerFails)
{
    up();
    // The wait for a final line is a long one, 60 s as seen above, so the clock has to be scaled
    // before the request goes out.
    hostplatform::clock_set_scale(0, 0.002);
    // An empty answer means the modem stays silent, unlike a refusal, which is a final line and
    // does lead to the fallback.
    modem.answer("AT+COPS=1,2,\"26201\"", {});
    EXPECT_EQ(askString(RIL_REQUEST_SET_NETWORK_SELECTION_MANUAL, "26201").error, RIL_E_GENERIC_FAILURE);
    EXPECT_EQ(modem.count("AT+COPS=0"), 0u);
}

// Each network becomes four strings: long name, short name, numeric code and status word. Status 2
// reads "current" and 3 reads "forbidden", so two networks give eight pointers.
TEST_F(Network, ScanListsNetworksWithTheirStatus)
{
    up();
    // The empty element after the second network ends the list. The bracketed groups behind it
    // hold the supported modes and formats and must not be taken for networks.
    modem.answer("AT+COPS=?", {"+COPS: (2,\"Ombrix Telecom\",\"OMBX\",\"26201\",2),(3,\"Other Net\",\"OTHR\",\"26202\",0),"
                               ",(0,1,2,3,4),(0,1,2)",
                               "OK"});
    Completion got = askStrings(RIL_REQUEST_QUERY_AVAILABLE_NETWORKS);
    ASSERT_EQ(got.error, RIL_E_SUCCESS);
    EXPECT_EQ(got.length, 8 * sizeof(char *));
    EXPECT_EQ(got.strings, (std::vector<std::string>{"Ombrix Telecom", "OMBX", "26201", "current", "Other Net", "OTHR",
                                                     "26202", "forbidden"}));
    bool asked180s = false;
    for (const auto &r : hostplatform::clock_requests())
        asked180s = asked180s || (r.kind == hostplatform::ClockKind::Timeout && r.us == 180000000u);
    EXPECT_TRUE(asked180s);

    // A list that starts with the empty element has no networks. That is a success with length 0,
    // not a failure.
    modem.answer("AT+COPS=?", {"+COPS: ,,(0,1,2,3,4),(0,1,2)", "OK"});
    got = askStrings(RIL_REQUEST_QUERY_AVAILABLE_NETWORKS);
    EXPECT_EQ(got.error, RIL_E_SUCCESS);
    EXPECT_EQ(got.length, 0u);

    // An entry with only a status and one name is not skipped: it fails the whole scan.
    modem.answer("AT+COPS=?", {"+COPS: (2,\"Cut\")", "OK"});
    EXPECT_EQ(ask(RIL_REQUEST_QUERY_AVAILABLE_NETWORKS).error, RIL_E_GENERIC_FAILURE);
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[DATA]ERROR - requestQueryAvailableNetworks() failed"));
}

TEST_F(Network, PreferredTypeBothWays)
{
    up();
    // The value triple 0,0,2 reads back as type 0, the same triple that setting type 0 sends
    // further down. With only two values the type cannot be told, and the request fails.
    modem.answer("AT+JSNT?", {"+JSNT: 0,0,2", "OK"});
    Completion got = ask(RIL_REQUEST_GET_PREFERRED_NETWORK_TYPE);
    ASSERT_EQ(got.error, RIL_E_SUCCESS);
    EXPECT_EQ(ints(got), std::vector<int>{0});
    modem.answer("AT+JSNT?", {"+JSNT: 0,0", "OK"});
    EXPECT_EQ(ask(RIL_REQUEST_GET_PREFERRED_NETWORK_TYPE).error, RIL_E_GENERIC_FAILURE);
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[DATA]ERROR: requestGetPreferredNetworkType() failed"));

    modem.clear_commands();
    // The requests run one after another, so the expected list matches the types by position: 0
    // gives 0,0,2, 1 gives 1,0,0 and 2 gives 2,0,0, while 3 and 7 both end at 0,0,0.
    for (int type : {0, 1, 2, 3, 7}) EXPECT_EQ(daemon.request_ints(RIL_REQUEST_SET_PREFERRED_NETWORK_TYPE, {type}).error, RIL_E_SUCCESS);
    EXPECT_EQ(modem.commands(), (Lines{"AT+JSNT=0,0,2", "AT+JSNT=1,0,0", "AT+JSNT=2,0,0", "AT+JSNT=0,0,0", "AT+JSNT=0,0,0"}));

    modem.answer("AT+JSNT=1,0,0", {"ERROR"});
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_SET_PREFERRED_NETWORK_TYPE, {1}).error, RIL_E_GENERIC_FAILURE);
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[DATA]ERROR: requestSetPreferredNetworkType() failed"));
    modem.clear_commands();
    // A request without data carries no type. It fails before any command is sent.
    EXPECT_EQ(ask(RIL_REQUEST_SET_PREFERRED_NETWORK_TYPE).error, RIL_E_GENERIC_FAILURE);
    EXPECT_TRUE(modem.commands().empty());
}

TEST_F(Network, NeighbouringCellIsTheServingCell)
{
    up();
    modem.answer("AT+CREG?", {"+CREG: 2,1,\"1A2B\",\"0001C3D4\"", "OK"});
    std::string cid;
    int rssi = 0;
    // The payload is an array of pointers to cells, so the callback follows the first pointer and
    // copies out the fields that are checked afterwards.
    Completion got = daemon.request(RIL_REQUEST_GET_NEIGHBORING_CELL_IDS, nullptr, 0, false, [&](void *r, size_t len) {
        // A failing ASSERT in here leaves only the lambda. The test goes on with an empty cid, and
        // the comparison below then fails as well.
        ASSERT_EQ(len, sizeof(RIL_NeighboringCell *));
        const RIL_NeighboringCell *cell = *static_cast<RIL_NeighboringCell **>(r);
        cid = cell->cid;
        rssi = cell->rssi;
    });
    ASSERT_EQ(got.error, RIL_E_SUCCESS);
    EXPECT_EQ(cid, "0001c3d4");
    EXPECT_EQ(rssi, -75);

    /* No cell identity names no cell. */
    modem.answer("AT+CREG?", {"+CREG: 2,1,\"1A2B\",\"00000000\"", "OK"});
    got = ask(RIL_REQUEST_GET_NEIGHBORING_CELL_IDS);
    EXPECT_EQ(got.error, RIL_E_SUCCESS);
    EXPECT_EQ(got.length, 0u);

    // A missing or unreadable location is a failure, unlike the all-zero cell above, which is a
    // readable answer that names no cell.
    for (const char *line : {"+CREG: 2,1", "+CREG: 2,1,\"1A2B\",\"0001C3D4\",UTRAN"}) {
        modem.answer("AT+CREG?", {line, "OK"});
        EXPECT_EQ(ask(RIL_REQUEST_GET_NEIGHBORING_CELL_IDS).error, RIL_E_GENERIC_FAILURE) << line;
    }
}

// The values map to the next higher mode: 1 sends AT+CREG=2, which adds location to the reports,
// and 0 sends AT+CREG=1. The two-entry command list at the end also proves that value 2 and the
// request without data sent nothing.
TEST_F(Network, LocationUpdatesSwitchTheReportingMode)
{
    up();
    modem.answer("AT+CREG=1", {"ERROR"}); /* the modem's answer is not judged */
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_SET_LOCATION_UPDATES, {1}).error, RIL_E_SUCCESS);
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_SET_LOCATION_UPDATES, {0}).error, RIL_E_SUCCESS);
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_SET_LOCATION_UPDATES, {2}).error, RIL_E_GENERIC_FAILURE);
    EXPECT_EQ(ask(RIL_REQUEST_SET_LOCATION_UPDATES).error, RIL_E_GENERIC_FAILURE);
    EXPECT_EQ(modem.commands(), (Lines{"AT+CREG=2", "AT+CREG=1"}));
}

/* The modem's refusal is not judged, but a command it never answered is no success. */
TEST_F(Network, LocationUpdatesUnansweredFail)
{
    up();
    modem.answer("AT+CREG=2", {});
    modem.answer("AT+CREG=1", {});
    /* After the first time-out the channel probes the modem with "AT", which is answered and
     * must not time out under load: its late OK would be taken as the second command's answer. */
    ShortTimeouts quick(0.05);
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_SET_LOCATION_UPDATES, {1}).error, RIL_E_GENERIC_FAILURE);
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_SET_LOCATION_UPDATES, {0}).error, RIL_E_GENERIC_FAILURE);
}

TEST_F(Network, RestrictedStateFromBothRegistrations)
{
    const struct {
        Lines creg;
        Lines cgreg;
        int want; /* -1: no report */
    } kCases[] = {
        {{"+CREG: 2,0", "OK"}, {"+CGREG: 1,0", "OK"}, RIL_RESTRICTED_STATE_CS_ALL | RIL_RESTRICTED_STATE_PS_ALL},
        {{"+CREG: 2,1,\"25AF\",\"0001B2C3\"", "OK"}, {"+CGREG: 1,1", "OK"}, 0},
        {{"+CREG: 0", "OK"}, {"+CGREG: 2,1,\"25AF\",\"0001B2C3\",2,\"01\"", "OK"}, RIL_RESTRICTED_STATE_CS_ALL},
        {{"+CREG: 1", "OK"}, {"ERROR"}, -1},
        /* Roaming (status 5) is registered, not restricted; nor is searching (2). */
        {{"+CREG: 2,5,\"25AF\",\"0001B2C3\"", "OK"}, {"+CGREG: 1,5", "OK"}, 0},
        {{"+CREG: 5", "OK"}, {"+CGREG: 0", "OK"}, RIL_RESTRICTED_STATE_PS_ALL},
        {{"+CREG: 1,2", "OK"}, {"+CGREG: 2,5,\"25AF\",\"0001B2C3\"", "OK"}, 0},
    };
    up();
    for (const auto &c : kCases) {
        modem.answer("AT+CREG?", c.creg);
        modem.answer("AT+CGREG?", c.cgreg);
        const size_t before = daemon.count_unsolicited(RIL_UNSOL_RESTRICTED_STATE_CHANGED);
        daemon.on_event_thread([] { unsolRestrictedStateChanged(); });
        auto all = daemon.unsolicited();
        if (c.want < 0) {
            EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESTRICTED_STATE_CHANGED), before);
            continue;
        }
        ASSERT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESTRICTED_STATE_CHANGED), before + 1) << c.creg[0];
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->code == RIL_UNSOL_RESTRICTED_STATE_CHANGED) {
                int bits = -1;
                ASSERT_EQ(it->length, sizeof bits);
                std::memcpy(&bits, it->bytes.data(), sizeof bits);
                EXPECT_EQ(bits, c.want) << c.creg[0];
                break;
            }
    }
    EXPECT_TRUE(hostplatform::log_contains("RIL", "ERROR: requestRestrictedStateChanged() failed"));
}

} // namespace

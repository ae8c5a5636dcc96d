/* Unsolicited lines of the modem reach the daemon as reports, in the radio's running state. */
#include "bringup_fixture.h"

#include <platform/host_testing.h>

#include <ostream>

namespace {

// One line sent by the modem and the one report it must cause. With report 0 the strings are not
// compared, since nothing may arrive.
struct RouteCase {
    const char *name;
    const char *line;
    int report;                       /* 0: no report */
    std::vector<std::string> strings; /* decoded data of the report */

    // Found by gtest through argument-dependent lookup, so a failing case is shown by its name and
    // not as raw bytes.
    friend void PrintTo(const RouteCase &c, std::ostream *os) { *os << c.name; }
};

class Router : public BringUp, public ::testing::WithParamInterface<RouteCase> {};

/* A network time line marks the end of what a test line caused. */
constexpr const char *kMarker = "%CTZV: \"marker\"";

// The text is compared as well as the code, because several cases send a time line of their own
// and that report must not pass for the end mark.
bool isMarker(const Unsolicited &u)
{
    return u.code == RIL_UNSOL_NITZ_TIME_RECEIVED && u.strings == std::vector<std::string>{"marker"};
}

TEST_P(Router, RoutesByPrefix)
{
    const RouteCase &c = GetParam();
    start_to_sim_ready();
    // Reports made during start-up stay in the list, so this count marks where the tested line's
    // reports begin.
    const size_t before = daemon.unsolicited().size();
    modem.send_line(c.line);
    modem.send_line(kMarker);
    // Waiting for the marker, not for a fixed time, is what lets a case prove that nothing was
    // reported: lines are sent in order, so a report of the first line stands before the marker's.
    ASSERT_TRUE(daemon.wait_until([&] {
        auto all = daemon.unsolicited();
        return all.size() > before && isMarker(all.back());
    }));
    auto all = daemon.unsolicited();
    // Drops the start-up reports in front and the marker at the end; what is left came from the
    // tested line.
    std::vector<Unsolicited> caused(all.begin() + static_cast<long>(before), all.end() - 1);
    if (c.report == 0) {
        // The message is evaluated only when the expectation fails, so front() is not reached with
        // an empty vector.
        EXPECT_TRUE(caused.empty()) << "first report: " << caused.front().code;
        return;
    }
    // Fatal on a mismatch, because the checks below index the first element.
    ASSERT_EQ(caused.size(), 1u);
    EXPECT_EQ(caused[0].code, c.report);
    EXPECT_EQ(caused[0].strings, c.strings);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Router,
    ::testing::Values(
        RouteCase{"Ring", "RING", RIL_UNSOL_RESPONSE_CALL_STATE_CHANGED, {}},
        RouteCase{"CRing", "+CRING: VOICE", RIL_UNSOL_RESPONSE_CALL_STATE_CHANGED, {}},
        RouteCase{"NoCarrierWhileIdle", "NO CARRIER", RIL_UNSOL_RESPONSE_CALL_STATE_CHANGED, {}},
        RouteCase{"CallWaiting", "+CCWA: \"+4915112345\",145,1", RIL_UNSOL_RESPONSE_CALL_STATE_CHANGED, {}},
        RouteCase{"Hangup", "HANGUP: 1", RIL_UNSOL_RESPONSE_CALL_STATE_CHANGED, {}},
        RouteCase{"Registration", "+CREG: 2,1,\"25AF\",\"0001B2C3\"", RIL_UNSOL_RESPONSE_NETWORK_STATE_CHANGED, {}},
        RouteCase{"PacketRegistration", "+CGREG: 1", RIL_UNSOL_RESPONSE_NETWORK_STATE_CHANGED, {}},
        RouteCase{"QuotedTimeKeepsItsCommas", "%CTZV: \"12/11/09,10:20:30+32,0\"", RIL_UNSOL_NITZ_TIME_RECEIVED,
                  {"12/11/09,10:20:30+32,0"}},
        RouteCase{"UnquotedTimeEndsAtAComma", "%CTZV: 12/11/09,10:20:30", RIL_UNSOL_NITZ_TIME_RECEIVED, {"12/11/09"}},
        RouteCase{"EmptyTime", "%CTZV:", RIL_UNSOL_NITZ_TIME_RECEIVED, {}},
        RouteCase{"UssdNotSupported", "+CME ERROR: 258", RIL_UNSOL_ON_USSD, {"4", "(null)"}},
        RouteCase{"UssdNotSupportedWithMoreDigits", "+CME ERROR: 2581", RIL_UNSOL_ON_USSD, {"4", "(null)"}},
        RouteCase{"PacketEventIgnored", "+CGEV: NW DETACH", 0, {}},
        RouteCase{"DirectDeliveryIsUnexpected", "+CMT: ,23", 0, {}},
        RouteCase{"StatusReportIsUnexpected", "+CDS: 6,1", 0, {}},
        RouteCase{"OtherErrorIsUnexpected", "+CME ERROR: 3", 0, {}},
        RouteCase{"Gibberish", "hello modem", 0, {}}),
    [](const ::testing::TestParamInfo<RouteCase> &p) { return std::string(p.param.name); });

// The table compares decoded strings, which are empty here; this test also pins the raw length the
// daemon receives to zero.
TEST_F(BringUp, EmptyNetworkTimeHasLengthZero)
{
    start_to_sim_ready();
    modem.send_line("%CTZV:");
    ASSERT_TRUE(daemon.wait_unsolicited(RIL_UNSOL_NITZ_TIME_RECEIVED));
    for (const auto &u : daemon.unsolicited()) {
        if (u.code == RIL_UNSOL_NITZ_TIME_RECEIVED) {
            EXPECT_EQ(u.length, 0u);
        }
    }
}

TEST_F(BringUp, UnexpectedLinesAreLogged)
{
    start_to_sim_ready();
    modem.send_line("+CMT: ,23");
    modem.send_line("+CGEV: NW DETACH");
    modem.send_line(kMarker);
    ASSERT_TRUE(daemon.wait_unsolicited(RIL_UNSOL_NITZ_TIME_RECEIVED));
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[UNSOL] Got a response no one expected: +CMT: ,23 "));
    EXPECT_TRUE(hostplatform::log_contains("RIL", "ignore this cgev"));
}

TEST_F(BringUp, EchoedPinEntryIsLoggedMasked)
{
    start_to_sim_ready();
    modem.send_line("AT+CPIN=\"8642\"");
    modem.send_line(kMarker);
    ASSERT_TRUE(daemon.wait_unsolicited(RIL_UNSOL_NITZ_TIME_RECEIVED));
    bool logged = false;
    // Searches the captured messages of every tag, so the PIN may not slip out through another
    // layer's log either.
    for (const auto &l : hostplatform::log_captured()) {
        EXPECT_EQ(l.msg.find("8642"), std::string::npos) << l.tag << ": " << l.msg;
        logged = logged || l.msg.rfind("[UNSOL] Got a response no one expected: AT+CPIN=", 0) == 0;
    }
    // Without this the test would also pass if the line had never been logged.
    EXPECT_TRUE(logged);
}

TEST_F(BringUp, LinesAreDroppedWhileTheRadioIsUnavailable)
{
    property_set("gsm.ril.delay", "100"); /* the initialisation never runs in this test */
    start();
    ASSERT_TRUE(daemon.wait_until([] { return hostplatform::log_contains("RIL", "Will delay RIL initialization for 100 seconds"); }));
    modem.send_line("+CREG: 1");
    // The drop message shows the line has been handled, so the empty report list below is a result
    // and not merely too early a look.
    ASSERT_TRUE(daemon.wait_until(
        [] { return hostplatform::log_contains("RIL", "it is exit onunsolicited because RADIO_STATE_UNAVAILABLE"); }));
    EXPECT_TRUE(daemon.unsolicited().empty());
    EXPECT_FALSE(hostplatform::log_contains("RIL", "******** Leave onUnsolicited() ********"));
}

/* A call that ends while a command that makes no connection is pending: the command still ends
 * with its own answer, and the end of the call is reported. */
TEST_F(BringUp, NoCarrierWhileACommandIsPendingReportsTheCallsEnd)
{
    // The answer is scripted before start-up because that is when the command goes out. NO CARRIER
    // arrives ahead of its OK, and reaching SIM ready shows that start-up still went on.
    modem.answer("ATS0=0", {"NO CARRIER", "OK"});
    start_to_sim_ready();
    EXPECT_TRUE(daemon.wait_until(
        [&] { return daemon.count_unsolicited(RIL_UNSOL_RESPONSE_CALL_STATE_CHANGED) == 1u; }));
}

/* A voice dial is answered OK when the call goes out; the network's busy or no-answer comes
 * later, unsolicited, and is the call's end for the platform too, whatever command waits. */
TEST_F(BringUp, CallThatNeverConnectedIsReportedEnded)
{
    // Two different start-up commands carry one ending each, so exactly two reports are expected:
    // one for BUSY and one for NO ANSWER.
    modem.answer("ATS0=0", {"BUSY", "OK"});
    modem.answer("AT+CMEE=1", {"NO ANSWER", "OK"});
    start_to_sim_ready();
    EXPECT_TRUE(daemon.wait_until(
        [&] { return daemon.count_unsolicited(RIL_UNSOL_RESPONSE_CALL_STATE_CHANGED) == 2u; }));
}

} // namespace

/* Registration, operator, signal, the scan and selection through rilc, rild, the library and the
 * simulated modem. */
#include "stack.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace e2e {
namespace {

using json = nlohmann::json;

// A non-zero exit is recorded together with rilc's error output, but the helper goes on. Parsing
// runs without exceptions, so output that is not JSON comes back as a discarded value.
json rilc_object(Stack &s, const std::vector<std::string> &args)
{
    RunResult r = s.rilc(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return json::parse(r.out, nullptr, false);
}

// Compares whole lines, so "AT+COPS=0" does not also count "AT+COPS=1,2,...".
size_t count_received(Stack &s, const std::string &line)
{
    auto all = s.modem().received();
    return static_cast<size_t>(std::count(all.begin(), all.end(), line));
}

TEST(NetworkTask, ShowsRegistrationOperatorSignalAndFollowsAChange)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));

    json n = rilc_object(s, {"--json", "network"});
    // The defaults passed to value() differ from the expected values, so a key missing from the
    // answer fails its check as a wrong value would.
    EXPECT_EQ(n.value("registration", -1), 1) << n.dump();
    EXPECT_EQ(n.value("lac", ""), "25af") << n.dump();
    EXPECT_EQ(n.value("cell", ""), "0001b2c3") << n.dump();
    EXPECT_EQ(n.value("technology", -1), 11) << n.dump();
    EXPECT_EQ(n.value("packet_registration", -1), 1) << n.dump();
    EXPECT_EQ(n.value("operator", ""), "Ombrix Telecom") << n.dump();
    EXPECT_EQ(n.value("operator_code", ""), "26201") << n.dump();
    EXPECT_EQ(n.value("signal_dbm", 0), -73) << n.dump();

    RunResult readable = s.rilc({"network"});
    ASSERT_EQ(readable.exit_code, 0) << readable.err;
    EXPECT_NE(readable.out.find("1 (registered, home)"), std::string::npos) << readable.out;
    EXPECT_NE(readable.out.find("11 (HSPA)"), std::string::npos) << readable.out;

    /* The modem reports the move to a roaming cell by itself; the daemon is told and reads it. */
    ASSERT_EQ(s.modemctl({"creg", "5", "1A2B", "0001C3D4"}).exit_code, 0);
    auto line = s.wait_for_log("AT: AT< \\+CREG: 5,\"1A2B\",\"0001C3D4\"");
    ASSERT_TRUE(line);
    // Searching from the line of the modem's own report keeps a state change logged during
    // start-up from satisfying this wait.
    EXPECT_TRUE(s.wait_for_log("unsolicited RESPONSE_NETWORK_STATE_CHANGED", kWait, *line));
    n = rilc_object(s, {"--json", "network"});
    EXPECT_EQ(n.value("registration", -1), 5) << n.dump();
    // The modem reported the area as "1A2B"; rilc shows hexadecimal in lower case.
    EXPECT_EQ(n.value("lac", ""), "1a2b") << n.dump();
    EXPECT_EQ(n.value("cell", ""), "0001c3d4") << n.dump();
    expect_no_violations(s);
}

TEST(NetworkTask, ScanThenManualSelectionTakenRefusedOrNeverSent)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));

    json scan = rilc_object(s, {"--json", "scan"});
    ASSERT_TRUE(scan.is_array()) << scan.dump();
    ASSERT_EQ(scan.size(), 3u) << scan.dump();
    EXPECT_EQ(scan[0].value("status", ""), "current");
    EXPECT_EQ(scan[1].value("operator_code", ""), "26202");
    EXPECT_EQ(scan[2].value("status", ""), "forbidden");

    json taken = rilc_object(s, {"--json", "select", "262-02"});
    EXPECT_EQ(taken.value("selection", -1), 1) << taken.dump();
    EXPECT_EQ(taken.value("operator_code", ""), "26202") << taken.dump();

    /* Refused: the library goes back to automatic selection and the request still succeeds;
     * rilc shows the selection as it is and fails, as the network asked for was not taken. */
    ASSERT_EQ(s.modemctl({"selection", "refuse"}).exit_code, 0);
    RunResult fell_back = s.rilc({"--json", "select", "26201"});
    EXPECT_EQ(fell_back.exit_code, 1) << fell_back.err;
    json refused = json::parse(fell_back.out, nullptr, false);
    EXPECT_EQ(refused.value("selection", -1), 0) << refused.dump();
    EXPECT_EQ(count_received(s, "AT+COPS=1,2,\"26201\""), 1u);
    EXPECT_EQ(count_received(s, "AT+COPS=0"), 1u);

    /* An operator code that is not digits never reaches the modem. */
    const size_t manual_before = count_received(s, "AT+COPS=0");
    json bad = s.rilc_json({"SET_NETWORK_SELECTION_MANUAL", "\"26201\\\";+CFUN=0;\\\"\""});
    EXPECT_EQ(bad.value("error", ""), "RIL_E_GENERIC_FAILURE") << bad.dump();
    for (const std::string &l : s.modem().received()) EXPECT_EQ(l.find("CFUN=0"), std::string::npos) << l;
    EXPECT_EQ(count_received(s, "AT+COPS=0"), manual_before);

    RunResult usage = s.rilc({"select", "abc"});
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_EQ(usage.err.rfind("error: ", 0), 0u) << usage.err;
    expect_no_violations(s);
}

} // namespace
} // namespace e2e

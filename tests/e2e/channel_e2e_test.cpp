/* The AT channel in the whole stack: a call that ends while another command waits for the modem. */
#include "stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace e2e {
namespace {

using json = nlohmann::json;

bool modemReceived(Stack &s, const std::string &command)
{
    auto all = s.modem().received();
    return std::find(all.begin(), all.end(), command) != all.end();
}

/* True when `rilc calls` lists exactly one call in that state, or none for a state of -1. */
bool callsAre(Stack &s, int state)
{
    const json list = s.rilc_json({"calls"});
    if (!list.is_array()) return false;
    if (state < 0) return list.empty();
    return list.size() == 1 && list[0].value("state", -1) == state;
}

/* The far end hangs up while a network scan waits for its answer: the platform learns at once
 * that the call has ended, and the scan still gets the modem's list. */
TEST(ChannelStack, CallEndedDuringANetworkScanIsReportedAndTheScanAnswered)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));
    ASSERT_EQ(s.modemctl({"call", "incoming", "+4930111222"}).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return callsAre(s, 4); }));
    ASSERT_EQ(s.rilc({"answer"}).exit_code, 0);
    ASSERT_TRUE(eventually([&] { return callsAre(s, 0); }));

    ASSERT_EQ(s.modemctl({"scandelay", "3000"}).exit_code, 0);
    auto scan = std::async(std::launch::async, [&] { return s.rilc({"--json", "scan"}); });
    ASSERT_TRUE(eventually([&] { return modemReceived(s, "AT+COPS=?"); }));
    const size_t before = s.log().lines().size();
    ASSERT_EQ(s.modemctl({"call", "hangup"}).exit_code, 0);
    EXPECT_TRUE(s.wait_for_log("unsolicited RESPONSE_CALL_STATE_CHANGED", kWait, before));

    const RunResult answer = scan.get();
    EXPECT_EQ(answer.exit_code, 0) << answer.err;
    const json networks = json::parse(answer.out, nullptr, false);
    EXPECT_TRUE(networks.is_array() && !networks.empty()) << answer.out;
    EXPECT_TRUE(eventually([&] { return callsAre(s, -1); }));
    expect_no_violations(s);
}

} // namespace
} // namespace e2e

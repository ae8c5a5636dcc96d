/*
 * Requests through rilc that the modem leaves unanswered: unplugged, reset or silent while the
 * request's command is pending. rilc gets an error answer (not a closed connection, not a
 * time-out), a listening client sees the radio go unavailable, and once the modem is back the
 * radio comes up again with no call and no data call left over from the lost request.
 */
#include "stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

enum class Fault { Unplug, Reset, Silent };

struct Case {
    const char *name;
    Fault fault;
    /* Makes the modem hold its answer before the request ("" for none). */
    std::vector<std::string> hold;
    std::vector<std::string> rilc;
    /* The start of the pending command the fault waits for (none: the fault comes before the
     * request). */
    const char *command;
};

const Case kCases[] = {
    {"DialUnplugged", Fault::Unplug, {"late", "60000"}, {"dial", "0301234567"}, "ATD0301234567;"},
    {"NetworkScanReset", Fault::Reset, {"scandelay", "60000"}, {"scan"}, "AT+COPS=?"},
    {"SmsSendReset", Fault::Reset, {"late", "60000"}, {"sms", "send", "+46708251358", "hello"}, "AT+CMGS="},
    /* The preparation's time-outs give the channel up, which asks init for a modem reset. */
    {"DataCallSilent", Fault::Silent, {"silent"}, {"connect", "internet"}, nullptr},
};

bool received(Stack &s, const std::string &prefix)
{
    auto all = s.modem().received();
    return std::any_of(all.begin(), all.end(), [&](const std::string &c) { return c.rfind(prefix, 0) == 0; });
}

class Unanswered : public ::testing::TestWithParam<Case> {};

TEST_P(Unanswered, RequestFailsTheRadioIsShownGoneAndComesBackClean)
{
    const Case &c = GetParam();
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));

    const fs::path out = s.root() / "listen.out";
    Child listener;
    ASSERT_TRUE(start_listener(s, listener, out));

    ASSERT_EQ(s.modemctl(c.hold).exit_code, 0);
    const size_t before = s.log().lines().size();
    RunResult result;
    std::thread client([&] { result = s.rilc(c.rilc); });
    if (c.command != nullptr) {
        EXPECT_TRUE(eventually([&] { return received(s, c.command); })) << c.command << " never reached the modem";
        ASSERT_EQ(s.modemctl({c.fault == Fault::Unplug ? "unplug" : "reset"}).exit_code, 0);
    }
    client.join();
    EXPECT_EQ(result.exit_code, 1) << "an error answer from the library: " << result.out << result.err;
    EXPECT_NE(result.err.find("RIL_E_GENERIC_FAILURE"), std::string::npos) << result.err;

    /* The daemon was shown the radio unavailable before the lost modem ended it (or, for the
     * silence, when the channel was given up on). */
    EXPECT_TRUE(eventually([&out] {
        auto seen = radio_states(out);
        return std::find(seen.begin(), seen.end(), "RADIO_STATE_UNAVAILABLE") != seen.end();
    })) << s.log().tail(40);
    listener.stop(5s);

    if (c.fault != Fault::Silent) {
        ASSERT_TRUE(s.wait_for_log("init: service 'rild' \\(pid \\d+\\) exited with status 255", kWait, before));
    }
    if (c.fault == Fault::Unplug) {
        ASSERT_EQ(s.modemctl({"replug"}).exit_code, 0);
    }
    ASSERT_TRUE(s.wait_radio_state("RADIO_STATE_SIM_READY"));
    ASSERT_TRUE(wait_sim_ready_steps(s));

    json calls = s.rilc_json({"calls"});
    EXPECT_EQ(calls, json::array()) << "a call the modem does not have";
    json data = s.rilc_json({"data"});
    ASSERT_TRUE(data.is_array()) << data.dump();
    for (const json &call : data) EXPECT_EQ(call.value("active", -1), 0) << data.dump();
    expect_no_violations(s);
}

std::string caseName(const ::testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Faults, Unanswered, ::testing::ValuesIn(kCases), caseName);

}  // namespace
}  // namespace e2e

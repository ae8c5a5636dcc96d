/*
 * Requests through rilc that the modem leaves unanswered: unplugged, reset or silent while the
 * request's command is pending. rilc gets an error answer (not a closed connection, not a
 * time-out), a listening client sees the radio go unavailable, and once the modem is back the
 * radio comes up again with no call and no data call left over from the lost request.
 */
#include "stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <thread>
#include <tuple>

namespace e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

enum class Fault { Unplug, Reset, Silent };

struct Request {
    const char *name;
    /* Makes the modem hold the request's answer, so that an unplug or a reset meets the command
     * pending. */
    std::vector<std::string> hold;
    std::vector<std::string> rilc;
    /* The start of the command the fault waits for. */
    const char *command;
    /* Whether the request's own time-outs give a silent modem up (the data call's preparation
     * sends command after command); otherwise the next request's time-out does. */
    bool silenceGivesUp;
    /* The scan's three minutes of time-out are shortened further. */
    const char *silentClockScale = "0.2";
};

/* The long requests and a short one. */
const Request kRequests[] = {
    {"Dial", {"late", "60000"}, {"dial", "0301234567"}, "ATD0301234567;", false},
    {"NetworkScan", {"scandelay", "60000"}, {"scan"}, "AT+COPS=?", false, "0.1"},
    {"SmsSend", {"late", "60000"}, {"sms", "send", "+46708251358", "hello"}, "AT+CMGS=", false},
    {"DataCall", {"late", "60000"}, {"connect", "internet"}, "AT+CGACT=0,1", true},
};

bool received(Stack &s, const std::string &prefix)
{
    auto all = s.modem().received();
    return std::any_of(all.begin(), all.end(), [&](const std::string &c) { return c.rfind(prefix, 0) == 0; });
}

void expect_error_answer(const RunResult &result)
{
    EXPECT_EQ(result.exit_code, 1) << "an error answer from the library: " << result.out << result.err;
    EXPECT_NE(result.err.find("RIL_E_GENERIC_FAILURE"), std::string::npos) << result.err;
}

StackOptions options_for(const Request &r, Fault fault)
{
    StackOptions o;
    if (fault == Fault::Silent) o.clock_scale = r.silentClockScale;
    return o;
}

class Unanswered : public ::testing::TestWithParam<std::tuple<Request, Fault>> {};

TEST_P(Unanswered, RequestFailsTheRadioIsShownGoneAndComesBackClean)
{
    const Request &r = std::get<0>(GetParam());
    const Fault fault = std::get<1>(GetParam());
    Stack s(options_for(r, fault));
    ASSERT_TRUE(start_to_sim_ready(s));

    const fs::path out = s.root() / "listen.out";
    Child listener;
    ASSERT_TRUE(start_listener(s, listener, out));

    ASSERT_EQ(s.modemctl(fault == Fault::Silent ? std::vector<std::string>{"silent"} : r.hold).exit_code, 0);
    const size_t before = s.log().lines().size();
    RunResult result;
    std::thread client([&] { result = s.rilc(r.rilc); });
    EXPECT_TRUE(eventually([&] { return received(s, r.command); })) << r.command << " never reached the modem";
    if (fault != Fault::Silent) {
        ASSERT_EQ(s.modemctl({fault == Fault::Unplug ? "unplug" : "reset"}).exit_code, 0);
    }
    client.join();
    expect_error_answer(result);
    if (fault == Fault::Silent && !r.silenceGivesUp) {
        /* One time-out and an unanswered probe: the next silence gives the channel up. */
        expect_error_answer(s.rilc({"signal"}));
    }

    /* The daemon was shown the radio unavailable before the lost modem ended it (or, for the
     * silence, when the channel was given up on, which asks init for a modem reset). */
    EXPECT_TRUE(eventually([&out] {
        auto seen = radio_states(out);
        return std::find(seen.begin(), seen.end(), "RADIO_STATE_UNAVAILABLE") != seen.end();
    })) << s.log().tail(40);
    listener.stop(5s);

    if (fault != Fault::Silent) {
        ASSERT_TRUE(s.wait_for_log("init: service 'rild' \\(pid \\d+\\) exited with status 255", kWait, before));
    }
    if (fault == Fault::Unplug) {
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

void PrintTo(const Request &r, std::ostream *os)
{
    *os << r.name;
}

const char *faultName(Fault f)
{
    static const char *const kNames[] = {"Unplugged", "Reset", "Silent"};
    return kNames[static_cast<int>(f)];
}

void PrintTo(Fault f, std::ostream *os)
{
    *os << faultName(f);
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<Request, Fault>> &info)
{
    return std::string(std::get<0>(info.param).name) + faultName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Faults, Unanswered,
                         ::testing::Combine(::testing::ValuesIn(kRequests),
                                            ::testing::Values(Fault::Unplug, Fault::Reset, Fault::Silent)),
                         caseName);

}  // namespace
}  // namespace e2e

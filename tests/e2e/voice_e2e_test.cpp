/* Calls and supplementary services through rilc, rild, the library and the simulator's call model. */
#include "stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

namespace e2e {
namespace {

using json = nlohmann::json;

/* The call list as `rilc --json calls` prints it (null when rilc failed). */
json calls(Stack &s)
{
    return s.rilc_json({"calls"});
}

/* Waits until the call list satisfies pred; returns the last list seen. */
::testing::AssertionResult wait_calls(Stack &s, const std::function<bool(const json &)> &pred, json *last = nullptr)
{
    // The deadline is tested only between polls, so a slow rilc run can carry the wait past kWait.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    json list;
    while (std::chrono::steady_clock::now() < deadline) {
        list = calls(s);
        // Stored before pred is tried, so the caller also gets the last list when the wait times
        // out.
        if (last != nullptr) *last = list;
        // The array check must come first: a failed rilc run gives null, whose size is 0, so a
        // predicate that waits for an empty list would take the failure for success.
        if (list.is_array() && pred(list)) return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure() << "last call list: " << list.dump();
}

// Builds a predicate that wants exactly these RIL call states, in list order: 0 active, 1 held, 4
// incoming, 5 waiting. With {0, 5}, a list of one active call fails on its size and a list of 5
// then 0 fails on its first entry. An entry without a state reads as -1 and matches none of them.
std::function<bool(const json &)> states(std::vector<int> wanted)
{
    return [wanted](const json &list) {
        if (list.size() != wanted.size()) return false;
        for (size_t i = 0; i < wanted.size(); ++i)
            if (list[i].value("state", -1) != wanted[i]) return false;
        return true;
    };
}

// Compares whole command lines, so a prefix does not count. The search covers the whole list the
// modem returns, so a match tells that the command was sent, not when.
bool received(Stack &s, const std::string &command)
{
    auto all = s.modem().received();
    return std::find(all.begin(), all.end(), command) != all.end();
}

TEST(VoiceCalls, OutgoingCallReachesActiveAndIsHungUp)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));

    RunResult dial = s.rilc({"dial", "0301234567"});
    ASSERT_EQ(dial.exit_code, 0) << dial.err;
    EXPECT_NE(dial.out.find("outgoing"), std::string::npos) << dial.out;
    json list;
    // A match also proves that the list has one entry, which makes list[0] below valid.
    ASSERT_TRUE(wait_calls(s, states({0}), &list));
    EXPECT_EQ(list[0].value("number", ""), "0301234567");
    EXPECT_EQ(list[0].value("direction", -1), 0);
    // The closing semicolon is what makes ATD place a voice call rather than a data call.
    EXPECT_TRUE(received(s, "ATD0301234567;"));

    RunResult hangup = s.rilc({"hangup"});
    ASSERT_EQ(hangup.exit_code, 0) << hangup.err;
    EXPECT_NE(hangup.out.find("no calls"), std::string::npos) << hangup.out;
    EXPECT_TRUE(received(s, "AT+CHUP"));

    /* A dial string that would end the command is refused before it reaches the modem. */
    RunResult bad = s.rilc({"dial", "0301;+CFUN=0"});
    EXPECT_EQ(bad.exit_code, 1);
    // This is the line that pasting the text between ATD and its semicolon would give, with
    // +CFUN=0 as a second command. The exit code alone would not show that it stayed unsent.
    EXPECT_FALSE(received(s, "ATD0301;+CFUN=0;"));
    expect_no_violations(s);
}

TEST(VoiceCalls, IncomingCallIsAnsweredAndTheFarEndHangsUp)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));
    ASSERT_EQ(s.modemctl({"call", "incoming", "+4930111222"}).exit_code, 0);

    /* The modem rings every few seconds: a listener sees the report and the call list under it. */
    RunResult listen = s.rilc({"listen", "--count", "1", "--timeout", "30"});
    ASSERT_EQ(listen.exit_code, 0) << listen.err;
    EXPECT_NE(listen.out.find("RESPONSE_CALL_STATE_CHANGED"), std::string::npos) << listen.out;
    EXPECT_NE(listen.out.find("call 1 incoming incoming +4930111222"), std::string::npos) << listen.out;

    ASSERT_EQ(s.rilc({"answer"}).exit_code, 0);
    ASSERT_TRUE(wait_calls(s, states({0})));
    EXPECT_TRUE(received(s, "ATA"));

    // Ringing and answering have already logged the same report, so the wait below starts from
    // this line count to see only what the hang-up causes.
    const size_t before = s.log().lines().size();
    ASSERT_EQ(s.modemctl({"call", "hangup"}).exit_code, 0);
    EXPECT_TRUE(s.wait_for_log("unsolicited RESPONSE_CALL_STATE_CHANGED", kWait, before));
    ASSERT_TRUE(wait_calls(s, [](const json &l) { return l.empty(); }));
    expect_no_violations(s);
}

TEST(VoiceCalls, WaitingCallIsSwappedWithTheActiveOne)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));
    ASSERT_EQ(s.modemctl({"call", "incoming", "0301111"}).exit_code, 0);
    ASSERT_TRUE(wait_calls(s, states({4})));
    ASSERT_EQ(s.rilc({"answer"}).exit_code, 0);
    ASSERT_TRUE(wait_calls(s, states({0})));

    ASSERT_EQ(s.modemctl({"call", "waiting", "0302222"}).exit_code, 0);
    ASSERT_TRUE(wait_calls(s, states({0, 5})));
    json swapped = s.rilc_json({"swap"});
    ASSERT_TRUE(swapped.is_array()) << swapped.dump();
    // Applied directly to the reply of swap, without polling: that reply must already show the
    // first call held and the second active.
    ASSERT_TRUE(states({1, 0})(swapped)) << swapped.dump();
    EXPECT_EQ(swapped[1].value("number", ""), "0302222");
    EXPECT_TRUE(received(s, "AT+CHLD=2"));
    expect_no_violations(s);
}

TEST(SupplementaryServices, ForwardingIsSetAndQueriedBack)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));
    RunResult set = s.rilc({"forward", "set", "busy", "+4917012345"});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    EXPECT_NE(set.out.find("1 (busy)"), std::string::npos) << set.out;
    // Reason 1 is busy, mode 3 registers the number, 145 marks it as international and class 1 is
    // voice. The trailing comma is part of the exact match.
    EXPECT_TRUE(received(s, "AT+CCFC=1,3,\"+4917012345\",145,1,"));

    json query = s.rilc_json({"forward", "busy"});
    ASSERT_TRUE(query.is_array() && query.size() == 1) << query.dump();
    EXPECT_EQ(query[0].value("status", -1), 1);
    EXPECT_EQ(query[0].value("number", ""), "+4917012345");
    EXPECT_EQ(query[0].value("toa", 0), 145);

    ASSERT_EQ(s.rilc({"forward", "off", "busy"}).exit_code, 0);
    query = s.rilc_json({"forward", "busy"});
    ASSERT_TRUE(query.is_array() && query.size() == 1) << query.dump();
    // The default of -1 keeps a missing status from passing as 0, forwarding off.
    EXPECT_EQ(query[0].value("status", -1), 0);
    expect_no_violations(s);
}

TEST(SupplementaryServices, WaitingPresentationMuteAndTonesReadable)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));
    RunResult waiting = s.rilc({"waiting", "off"});
    ASSERT_EQ(waiting.exit_code, 0) << waiting.err;
    EXPECT_NE(waiting.out.find("call waiting:  0 (off)"), std::string::npos) << waiting.out;
    EXPECT_EQ(s.rilc_json({"waiting", "on"}), (json{{"enabled", 1}, {"enabled_name", "on"}, {"classes", 1}}));
    EXPECT_EQ(s.rilc_json({"clir", "hide"}), (json{{"setting", 1},
                                                   {"setting_name", "hide"},
                                                   {"provisioning", 4},
                                                   {"provisioning_name", "temporarily allowed"}}));
    EXPECT_EQ(s.rilc_json({"clip"}), (json{{"clip", 0}, {"clip_name", "off"}}));

    ASSERT_EQ(s.modemctl({"call", "incoming", "0301111"}).exit_code, 0);
    ASSERT_TRUE(wait_calls(s, states({4})));
    ASSERT_EQ(s.rilc({"answer"}).exit_code, 0);
    EXPECT_EQ(s.rilc_json({"dtmf", "12#"}), (json{{"tones", "12#"}}));
    EXPECT_EQ(s.rilc_json({"mute", "on"}), (json{{"mute", 1}, {"mute_name", "on"}}));
    EXPECT_TRUE(received(s, "AT+VTS=#"));
    EXPECT_EQ(s.rilc({"dtmf", "1\"2"}).exit_code, 1);

    /* A held tone mutes the microphone only for its length: muted by the user it stays muted,
     * unmuted it comes back unmuted. */
    for (const char *mute : {"on", "off"}) {
        ASSERT_EQ(s.rilc({"mute", mute}).exit_code, 0) << mute;
        RunResult start = s.rilc({"DTMF_START", "5"});
        EXPECT_EQ(start.exit_code, 0) << start.err;
        EXPECT_EQ(s.rilc_json({"mute"}), (json{{"mute", 1}, {"mute_name", "on"}})) << mute;
        RunResult stop = s.rilc({"DTMF_STOP"});
        EXPECT_EQ(stop.exit_code, 0) << stop.err;
        EXPECT_EQ(s.rilc_json({"mute"}), (json{{"mute", std::string(mute) == "on" ? 1 : 0}, {"mute_name", mute}})) << mute;
    }
    expect_no_violations(s);
}

/* The far end is busy. The modem took the dial at once (';' returns it to command state) and says
 * "BUSY" when the network does: the dial neither waits for it nor times out, the call leaves the
 * list, and the next request is answered at once. The far end is made busy by hand once the
 * dial's call list and its re-poll are done, so that the line meets no command. */
TEST(VoiceCalls, BusyFarEndEndsTheCallWithoutATimeOut)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));
    ASSERT_EQ(s.modemctl({"call", "progress", "manual"}).exit_code, 0);
    const size_t before = s.log().lines().size();

    RunResult dial = s.rilc({"dial", "0309999"});
    ASSERT_EQ(dial.exit_code, 0) << dial.err;
    EXPECT_NE(dial.out.find("dialing"), std::string::npos) << dial.out;
    EXPECT_TRUE(received(s, "ATD0309999;"));
    /* A call being set up keeps the daemon told. */
    ASSERT_TRUE(s.wait_for_log("unsolicited RESPONSE_CALL_STATE_CHANGED", kWait, before));

    const size_t dialled = s.log().lines().size();
    ASSERT_EQ(s.modemctl({"call", "busy"}).exit_code, 0);
    ASSERT_TRUE(s.wait_for_log("AT: AT< BUSY", kWait, dialled)) << s.log().tail(30);
    EXPECT_EQ(calls(s), json::array());
    RunResult signal = s.rilc({"signal"});
    EXPECT_EQ(signal.exit_code, 0) << signal.err;
    EXPECT_NE(signal.out.find("20"), std::string::npos) << signal.out;

    EXPECT_EQ(s.log().count("TIME OUT|Do we timed out|AT channel closed", before), 0u) << s.log().tail(60);
    expect_no_violations(s);
}

/* The modem would ignore a pause or wait character and ring the digits after it at once: such an
 * address is refused before anything is dialled. */
TEST(VoiceCalls, DialModifiersAreRefusedBeforeTheModem)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));
    for (const char *address : {"0301p123", "0301w123", "0301,123"}) {
        RunResult dial = s.rilc({"dial", address});
        EXPECT_EQ(dial.exit_code, 1) << address << ": " << dial.out;
    }
    for (const std::string &line : s.modem().received()) EXPECT_NE(line.rfind("ATD", 0), 0u) << line;
    json list = calls(s);
    EXPECT_TRUE(list.is_array() && list.empty()) << list.dump();
    expect_no_violations(s);
}

} // namespace
} // namespace e2e

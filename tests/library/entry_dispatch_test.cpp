/* The library's entry, its small callbacks and the dispatcher, driven as the daemon does. */
#include "fake_daemon.h"
#include "ril_common.h"

#include <platform/host_testing.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

namespace {

// Each test gets its own root and daemon, because gtest builds a new fixture object per test.
// Members are destroyed in reverse order, so root outlives daemon.
class Dispatcher : public ::testing::Test {
  protected:
    void SetUp() override
    {
        root.add_usb_device("1-1", "3d41\n", "b205\n");
        hostplatform::clock_set_scale(0, 1);
        // A fatal failure in SetUp() makes gtest skip the test body, so the tests can use
        // daemon.functions() without checking it for null.
        ASSERT_NE(daemon.init(), nullptr);
    }

    // Stores into sState directly instead of going through setRadioState(), so preparing a state
    // sends no state-changed report. Tests that count reports rely on this.
    void set_state(RIL_RadioState s)
    {
        daemon.on_event_thread([s] { sState.store(s); });
    }

    TempDeviceRoot root;
    FakeDaemon daemon;
};

// supports() answers 1 even for code 0, which the dispatcher refuses as not supported, so a 1 here
// does not mean that a handler exists. No state is set first: onStateRequest() shows what init()
// leaves behind.
TEST_F(Dispatcher, CallbackTable)
{
    const RIL_RadioFunctions *f = daemon.functions();
    EXPECT_EQ(f->version, 3);
    EXPECT_STREQ(f->getVersion(), "RIL_OMBRIX_W_A1V2.3.1B07_20121109");
    EXPECT_EQ(f->supports(RIL_REQUEST_DIAL), 1);
    EXPECT_EQ(f->supports(0), 1);
    f->onCancel(nullptr);
    EXPECT_EQ(f->onStateRequest(), RADIO_STATE_UNAVAILABLE);
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[init] Enter onCancel() "));
}

/* state, request, let through */
using GateCase = std::tuple<RIL_RadioState, int, bool>;

class Gate : public Dispatcher, public ::testing::WithParamInterface<GateCase> {};

// A let-through request is only required not to end in RIL_E_RADIO_NOT_AVAILABLE; its handler may
// succeed or fail in another way. A refused one must carry exactly that error and no response.
TEST_P(Gate, RefusesWhatTheRadioStateDoesNotAllow)
{
    auto [state, request, passes] = GetParam();
    set_state(state);
    unsigned char raw[5] = {1, 2, 3, 4, 5};
    // Only RIL_REQUEST_OEM_HOOK_RAW gets a payload; the other rows send null with length 0.
    Completion c = daemon.request(request, request == RIL_REQUEST_OEM_HOOK_RAW ? raw : nullptr,
                                  request == RIL_REQUEST_OEM_HOOK_RAW ? sizeof raw : 0);
    if (passes) {
        EXPECT_NE(c.error, RIL_E_RADIO_NOT_AVAILABLE);
    } else {
        EXPECT_EQ(c.error, RIL_E_RADIO_NOT_AVAILABLE);
        EXPECT_FALSE(c.has_response);
    }
}

// While unavailable, the SIM status and identity requests listed here pass; switching off adds
// RIL_REQUEST_RADIO_POWER, while dialling, signal strength and even RIL_REQUEST_RESET_RADIO stay
// refused. Code 0 in the unavailable state shows the order of checks: it has no handler, yet the
// error is the radio one, so the state is tested before the handler is looked up.
INSTANTIATE_TEST_SUITE_P(
    StatesAndRequests, Gate,
    ::testing::Values(
        GateCase{RADIO_STATE_UNAVAILABLE, RIL_REQUEST_GET_SIM_STATUS, true},
        GateCase{RADIO_STATE_UNAVAILABLE, RIL_REQUEST_GET_IMEI, true},
        GateCase{RADIO_STATE_UNAVAILABLE, RIL_REQUEST_GET_IMEISV, true},
        GateCase{RADIO_STATE_UNAVAILABLE, RIL_REQUEST_GET_IMSI, true},
        GateCase{RADIO_STATE_UNAVAILABLE, RIL_REQUEST_RADIO_POWER, false},
        GateCase{RADIO_STATE_UNAVAILABLE, RIL_REQUEST_DIAL, false},
        GateCase{RADIO_STATE_UNAVAILABLE, RIL_REQUEST_OEM_HOOK_RAW, false},
        GateCase{RADIO_STATE_UNAVAILABLE, 0, false},
        GateCase{RADIO_STATE_OFF, RIL_REQUEST_RADIO_POWER, true},
        GateCase{RADIO_STATE_OFF, RIL_REQUEST_GET_SIM_STATUS, true},
        GateCase{RADIO_STATE_OFF, RIL_REQUEST_GET_IMEI, true},
        GateCase{RADIO_STATE_OFF, RIL_REQUEST_DIAL, false},
        GateCase{RADIO_STATE_OFF, RIL_REQUEST_SIGNAL_STRENGTH, false},
        GateCase{RADIO_STATE_OFF, RIL_REQUEST_RESET_RADIO, false},
        GateCase{RADIO_STATE_SIM_NOT_READY, RIL_REQUEST_DIAL, true},
        GateCase{RADIO_STATE_SIM_LOCKED_OR_ABSENT, RIL_REQUEST_OEM_HOOK_RAW, true},
        GateCase{RADIO_STATE_SIM_READY, RIL_REQUEST_GET_IMEI, true},
        GateCase{RADIO_STATE_SIM_READY, RIL_REQUEST_SIGNAL_STRENGTH, true}));

class NotSupported : public Dispatcher, public ::testing::WithParamInterface<int> {};

// The ready state takes the radio gate out of play, so the error must come from the missing
// handler. The same code 0 that Gate sees refused for the radio state ends here as not supported.
TEST_P(NotSupported, CodesWithoutAHandler)
{
    set_state(RADIO_STATE_SIM_READY);
    Completion c = daemon.request(GetParam());
    EXPECT_EQ(c.error, RIL_E_REQUEST_NOT_SUPPORTED);
    EXPECT_FALSE(c.has_response);
    EXPECT_EQ(c.length, 0u);
}

// Zero, negative and large numbers check that the lookup copes with values outside the tables; the
// named codes are genuine requests that must be answered, not dropped, although no handler serves
// them.
INSTANTIATE_TEST_SUITE_P(
    UnhandledCodes, NotSupported,
    ::testing::Values(0, -1, -1000, 104, 1000, RIL_REQUEST_ENTER_SIM_PIN2, RIL_REQUEST_ENTER_SIM_PUK2,
                      RIL_REQUEST_CHANGE_SIM_PIN2, RIL_REQUEST_LAST_CALL_FAIL_CAUSE,
                      RIL_REQUEST_SEND_SMS_EXPECT_MORE, RIL_REQUEST_CHANGE_BARRING_PASSWORD,
                      RIL_REQUEST_LAST_DATA_CALL_FAIL_CAUSE, RIL_REQUEST_SET_SUPP_SVC_NOTIFICATION,
                      RIL_REQUEST_CDMA_SEND_SMS, RIL_REQUEST_DEVICE_IDENTITY));

// The radio is still unavailable here, so 0 and DIAL are refused by the gate, yet both are logged
// and use up a number. Logging and counting therefore come before the gate, and an unknown code
// gets a placeholder name.
TEST_F(Dispatcher, EveryRequestIsLoggedWithARunningNumber)
{
    daemon.request(RIL_REQUEST_GET_IMEI);
    daemon.request(0);
    daemon.request(RIL_REQUEST_DIAL);
    std::vector<std::string> lines;
    // Keeps just the dispatcher's own info lines in the order logged, so whatever the handlers log
    // in between does not disturb the comparison.
    for (const auto &l : hostplatform::log_captured())
        if (l.tag == "RIL" && l.prio == ANDROID_LOG_INFO && l.msg.find("onRequest(") != std::string::npos)
            lines.push_back(l.msg);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "********   1, onRequest(38): GET_IMEI ********",
                         "********   2, onRequest(0): <unknown request> ********",
                         "********   3, onRequest(10): DIAL ********",
                     }));
}

// set_state() reports nothing, so the single state-changed report counted below comes from the
// reset itself. The request also leaves "1" in ril.reset.modem.
TEST_F(Dispatcher, ResetRadioCompletesOnceAndLeavesTheRadioUnavailable)
{
    set_state(RADIO_STATE_SIM_READY);
    Completion c = daemon.request(RIL_REQUEST_RESET_RADIO);
    EXPECT_EQ(c.error, RIL_E_SUCCESS);
    EXPECT_FALSE(c.has_response);
    EXPECT_EQ(daemon.functions()->onStateRequest(), RADIO_STATE_UNAVAILABLE);
    EXPECT_EQ(hostplatform::props_get("ril.reset.modem"), "1");
    EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESPONSE_RADIO_STATE_CHANGED), 1u);
    EXPECT_EQ(daemon.violations(), 0u);
}

TEST_F(Dispatcher, OemHookRawEchoesTheRequestBytes)
{
    set_state(RADIO_STATE_SIM_READY);
    // The leading 0x00 would cut the echo to nothing if the bytes were handled as a C string, and
    // 0x80 and 0xff would show up a sign or text conversion.
    unsigned char raw[5] = {0x00, 0x7f, 0x80, 0xff, 0x41};
    Completion c = daemon.request(RIL_REQUEST_OEM_HOOK_RAW, raw, sizeof raw);
    EXPECT_EQ(c.error, RIL_E_SUCCESS);
    EXPECT_EQ(c.length, 5u);
    EXPECT_EQ(c.bytes, (std::vector<std::uint8_t>{0x00, 0x7f, 0x80, 0xff, 0x41}));
}

TEST_F(Dispatcher, StkServiceRunningIsAcknowledged)
{
    set_state(RADIO_STATE_SIM_READY);
    EXPECT_EQ(daemon.request(RIL_REQUEST_REPORT_STK_SERVICE_IS_RUNNING).error, RIL_E_SUCCESS);
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[STK]Enter RIL_REQUEST_REPORT_STK_SERVICE_IS_RUNNING"));
}

} // namespace

/* The radio state setter: one report per change, and the closed channel forcing unavailable. */
#include "fake_daemon.h"
#include "ril_common.h"

#include <platform/host_testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

class RadioState : public ::testing::Test {
  protected:
    void SetUp() override
    {
        root.add_usb_device("1-1", "3d41\n", "c001\n"); /* the maker's, not a supported model */
        ASSERT_NE(daemon.init(), nullptr);
    }

    // Goes through the real setter on the event thread, so reports and the closed-channel rule
    // apply, unlike a direct store into sState.
    void set(RIL_RadioState s)
    {
        daemon.on_event_thread([s] { setRadioState(s); });
    }

    TempDeviceRoot root;
    FakeDaemon daemon;
};

// The state is unavailable after init(), so the first call is a change and is reported; the second
// finds RADIO_STATE_OFF already set and adds nothing.
TEST_F(RadioState, SameStateTwiceReportsOnce)
{
    set(RADIO_STATE_OFF);
    set(RADIO_STATE_OFF);
    EXPECT_EQ(sState.load(), RADIO_STATE_OFF);
    EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESPONSE_RADIO_STATE_CHANGED), 1u);
    EXPECT_EQ(daemon.functions()->onStateRequest(), RADIO_STATE_OFF);
}

TEST_F(RadioState, ClosedChannelForcesUnavailableWithoutSimReadySteps)
{
    set(RADIO_STATE_OFF);
    // From here the requested state no longer counts: asking for SIM_READY gives OFF to
    // UNAVAILABLE, the second report. The missing onSIMReady() line shows that the forced state
    // decides which follow-up steps run.
    s_closed = 1;
    set(RADIO_STATE_SIM_READY);
    EXPECT_EQ(sState.load(), RADIO_STATE_UNAVAILABLE);
    EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESPONSE_RADIO_STATE_CHANGED), 2u);
    EXPECT_FALSE(hostplatform::log_contains("RIL", "[init] Enter onSIMReady()"));
}

TEST_F(RadioState, ClosedChannelWakesTheWaitEvenWithoutAChange)
{
    // Atomic because the waiter thread writes it while the test thread reads it.
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        waitForClose();
        woke = true;
    });
    // Waits for the log line so that the thread has entered waitForClose() before the channel is
    // closed; otherwise the test could pass without any waiting.
    ASSERT_TRUE(daemon.wait_until([] { return hostplatform::log_contains("RIL", "[init] Enter waitForClose()"); }));
    EXPECT_FALSE(woke.load());
    s_closed = 1;
    set(RADIO_STATE_UNAVAILABLE); /* already unavailable: no report, but the broadcast */
    // join() returns only once waitForClose() has; if the setter skipped the broadcast for an
    // unchanged state, the test would hang here.
    waiter.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESPONSE_RADIO_STATE_CHANGED), 0u);
}

} // namespace

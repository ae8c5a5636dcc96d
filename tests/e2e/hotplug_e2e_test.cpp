/*
 * Hot-plug as on a device: the simulator multicasts the kernel's device events when it is
 * unplugged, replugged or reset, and rild's monitor hears them on its real uevent socket. The
 * events stay inside a network namespace of the test's own, which takes root; without it the
 * cases are skipped.
 */
#include "netlink_helpers.h"
#include "stack.h"

#include <gtest/gtest.h>


#include <regex>
#include <thread>

namespace e2e {
namespace {

#define REQUIRE_PRIVATE_NETWORK_NAMESPACE()                                                                   \
    do {                                                                                                      \
        if (!enter_private_network_namespace())                                                               \
            GTEST_SKIP() << "needs root to make a network namespace of its own (unshare -n); run as root";   \
    } while (0)

StackOptions withKernelEvents(const std::string &clock_scale)
{
    StackOptions o;
    o.modem_args = {"--uevents"};
    o.clock_scale = clock_scale;
    return o;
}

/* Unplugging ends rild through the monitor, a second after the events, before the reader's own
 * two-second pause at the end of input would; the replug's events end the rild that waits for
 * the modem (its monitor starts before the wait), and the next one brings the radio back. */
TEST(HotPlugStack, UnplugAndReplugEventsRestartRildAndTheRadioComesBack)
{
    REQUIRE_PRIVATE_NETWORK_NAMESPACE();
    Stack s(withKernelEvents("1"));
    ASSERT_TRUE(start_to_sim_ready(s));
    const size_t before = s.log().lines().size();

    ASSERT_EQ(s.modemctl({"unplug"}).exit_code, 0);
    auto changed = s.wait_for_log("RIL: 3G Modem changed,RILD will restart\\.\\.\\.", kWait, before);
    ASSERT_TRUE(changed);
    auto exited = s.wait_for_log("init: service 'rild' \\(pid \\d+\\) exited with status 255", kWait, before);
    ASSERT_TRUE(exited);
    EXPECT_LT(*changed, *exited);

    /* The next rild waits in RIL_Init for the modem, its monitor listening already. */
    auto restarted = s.wait_for_log("init: starting service 'rild' \\(pid \\d+\\)", kWait, *exited);
    ASSERT_TRUE(restarted);
    std::smatch m;
    const std::string started = s.log().lines()[*restarted].message;
    ASSERT_TRUE(std::regex_search(started, m, std::regex("pid (\\d+)")));
    ASSERT_TRUE(eventually([pid = std::stol(m[1])] { return uevent_socket_bound_by(pid); })) << "no monitor in rild " << m[1];

    const size_t before_replug = s.log().lines().size();
    ASSERT_EQ(s.modemctl({"replug"}).exit_code, 0);
    ASSERT_TRUE(s.wait_for_log("RIL: 3G Modem changed,RILD will restart\\.\\.\\.", kWait, before_replug));
    ASSERT_TRUE(s.wait_radio_state("RADIO_STATE_SIM_READY"));
    expect_no_violations(s);
}

/* A modem that stopped answering is closed and reset; the reset's events restart rild, and the
 * closed channel is not reopened on the modem going away: no failed handshake is counted. */
TEST(HotPlugStack, TimeOutCloseAndModemResetRestartCleanly)
{
    REQUIRE_PRIVATE_NETWORK_NAMESPACE();
    Stack s(withKernelEvents("0.2"));
    ASSERT_TRUE(start_to_sim_ready(s));
    const size_t before = s.log().lines().size();

    ASSERT_EQ(s.modemctl({"silent"}).exit_code, 0);
    EXPECT_EQ(s.rilc({"RADIO_POWER", "0"}).exit_code, 1);
    ASSERT_TRUE(s.wait_for_log("RIL: AT channel timeout; closing", kWait, before));
    ASSERT_TRUE(s.wait_for_log("init: modem_reset hook \\(pid \\d+\\) exited with status 0", kWait, before));
    ASSERT_TRUE(s.wait_for_log("RIL: 3G Modem changed,RILD will restart\\.\\.\\.", kWait, before));
    ASSERT_TRUE(s.wait_radio_state("RADIO_STATE_SIM_READY"));
    EXPECT_EQ(s.log().count("RIL: \\[init\\]AT handshake failed,restart rild", before), 0u);
    EXPECT_EQ(s.log().count("RIL: Re-opening after close", before), 0u);
    EXPECT_EQ(s.getprop("ril.modem.reset.rild.times"), "0");
    expect_no_violations(s);
}

} // namespace
} // namespace e2e

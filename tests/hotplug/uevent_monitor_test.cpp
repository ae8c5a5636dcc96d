/* The monitor on a real uevent netlink socket, with the test speaking for the kernel in a network
 * namespace of its own (root only; skipped otherwise). */
#include "fake_daemon.h"
#include "netlink_helpers.h"
#include "runtime.h"

#include <platform/host_testing.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

bool waitFor(bool (*pred)())
{
    for (int i = 0; i < 2000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

#define REQUIRE_PRIVATE_NETWORK_NAMESPACE()                                                                  \
    do {                                                                                                     \
        if (!enter_private_network_namespace())                                                              \
            GTEST_SKIP() << "needs root to make a network namespace of its own (unshare -n); run as root";  \
    } while (0)

/* Runs in the death test's child: the monitor, then one event; the child ends only by the monitor. */
void monitorThenEvent(const std::string &event)
{
    start_uevent_monitor();
    if (!waitFor(uevent_socket_bound)) std::exit(3);
    if (!send_uevent(event)) std::exit(4);
    std::this_thread::sleep_for(std::chrono::seconds(20));
    std::exit(0);
}

class HotPlugDeathTest : public ::testing::TestWithParam<const char *> {};

TEST_P(HotPlugDeathTest, EventOfASupportedModemEndsTheProcessWithStatus255)
{
    REQUIRE_PRIVATE_NETWORK_NAMESPACE();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(monitorThenEvent(modem_device_event(GetParam())), ::testing::ExitedWithCode(255), "");
}

INSTANTIATE_TEST_SUITE_P(Actions, HotPlugDeathTest, ::testing::Values("add", "remove", "change"));

/* A burst for one modem (the device and each interface) ends the process once. */
void burstThenWait()
{
    start_uevent_monitor();
    if (!waitFor(uevent_socket_bound)) std::exit(3);
    for (int i = 0; i < 10; ++i) {
        if (!send_uevent(modem_device_event("add"))) std::exit(4);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(20));
    std::exit(0);
}

TEST(HotPlugDeathTestBurst, TenEventsEndTheProcessOnce)
{
    REQUIRE_PRIVATE_NETWORK_NAMESPACE();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(burstThenWait(), ::testing::ExitedWithCode(255), "");
}

/* Events of other devices reach the monitor and change nothing. */
TEST(HotPlug, OtherDevicesLeaveTheProcessRunning)
{
    REQUIRE_PRIVATE_NETWORK_NAMESPACE();
    FakeDaemon daemon; /* log capture */
    start_uevent_monitor();
    ASSERT_TRUE(waitFor(uevent_socket_bound));
    ASSERT_TRUE(send_uevent(modem_device_event("add", "12d1/1001/0")));
    ASSERT_TRUE(send_uevent(kernel_uevent("add", "/devices/virtual/net/ppp0",
                                          {"ACTION=add", "SUBSYSTEM=net", "INTERFACE=ppp0", "SEQNUM=7"})));
    /* Time for the monitor to take both; an armed restart would end the test's process. */
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    itimerval t{};
    getitimer(ITIMER_REAL, &t);
    EXPECT_EQ(t.it_value.tv_sec, 0);
    EXPECT_EQ(t.it_value.tv_usec, 0);
}

/* Another socket already holds the process id as its port: the monitor gives up, the daemon
 * serves on. */
TEST(HotPlug, PortIdInUseLeavesTheDaemonServing)
{
    REQUIRE_PRIVATE_NETWORK_NAMESPACE();
    TempDeviceRoot root;
    FakeDaemon daemon;
    root.add_usb_device("1-1", "3d41\n", "b205\n");
    const int holder = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = static_cast<__u32>(getpid());
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_NE(daemon.init(), nullptr);
    ASSERT_TRUE(daemon.wait_until([] {
        for (const auto &l : hostplatform::log_captured())
            if (l.msg.rfind("Unable to bind uevent socket: ", 0) == 0) return true;
        return false;
    }));
    EXPECT_EQ(daemon.request(RIL_REQUEST_GET_SIM_STATUS).error, RIL_E_SUCCESS);
    close(holder);
}

} // namespace

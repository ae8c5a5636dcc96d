/* Kernel event messages as the monitor reads them, and what it makes of their PRODUCT keys. */
#include "netlink_helpers.h"
#include "runtime.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <sys/time.h>
#include <thread>

namespace {

TEST(UeventParser, ReadsTheHeaderPathAndSortsTheKeys)
{
    const std::string msg = modem_device_event("remove");
    uevent e{};
    ASSERT_EQ(parse_uevent_message(msg.data(), msg.size(), &e), 0);
    EXPECT_EQ(e.path, "/devices/pci0000:00/0000:00:1d.0/usb1/1-1");
    EXPECT_EQ(e.action, action_remove);
    EXPECT_EQ(e.subsystem, "usb");
    EXPECT_EQ(e.seqnum, 2410u);
    EXPECT_EQ(e.param[0], "DEVPATH=/devices/pci0000:00/0000:00:1d.0/usb1/1-1");
    EXPECT_EQ(e.param[5], "PRODUCT=3d41/b205/0");
    EXPECT_EQ(e.param[8], "DEVNUM=002");
    EXPECT_TRUE(e.param[9].empty());
}

struct ParseCase {
    const char *name;
    std::string message;
    int result;
    uevent_action action;
    size_t params;       /* filled slots */
    std::string last;    /* the last filled slot */

    friend void PrintTo(const ParseCase &c, std::ostream *os) { *os << c.name; }
};

class UeventParserCases : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UeventParserCases, StaysWithinTheReceivedBytes)
{
    const ParseCase &c = GetParam();
    /* A copy of exactly the message's size, so that a read past it is an error under ASan. */
    std::vector<char> bytes(c.message.begin(), c.message.end());
    uevent e{};
    ASSERT_EQ(parse_uevent_message(bytes.data(), bytes.size(), &e), c.result);
    if (c.result != 0) return;
    EXPECT_EQ(e.action, c.action);
    size_t n = 0;
    while (n < UEVENT_PARAMS_MAX && !e.param[n].empty()) ++n;
    EXPECT_EQ(n, c.params);
    if (n > 0) {
        EXPECT_EQ(e.param[n - 1], c.last);
    }
}

std::string manyKeys(int n)
{
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back("K" + std::to_string(i) + "=v");
    return kernel_uevent("change", "/devices/x", keys);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, UeventParserCases,
    ::testing::Values(
        ParseCase{"NoAtSign", std::string("libudev\0ACTION=add\0", 19), -1, action_add, 0, ""},
        ParseCase{"HeaderOnlyWithoutTerminator", "add@/devices/x", 0, action_add, 0, ""},
        ParseCase{"LastStringWithoutTerminator", std::string("add@/d\0ACTION=change\0PRODUCT=3d41/b205/0", 41), 0,
                  action_change, 1, "PRODUCT=3d41/b205/0"},
        ParseCase{"UnknownActionLeavesAdd", std::string("x@/d\0ACTION=bind\0", 17), 0, action_add, 0, ""},
        ParseCase{"FortyKeysKeepTheFirst32", manyKeys(40), 0, action_add, 32, "K31=v"},
        ParseCase{"Empty", std::string(), -1, action_add, 0, ""}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

/* The restart alarm as the kernel's PRODUCT keys arm it; SIGALRM stays blocked in this process. */
class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override
    {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &s, nullptr);
        alarm(0);
    }
    void TearDown() override { alarm(0); }
    static long alarmLeftMs()
    {
        itimerval t{};
        getitimer(ITIMER_REAL, &t);
        return t.it_value.tv_sec * 1000 + t.it_value.tv_usec / 1000;
    }
    static int dispatchKeys(const std::vector<std::string> &keys)
    {
        const std::string msg = kernel_uevent("add", "/devices/x", keys);
        uevent e{};
        EXPECT_EQ(parse_uevent_message(msg.data(), msg.size(), &e), 0);
        return dispatch_uevent(&e);
    }
};

TEST_F(Dispatch, OnlySupportedModelsArmTheRestart)
{
    struct Case {
        std::vector<std::string> keys;
        int result;
        bool armed;
    } cases[] = {
        {{"PRODUCT=3d41/b205/0"}, 0, true},
        {{"PRODUCT=3D41/B209/100"}, 0, true},              /* IDs compare as numbers */
        {{"DEVTYPE=usb_interface", "PRODUCT=3d41/b201/0"}, 0, true},
        {{"PRODUCT=12d1/1001/0"}, 0, false},               /* another vendor */
        {{"PRODUCT=3d41/b299/0"}, 0, false},               /* the maker's, not supported */
        {{"SUBSYSTEM=tty", "DEVNAME=ttyUSB2"}, 0, false},  /* no PRODUCT */
        {{"PRODUCT=d41/b205/0"}, 0, false},                /* a three-digit vendor takes the slash */
        {{"PRODUCT=3d41/205/0"}, 0, false},                /* 0x205 is no supported product */
        {{"PRODUCT=", "PRODUCT=3d41/b205/0"}, -1, false},  /* an empty value ends the examination */
    };
    for (const Case &c : cases) {
        alarm(0);
        EXPECT_EQ(dispatchKeys(c.keys), c.result) << c.keys.back();
        EXPECT_EQ(alarmLeftMs() > 0, c.armed) << c.keys.back();
    }
}

TEST_F(Dispatch, EveryMatchingEventPutsTheRestartOffAgain)
{
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(dispatchKeys({"PRODUCT=3d41/b205/0"}), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(dispatchKeys({"PRODUCT=3d41/b205/0"}), 0);
    /* One alarm, one second after the last event, not after the first. */
    EXPECT_GT(alarmLeftMs(), 600);
}

} // namespace

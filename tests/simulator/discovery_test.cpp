// The library's own start-up probe and runtime discovery, run against the simulator's tree: each
// model's ports are found where the library's default port table expects them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>

#include "platform/device_root.h"
#include "platform/ril_names.h"
#include "runtime.h"
#include "sim_process.h"

// The daemon provides this to the library.
extern "C" const char *requestToString(int request) { return ril_request_name(request); }

namespace {

// One row per modem model: the product id to simulate and the two ports the library has to pick
// for it. The parameterized test starts a simulator with that id, points the library's device root
// at the simulator's tree, and then runs the probe and the runtime discovery against it. The root
// is an environment variable of the whole test process, so every test sets it again before
// building a path.
struct Expected {
    const char *product;
    const char *at_port;
    const char *data_port;
};

// Lets GoogleTest show the product id in its output instead of the raw bytes of the pointers.
void PrintTo(const Expected &e, std::ostream *os) { *os << e.product; }

class LibraryDiscovery : public ::testing::TestWithParam<Expected> {};

TEST_P(LibraryDiscovery, ProbeAndRuntimeDiscoveryFindTheModelsPorts)
{
    const Expected &e = GetParam();
    simtest::SimProcess sim({"--product", e.product});
    ASSERT_TRUE(sim.ready());
    // This must come before the calls to platform_path() and the library, which would otherwise
    // not look in this simulator's tree.
    setenv("OMBRIX_DEVICE_ROOT", sim.root().c_str(), 1);

    char pid[8] = "000000";
    get_pid(platform_path("/sys/bus/usb/devices").c_str(), "3d41", pid);
    // The probe keeps the newline of the id it read, so "b201" is compared as five characters,
    // "b201" plus the line end.
    EXPECT_EQ(std::string(pid, 5), std::string(e.product) + "\n");

    modem_3g_device *d = Get_runtime_3g_device_port();
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->idProduct, e.product);
    EXPECT_STREQ(d->deviceport, e.at_port);
    EXPECT_STREQ(d->dataport, e.data_port);

    // Finding the right name is not enough: the port must also answer. The reply begins with the
    // echoed "AT" and its carriage return, then comes the framed "OK".
    simtest::PortClient at(platform_path(d->deviceport));
    ASSERT_TRUE(at.is_open());
    EXPECT_EQ(at.exchange("AT"), "AT\r\r\nOK\r\n");
}

// The AT port is not the same for all models, and the data port can have a lower number than the
// AT port, so neither can be derived from the other.
const Expected kExpected[] = {
    {"b201", "/dev/ttyUSB1", "/dev/ttyUSB2"}, {"b202", "/dev/ttyUSB2", "/dev/ttyUSB0"},
    {"b203", "/dev/ttyUSB1", "/dev/ttyUSB2"}, {"b204", "/dev/ttyUSB1", "/dev/ttyUSB2"},
    {"b205", "/dev/ttyUSB2", "/dev/ttyUSB4"}, {"b206", "/dev/ttyUSB1", "/dev/ttyUSB3"},
    {"b207", "/dev/ttyUSB2", "/dev/ttyUSB0"}, {"b208", "/dev/ttyUSB2", "/dev/ttyUSB0"},
    {"b209", "/dev/ttyUSB1", "/dev/ttyUSB2"},
};

// The product id becomes the test's name suffix, which has to be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(AllNine, LibraryDiscovery, ::testing::ValuesIn(kExpected),
                         [](const auto &param_info) { return std::string(param_info.param.product); });

TEST(LibraryDiscoveryUnplugged, FindsNothingOnceTheModemIsGone)
{
    simtest::SimProcess sim;
    ASSERT_TRUE(sim.ready());
    setenv("OMBRIX_DEVICE_ROOT", sim.root().c_str(), 1);
    ASSERT_EQ(sim.ctl({"unplug"}).exit_status, 0);
    // The zeros are a marker: with no modem on the bus the probe must leave the buffer as it was.
    char pid[8] = "000000";
    get_pid(platform_path("/sys/bus/usb/devices").c_str(), "3d41", pid);
    EXPECT_STREQ(pid, "000000");
    EXPECT_EQ(Get_runtime_3g_device_port(), nullptr);
}

}  // namespace

namespace {

// A bus full of other vendors' devices: both walks pass over them, repeatedly, and still find the
// modem when it comes back.
TEST(LibraryDiscoveryForeignDevices, ModemAmongTwentyOthersIsFoundAfterRoundsWithoutIt)
{
    simtest::SimProcess sim({"--usb-foreign", "5"});
    ASSERT_TRUE(sim.ready());
    setenv("OMBRIX_DEVICE_ROOT", sim.root().c_str(), 1);
    ASSERT_EQ(sim.ctl({"usb-foreign", "20"}).exit_status, 0);
    // 101 is refused, while the 20 devices set just before remain for the rest of the test.
    EXPECT_NE(sim.ctl({"usb-foreign", "101"}).exit_status, 0);
    const std::string bus = platform_path("/sys/bus/usb/devices");
    size_t entries = 0;
    // The root hub is left out of the count. The bound of 40 allows for two entries for each of
    // the 20 devices.
    for (const auto &e : std::filesystem::directory_iterator(bus)) entries += e.path().filename() != "usb1";
    EXPECT_GE(entries, 40u);

    ASSERT_EQ(sim.ctl({"unplug"}).exit_status, 0);
    // Repeated so that anything left behind by one unsuccessful walk would show in the next; the
    // marker is set anew in each round.
    for (int round = 0; round < 3; ++round) {
        char pid[8] = "000000";
        get_pid(bus.c_str(), "3d41", pid);
        EXPECT_STREQ(pid, "000000");
        EXPECT_EQ(Get_runtime_3g_device_port(), nullptr);
    }
    ASSERT_EQ(sim.ctl({"replug"}).exit_status, 0);
    // The simulator was started without a product id, so its default model, b205, is the one
    // expected back after replugging.
    char pid[8] = "000000";
    get_pid(bus.c_str(), "3d41", pid);
    EXPECT_EQ(std::string(pid, 5), "b205\n");
    modem_3g_device *d = Get_runtime_3g_device_port();
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->deviceport, "/dev/ttyUSB2");
}

}  // namespace

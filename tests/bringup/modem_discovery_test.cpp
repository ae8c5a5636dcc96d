/* Finding the supported modem and its AT and data ttys in a sysfs tree laid per test. */
#include "fake_daemon.h"
#include "readdir_faults.h"
#include "runtime.h"
#include "scripted_modem.h"

#include <platform/host_testing.h>

#include <gtest/gtest.h>

#include <ostream>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <string>

namespace {

// A supported product ID with the USB interface numbers of its AT and data ports.
struct Model {
    const char *product;
    int at_if;
    int data_if;

    friend void PrintTo(const Model &c, std::ostream *os) { *os << c.product; }
};

class EveryModel : public ::testing::TestWithParam<Model> {};

// Lays one modem per row with its AT tty as number 7 and its data tty as number 5, so both paths
// can be right only if each was read from the directory of its own interface.
TEST_P(EveryModel, PortsFollowTheInterfaceNumbers)
{
    TempDeviceRoot root;
    FakeDaemon daemon;
    const Model m = GetParam();
    /* tty numbers unrelated to the interface numbers: discovery must not assume any. */
    lay_modem(root, "2-1.4", m.product, m.at_if, 7, "", m.data_if, 5, "");
    modem_3g_device *d = Get_runtime_3g_device_port();
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->idProduct, m.product);
    EXPECT_STREQ(d->deviceport, "/dev/ttyUSB7");
    EXPECT_STREQ(d->dataport, "/dev/ttyUSB5");
    // Shows which directory was searched: device name, configuration 1, then the interface number,
    // for b205 "2-1.4:1.2/".
    EXPECT_TRUE(hostplatform::log_contains(
        "RIL", std::string("[init]AT Interface path = ") + root.at("/sys/bus/usb/devices/2-1.4/2-1.4:1.") +
                   std::to_string(m.at_if) + "/"));
}

// The data interface is not always above the AT one: b202, b207 and b208 have it at 0, below their
// AT interface 2.
INSTANTIATE_TEST_SUITE_P(Table, EveryModel,
                         ::testing::Values(Model{"b201", 1, 2}, Model{"b202", 2, 0}, Model{"b203", 1, 2},
                                           Model{"b204", 1, 2}, Model{"b205", 2, 4}, Model{"b206", 1, 3},
                                           Model{"b207", 2, 0}, Model{"b208", 2, 0}, Model{"b209", 1, 2}),
                         [](const ::testing::TestParamInfo<Model> &p) { return std::string(p.param.product); });

// An ID pair as text, in the forms a file or a caller may supply.
struct IdCase {
    const char *vid;
    const char *pid;
    const char *matched; /* product of the row found, or null */

    friend void PrintTo(const IdCase &c, std::ostream *os) { *os << c.vid; }
};

class IdComparison : public ::testing::TestWithParam<IdCase> {};

TEST_P(IdComparison, ComparesAsHexNumbers)
{
    FakeDaemon daemon;
    modem_3g_device *d = find_devices_in_table(GetParam().vid, GetParam().pid);
    if (GetParam().matched == nullptr) {
        EXPECT_EQ(d, nullptr);
    } else {
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->idProduct, GetParam().matched);
    }
}

// Case, leading zeros and a trailing newline or slash do not change the number, so "03d41" equals
// "3d41". A shortened ID is a different number, not a prefix: "b20" does not match b205. Text
// without any hex digit matches nothing, and both IDs have to fit the same row.
INSTANTIATE_TEST_SUITE_P(
    Texts, IdComparison,
    ::testing::Values(IdCase{"3d41", "b205", "b205"}, IdCase{"3D41", "B205", "b205"},
                      IdCase{"3d41\n", "b209\n", "b209"}, IdCase{"03d41", "0b201", "b201"},
                      IdCase{"3d41/", "b202/", "b202"}, IdCase{"3d41", "b20", nullptr}, IdCase{"3d4", "b205", nullptr},
                      IdCase{"", "", nullptr}, IdCase{"1d6b", "0002", nullptr}, IdCase{"zz", "b205", nullptr}));

TEST(ModemDiscovery, PassesOverHubsAndInterfacesAndReportsNoModem)
{
    TempDeviceRoot root;
    FakeDaemon daemon;
    root.add_usb_device("usb1", "1d6b\n", "0002\n");
    // An interface directory has no ID files of its own, so it must be passed over without ending
    // the search.
    root.make_dir("/sys/bus/usb/devices/1-1:1.0");
    root.add_usb_device("1-2", "3d41\n", "c001\n"); /* the maker's, but not a supported model */
    EXPECT_EQ(Get_runtime_3g_device_port(), nullptr);
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[init]Runtime 3G can't find supported modem"));
    // The device name may be logged only for a row that matched; the maker's ID alone is not
    // enough.
    EXPECT_FALSE(hostplatform::log_contains("RIL", "[init]device->name = OMBRIX-K3"));
}

/* Rounds repeat while no modem is usable; what they remember of other devices must never hide
 * a modem that comes later. */
TEST(ModemDiscovery, RepeatedRoundsFindAModemOnAForeignDevicesPortAndOneStillBeingAdded)
{
    TempDeviceRoot root;
    FakeDaemon daemon;
    for (int i = 2; i <= 6; ++i) {
        const std::string dev = "1-" + std::to_string(i);
        root.add_usb_device(dev, "1a2b\n", "000" + std::to_string(i) + "\n");
        root.make_dir("/sys/bus/usb/devices/" + dev + ":1.0");
    }
    /* A device entry whose ID files the kernel has not written yet. */
    root.make_dir("/sys/bus/usb/devices/1-7");
    EXPECT_EQ(Get_runtime_3g_device_port(), nullptr);
    // A second round over the same devices, so that anything the first one remembered is in use
    // before the modem appears.
    EXPECT_EQ(Get_runtime_3g_device_port(), nullptr);

    // The same entry name as before, now with its IDs. If the earlier round had written it off,
    // the modem would stay hidden.
    root.add_usb_device("1-7", "3d41\n", "b201\n");
    modem_3g_device *d = Get_runtime_3g_device_port();
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->idProduct, "b201");

    root.remove("/sys/bus/usb/devices/1-7");
    root.remove("/sys/bus/usb/devices/1-3");
    // With the modem's entry gone the answer must be null again and not the device found last
    // time.
    EXPECT_EQ(Get_runtime_3g_device_port(), nullptr);
    // 1-3 held a foreign device in the earlier rounds, so a verdict kept by port name alone would
    // skip this modem.
    lay_modem(root, "1-3", "b205", 2, 2, "", 4, 4, "");
    d = Get_runtime_3g_device_port();
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->idProduct, "b205");
    EXPECT_STREQ(d->deviceport, "/dev/ttyUSB2");
}

TEST(ModemDiscovery, MissingUsbDirectoryGivesNone)
{
    TempDeviceRoot root;
    FakeDaemon daemon;
    root.remove("/sys/bus/usb");
    // A bus directory that cannot be opened gives the same null as one without a modem.
    EXPECT_EQ(Get_runtime_3g_device_port(), nullptr);
}

/* A listing of the bus that fails part way (EOVERFLOW, as a 32-bit build without 64-bit file
 * offsets gets) is a failed round, logged as such, never "no modem"; the next round finds it. */
TEST(ModemDiscovery, FailingListingOfTheBusIsAFailedRoundNotNoModem)
{
    TempDeviceRoot root;
    FakeDaemon daemon;
    root.add_usb_device("usb1", "1d6b\n", "0002\n");
    lay_modem(root, "1-1", "b205", 2, 2, "", 4, 4, "");
    // Fails the listing before it delivers an entry, although a usable modem is there.
    readdir_faults::fail_after(0, EOVERFLOW);
    EXPECT_EQ(Get_runtime_3g_device_port(), nullptr);
    // Makes sure the null above came from the injected fault and not from some other reason.
    EXPECT_TRUE(readdir_faults::failed());
    EXPECT_TRUE(hostplatform::log_contains(
        "RIL", "[init] listing " + root.at("/sys/bus/usb/devices/") + " failed: " + std::strerror(EOVERFLOW)));
    EXPECT_FALSE(hostplatform::log_contains("RIL", "[init]Runtime 3G can't find supported modem"));

    // The fault is not reset here; the test counts on it being used up by the first round.
    modem_3g_device *d = Get_runtime_3g_device_port();
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->deviceport, "/dev/ttyUSB2");
    EXPECT_STREQ(d->dataport, "/dev/ttyUSB4");
}

TEST(ModemDiscovery, OnlyTheFirstDigitOfTheConfigurationIsUsed)
{
    TempDeviceRoot root;
    FakeDaemon daemon;
    lay_modem(root, "1-1", "b205", 2, 2, "", 4, 4, "");
    // The modem's directories are named for configuration 1, as in 1-1:1.2. Taking the whole
    // number 12 would lead to 1-1:12.2, which does not exist.
    root.write_file("/sys/bus/usb/devices/1-1/bConfigurationValue", "12\n");
    modem_3g_device *d = Get_runtime_3g_device_port();
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->deviceport, "/dev/ttyUSB2");
}

TEST(ModemDiscovery, FirstTtyEntryInDirectoryOrderIsTaken)
{
    TempDeviceRoot root;
    FakeDaemon daemon;
    lay_modem(root, "1-1", "b205", 2, 2, "", 4, 4, "");
    const std::string at_if = "/sys/bus/usb/devices/1-1/1-1:1.2";
    // A second tty entry beside ttyUSB2 in the same interface; the file written next is an entry
    // the search has to pass over.
    root.make_dir(at_if + "/ttyUSB9");
    root.write_file(at_if + "/bInterfaceNumber", "02\n");
    std::string first;
    // readdir gives entries in the file system's own order, not sorted, so the expected name is
    // found by listing the same directory. Nothing may change in it between this listing and the
    // discovery.
    DIR *d = opendir(root.at(at_if).c_str());
    while (dirent *e = readdir(d))
        if (first.empty() && std::string(e->d_name).rfind("ttyUSB", 0) == 0) first = e->d_name;
    closedir(d);
    modem_3g_device *m = Get_runtime_3g_device_port();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(std::string(m->deviceport), "/dev/" + first);
}

TEST(ModemDiscovery, TwoModemsTakeTheFirstInDirectoryOrder)
{
    TempDeviceRoot root;
    FakeDaemon daemon;
    lay_modem(root, "1-1", "b205", 2, 2, "", 4, 4, "");
    lay_modem(root, "1-2", "b201", 1, 11, "", 2, 12, "");
    std::string first;
    // The order of the two devices also depends on the file system, so the listing decides which
    // product the test expects.
    DIR *d = opendir(root.at("/sys/bus/usb/devices").c_str());
    while (dirent *e = readdir(d))
        if (first.empty() && (std::string(e->d_name) == "1-1" || std::string(e->d_name) == "1-2")) first = e->d_name;
    closedir(d);
    modem_3g_device *m = Get_runtime_3g_device_port();
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->idProduct, first == "1-1" ? "b205" : "b201");
}

TEST(ModemDiscovery, MissingTtyKeepsTheBufferAndClearedBuffersStayEmpty)
{
    TempDeviceRoot root;
    FakeDaemon daemon;
    // The -1 lays the data interface without a tty, so its path stays empty while the AT path is
    // filled in.
    lay_modem(root, "1-1", "b205", 2, 2, "", 4, -1, "");
    modem_3g_device *d = Get_runtime_3g_device_port();
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->deviceport, "/dev/ttyUSB2");
    EXPECT_STREQ(d->dataport, "");

    /* After the caller clears the buffers, a discovery that finds no tty reports empty paths. */
    std::memset(d->deviceport, 0, sizeof d->deviceport);
    // Without its tty entry the modem is still recognised by its IDs, so the result below is not
    // null and only the path is empty.
    root.remove("/sys/bus/usb/devices/1-1/1-1:1.2/ttyUSB2");
    d = Get_runtime_3g_device_port();
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->deviceport, "");
}

TEST(ModemDiscovery, ReadfileReadsAtMostSizeBytes)
{
    TempDeviceRoot root;
    root.write_file("/sys/x", "abcdef");
    // Zeroed because the test reads four bytes without a terminator of their own: the zero after
    // "abcd" comes from here.
    char buf[8] = {0};
    // The return value is the number of bytes read, 4 of the file's 6; a file that cannot be
    // opened gives -1.
    EXPECT_EQ(readfile(root.at("/sys/x").c_str(), buf, 4), 4);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(readfile(root.at("/sys/missing").c_str(), buf, 4), -1);
}

} // namespace

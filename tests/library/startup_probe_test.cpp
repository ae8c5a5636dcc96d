/* RIL_Init waits for a product of the maker on the USB bus and picks default ports from it. */
#include "fake_daemon.h"
#include "readdir_faults.h"
#include "ril_common.h"
#include "runtime.h"

#include <platform/host_testing.h>

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// These tests lay out a pretend USB device tree under a temporary root and check what get_pid and
// RIL_Init read from it. The helper runs one round with a buffer preset to "000000" and hands back
// its six characters, so "000000" means that the round wrote nothing. It also expects a return of
// 1, which get_pid gives whether or not a device matched; a listing that breaks off gives -1 and
// is tested without the helper. The later tests run RIL_Init itself and compare the port paths it
// leaves in s_device_path and s_data_device_path.
std::string probe(const std::string &dir, const char *vid = "3d41")
{
    char pid[7] = "000000";
    EXPECT_EQ(get_pid(dir.c_str(), vid, pid), 1);
    // The length is given so that the newline read from the ID file is kept: "b205\n" covers five
    // of the six characters and the last preset '0' stays, giving "b205\n0".
    return std::string(pid, 6);
}

TEST(StartupProbe, ReadsTheProductOfTheMakersDevice)
{
    TempDeviceRoot root;
    FakeDaemon daemon; /* log capture and in-process properties */
    const std::string dir = root.at("/sys/bus/usb/devices");
    EXPECT_EQ(probe(dir), "000000") << "no device at all";

    root.add_usb_device("usb1", "1d6b\n", "0002\n"); /* a root hub */
    root.make_dir("/sys/bus/usb/devices/1-1:1.0");   /* an interface: no idVendor */
    root.write_file("/sys/bus/usb/devices/1-1:1.0/bInterfaceNumber", "00\n");
    EXPECT_EQ(probe(dir), "000000");

    root.add_usb_device("2-1", "3D41\n", "b201\n"); /* the vendor compares case-sensitively */
    EXPECT_EQ(probe(dir), "000000");

    root.add_usb_device("1-1", "3d41\n", "b205\n");
    EXPECT_EQ(probe(dir), "b205\n0");
}

/* RIL_Init repeats the probe; what a round remembers of other devices must never hide the
 * maker's device later, nor a device whose ID files were not written yet. */
TEST(StartupProbe, RepeatedRoundsFindTheDeviceOnAForeignPortAndOneStillBeingAdded)
{
    TempDeviceRoot root;
    FakeDaemon daemon;
    const std::string dir = root.at("/sys/bus/usb/devices");
    for (int i = 2; i <= 6; ++i) {
        root.add_usb_device("1-" + std::to_string(i), "1a2b\n", "0001\n");
        root.make_dir("/sys/bus/usb/devices/1-" + std::to_string(i) + ":1.0");
    }
    // A directory without ID files stands for a device that is still being added.
    root.make_dir("/sys/bus/usb/devices/1-7");
    EXPECT_EQ(probe(dir), "000000");
    // The second round is where anything remembered from the first would take effect; the answer
    // must be the same.
    EXPECT_EQ(probe(dir), "000000");
    // Five devices match this vendor, but they share one product, so the listing order cannot
    // change the result.
    EXPECT_EQ(probe(dir, "1a2b"), "0001\n0") << "another vendor asked for";
    // 1-7 was already listed in earlier rounds without an idVendor; it must be read afresh now
    // that its files exist.
    root.add_usb_device("1-7", "3d41\n", "b203\n");
    EXPECT_EQ(probe(dir), "b203\n0");

    root.remove("/sys/bus/usb/devices/1-7");
    // 1-4 held a foreign device until here. The same name comes back with the maker's vendor, so a
    // verdict remembered by name alone would hide it.
    root.remove("/sys/bus/usb/devices/1-4");
    EXPECT_EQ(probe(dir), "000000");
    root.add_usb_device("1-4", "3d41\n", "b206\n");
    EXPECT_EQ(probe(dir), "b206\n0");
}

TEST(StartupProbe, TheDeviceListedLastWins)
{
    TempDeviceRoot root;
    FakeDaemon daemon;
    root.add_usb_device("1-1", "3d41\n", "b201\n");
    root.add_usb_device("1-2", "3d41\n", "b209\n");
    const std::string dir = root.at("/sys/bus/usb/devices");
    // The order of readdir is up to the file system, so the test lists the directory itself to
    // learn which device get_pid meets last.
    std::string last;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') last = e->d_name;
    closedir(d);
    // The first four characters are the product without its newline and the leftover '0'.
    EXPECT_EQ(probe(dir).substr(0, 4), last == "1-1" ? "b201" : "b209");
}

/* An idVendor that cannot be opened (a socket node) reads as no vendor, whatever device the
 * directory listed before it. */
TEST(StartupProbe, UnreadableVendorDoesNotInheritThePreviousDevice)
{
    TempDeviceRoot root;
    FakeDaemon daemon;
    root.add_usb_device("1-1", "3d41\n", "b205\n");
    const std::string dir = root.at("/sys/bus/usb/devices");
    // True once an entry starting with '2' is listed after 1-1. Only in that order could a vendor
    // left over from 1-1 be taken for that of the unreadable entry.
    auto listedAfterTheModem = [&dir] {
        bool seen = false, after = false;
        DIR *d = opendir(dir.c_str());
        while (dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, "1-1") == 0) seen = true;
            else if (seen && e->d_name[0] == '2') after = true;
        }
        closedir(d);
        return after;
    };
    std::vector<int> sockets;
    // Entries are added one at a time until the listing shows the order needed, with twenty as the
    // limit.
    for (int i = 1; i <= 20 && !listedAfterTheModem(); ++i) {
        const std::string entry = "2-" + std::to_string(i);
        root.make_dir("/sys/bus/usb/devices/" + entry);
        // The product is readable although the vendor is not, so a vendor carried over from 1-1
        // would turn the result into "9999\n0".
        root.write_file("/sys/bus/usb/devices/" + entry + "/idProduct", "9999\n");
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string node = dir + "/" + entry + "/idVendor";
        // sun_path is a short fixed array; the strict comparison leaves room for the terminator
        // that the copy below includes.
        ASSERT_LT(node.size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, node.c_str(), node.size() + 1);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // Binding creates the socket node at that path, and open() on such a node fails even for
        // root, which removing read permission would not ensure.
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << node;
        sockets.push_back(fd);
    }
    // Without this order the check below would pass without testing anything.
    ASSERT_TRUE(listedAfterTheModem());
    EXPECT_EQ(probe(dir), "b205\n0");
    for (int fd : sockets) close(fd);
}

/* A listing that fails at any point of the round (the bus or a device's directory) loses the
 * round: the buffer is left as it was and the failure logged, so RIL_Init probes again rather
 * than go on with a device read from half a listing. */
TEST(StartupProbe, ListingThatFailsPartWayLeavesTheBufferAndLogs)
{
    TempDeviceRoot root;
    FakeDaemon daemon;
    root.add_usb_device("usb1", "1d6b\n", "0002\n");
    root.add_usb_device("1-1", "3d41\n", "b205\n");
    root.make_dir("/sys/bus/usb/devices/1-1:1.0");
    const std::string dir = root.at("/sys/bus/usb/devices");
    const std::string logged = "[init] listing " + dir + " failed: " + std::strerror(EOVERFLOW);
    int failures = 0;
    // Each pass lets one more directory entry through before readdir fails, so the failure moves
    // through the whole round. The loop ends with the first pass that get_pid finishes before
    // reaching the failure point.
    for (int entries = 0;; ++entries) {
        SCOPED_TRACE(entries);
        // Bounds the loop in case the fault is reported on every pass.
        ASSERT_LT(entries, 100);
        // The buffer is preset again on each pass, so an unchanged "000000" belongs to this round
        // alone.
        char pid[7] = "000000";
        readdir_faults::fail_after(entries, EOVERFLOW);
        const int ret = get_pid(dir.c_str(), "3d41", pid);
        // No fault was met, so this pass must give the normal result: 1 and the product of 1-1.
        if (!readdir_faults::failed()) {
            EXPECT_EQ(ret, 1);
            EXPECT_EQ(std::string(pid, 6), "b205\n0");
            break;
        }
        ++failures;
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(std::string(pid, 6), "000000");
        EXPECT_TRUE(hostplatform::log_contains("RIL", logged));
    }
    EXPECT_GE(failures, 5) << "the bus and each device's directory";
    // Leaves no failure armed for tests that run later in the same process.
    readdir_faults::fail_after(-1, 0);
}

TEST(StartupProbe, MissingDirectoryLeavesTheBufferAndLogs)
{
    FakeDaemon daemon;
    // A directory that cannot be opened still returns 1, as the helper expects, unlike a listing
    // that fails part way, which returns -1.
    EXPECT_EQ(probe("/nonexistent/usb/devices"), "000000");
    EXPECT_TRUE(hostplatform::log_contains("RIL", "open dir err"));
    char buf[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
    // A file that cannot be opened, a null path and a null destination are all answered with 0.
    EXPECT_EQ(my_readfile("/nonexistent/file", buf), 0);
    EXPECT_EQ(my_readfile(nullptr, buf), 0);
    EXPECT_EQ(my_readfile("/nonexistent/file", nullptr), 0);
    EXPECT_TRUE(hostplatform::log_contains("RIL", "malloc err"));
}

TEST(RilInit, WaitsForTheModemPausingBetweenProbes)
{
    TempDeviceRoot root;
    FakeDaemon daemon;
    hostplatform::clock_set_scale(1, 1);
    // Recording starts before the thread does, so the first pauses are counted too.
    hostplatform::clock_record_requests();
    // Atomic because this thread reads it while the other may be writing it. funcs can be a plain
    // pointer: it is read only after join().
    std::atomic<bool> returned{false};
    const RIL_RadioFunctions *funcs = nullptr;
    std::thread t([&] {
        funcs = RIL_Init(FakeDaemon::env(), 0, nullptr);
        returned = true;
    });
    /* Until a product of the maker appears, RIL_Init keeps probing, pausing between rounds. */
    ASSERT_TRUE(daemon.wait_until([] {
        // Only sleeps longer than zero and shorter than one second count, so neither a busy loop
        // nor a single long wait satisfies the test. Three of them show that probing was repeated.
        size_t pauses = 0;
        for (const auto &r : hostplatform::clock_requests())
            if (r.kind == hostplatform::ClockKind::Sleep && r.us > 0 && r.us < 1000000) ++pauses;
        return pauses >= 3;
    }));
    EXPECT_FALSE(returned.load());
    // The device appears while RIL_Init is running, so a later round has to find it.
    root.add_usb_device("1-1", "3d41\n", "b206\n");
    t.join();
    ASSERT_NE(funcs, nullptr);
    EXPECT_EQ(funcs->version, 3);
    // b206 selects ports 1 and 3, the same pair as its row in the table of default ports.
    EXPECT_STREQ(s_device_path, "/dev/ttyUSB1");
    EXPECT_STREQ(s_data_device_path, "/dev/ttyUSB3");
    EXPECT_TRUE(hostplatform::log_contains("RIL", "OMBRIX test: enter ril_init"));
}

// One product ID with the two port paths expected after RIL_Init.
struct PortCase {
    const char *product;
    const char *at;
    const char *data;

    // googletest finds this by argument-dependent lookup and prints the product in place of the
    // struct's raw bytes.
    friend void PrintTo(const PortCase &c, std::ostream *os) { *os << c.product; }
};

class DefaultPorts : public ::testing::TestWithParam<PortCase> {};

TEST_P(DefaultPorts, FollowTheProductId)
{
    TempDeviceRoot root;
    FakeDaemon daemon;
    root.add_usb_device("1-1", "3d41\n", std::string(GetParam().product) + "\n");
    // Init must succeed for the unlisted-port row too: c001 has the maker's vendor ID, which ends
    // the wait, but both paths stay empty.
    ASSERT_NE(daemon.init(), nullptr);
    EXPECT_STREQ(s_device_path, GetParam().at);
    EXPECT_STREQ(s_data_device_path, GetParam().data);
}

// The last argument names each case after its product. googletest needs such names to be unique
// and made of letters, digits or underscores, so a new row must not repeat a product.
INSTANTIATE_TEST_SUITE_P(
    EveryRow, DefaultPorts,
    ::testing::Values(PortCase{"b208", "/dev/ttyUSB2", "/dev/ttyUSB0"}, PortCase{"b202", "/dev/ttyUSB2", "/dev/ttyUSB0"},
                      PortCase{"b207", "/dev/ttyUSB2", "/dev/ttyUSB0"}, PortCase{"b205", "/dev/ttyUSB2", "/dev/ttyUSB4"},
                      PortCase{"b203", "/dev/ttyUSB1", "/dev/ttyUSB2"}, PortCase{"b204", "/dev/ttyUSB1", "/dev/ttyUSB2"},
                      PortCase{"b201", "/dev/ttyUSB1", "/dev/ttyUSB2"}, PortCase{"b209", "/dev/ttyUSB1", "/dev/ttyUSB2"},
                      PortCase{"b206", "/dev/ttyUSB1", "/dev/ttyUSB3"}, PortCase{"c001", "", ""}),
    [](const ::testing::TestParamInfo<PortCase> &p) { return std::string(p.param.product); });

} // namespace

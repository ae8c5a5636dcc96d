/* The platform hooks a device build links into the library in place of the host platform's:
 * no device root, whatever the environment says, and durations as asked for. */
#include <platform/clock.h>
#include <platform/device_root.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

TEST(DeviceHooks, PathsAreTheDevicesOwnEvenWithAHostRootInTheEnvironment)
{
    ::setenv("OMBRIX_DEVICE_ROOT", "/tmp/some-root", 1);
    EXPECT_EQ(platform_path("/sys/bus/usb/devices/"), "/sys/bus/usb/devices/");
    EXPECT_EQ(platform_path("/dev/ttyUSB2"), "/dev/ttyUSB2");
    EXPECT_EQ(platform_path(nullptr), "");
}

TEST(DeviceHooks, TimeoutsAndSleepsAreUnscaled)
{
    ::setenv("OMBRIX_CLOCK_SCALE", "0.01", 1);
    EXPECT_EQ(platform_timeout(10000000), std::chrono::microseconds(10000000));
    EXPECT_EQ(platform_timeout(0), std::chrono::microseconds(0));
    const auto start = std::chrono::steady_clock::now();
    platform_sleep_us(30000);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(30000));
}

/*
 * Every sleep, pause and time-out of the library goes through these two calls.
 * On a device they are plain (device/platform_device.cpp). On the host OMBRIX_CLOCK_SCALE
 * (a factor, default 1) scales them, and tests can ask to see every duration asked for
 * (platform/host_testing.h).
 */
#ifndef PLATFORM_CLOCK_H
#define PLATFORM_CLOCK_H

#include <chrono>
#include <cstdint>

/* Sleeps for the given duration (resumed when a signal interrupts it). */
void platform_sleep_us(std::uint64_t us);

/* The real duration to wait for a time-out of `us` microseconds the library asks for. */
std::chrono::microseconds platform_timeout(std::uint64_t us);

#endif

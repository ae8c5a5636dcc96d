/*
 * Every absolute path the library opens under /sys or /dev goes through this helper.
 * On a device it returns the path unchanged (device/platform_device.cpp). On the host, when
 * OMBRIX_DEVICE_ROOT names a directory, paths under /sys and /dev are resolved under it, so a
 * simulator or a test can lay its own sysfs tree and tty nodes; with the variable unset the
 * real paths are used.
 */
#ifndef PLATFORM_DEVICE_ROOT_H
#define PLATFORM_DEVICE_ROOT_H

#include <string>

std::string platform_path(const char *abs_path);

#endif

/* Speaking for the kernel on the uevent netlink socket, in a network namespace of the test's own. */
#ifndef TESTS_HOTPLUG_NETLINK_HELPERS_H
#define TESTS_HOTPLUG_NETLINK_HELPERS_H

#include <string>
#include <vector>

/* Moves the calling process into a new network namespace (root only); false when it cannot. The
 * kernel's uevent socket is per namespace, so what the test sends there reaches no one else. */
bool enter_private_network_namespace();
/* True while process `pid` has a uevent socket bound to its process id as port (its monitor). */
bool uevent_socket_bound_by(long pid);
/* The same for this process. */
bool uevent_socket_bound();
/* A kernel-format message: "<action>@<path>" and the KEY=value strings, each NUL-terminated. */
std::string kernel_uevent(const std::string &action, const std::string &path, const std::vector<std::string> &keys);
/* Multicasts the message to the uevent group, as the kernel does; false on failure. */
bool send_uevent(const std::string &message);
/* A supported modem's USB device event as the kernel words it. */
std::string modem_device_event(const std::string &action, const std::string &product = "3d41/b205/0");

#endif

/*
 * Builds uevent messages in the kernel's format, multicasts them over netlink, and finds a
 * process's uevent socket in /proc/net/netlink. modem_device_event fills in the keys of one fixed
 * USB device and hands them to kernel_uevent; send_uevent sends the finished bytes through a
 * socket opened for that call. The namespace has to be entered first and the listener seen bound
 * before anything is sent, because a multicast reaches only sockets already subscribed.
 */
#include "netlink_helpers.h"

#include <fstream>
#include <sched.h>
#include <sstream>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

bool enter_private_network_namespace()
{
    return unshare(CLONE_NEWNET) == 0;
}

bool uevent_socket_bound()
{
    return uevent_socket_bound_by(getpid());
}

bool uevent_socket_bound_by(long pid)
{
    std::ifstream in("/proc/net/netlink");
    std::string line;
    std::getline(in, line); /* header */
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sk;
        int protocol = -1;
        long port = -1;
        f >> sk >> protocol >> port;
        if (protocol == NETLINK_KOBJECT_UEVENT && port == pid) return true;
    }
    return false;
}

std::string kernel_uevent(const std::string &action, const std::string &path, const std::vector<std::string> &keys)
{
    std::string m = action + "@" + path;
    m.push_back('\0');
    for (const std::string &k : keys) {
        m += k;
        m.push_back('\0');
    }
    return m;
}

bool send_uevent(const std::string &message)
{
    const int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (s < 0) return false;
    sockaddr_nl dst{};
    dst.nl_family = AF_NETLINK;
    // nl_groups is a bit mask, so 1 selects multicast group 1; nl_pid stays 0 from the
    // initializer, which addresses no single process.
    dst.nl_groups = 1;
    const bool sent = sendto(s, message.data(), message.size(), 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst) ==
                      static_cast<ssize_t>(message.size());
    close(s);
    return sent;
}

std::string modem_device_event(const std::string &action, const std::string &product)
{
    const std::string path = "/devices/pci0000:00/0000:00:1d.0/usb1/1-1";
    return kernel_uevent(action, path,
                         {"ACTION=" + action, "DEVPATH=" + path, "SUBSYSTEM=usb", "MAJOR=189", "MINOR=1",
                          "DEVNAME=bus/usb/001/002", "DEVTYPE=usb_device", "PRODUCT=" + product, "TYPE=0/0/0",
                          "BUSNUM=001", "DEVNUM=002", "SEQNUM=2410"});
}

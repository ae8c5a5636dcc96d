/*
 * Builds the uevent messages for one change of the modem and multicasts them over a netlink
 * socket. enable() must succeed first: it turns down a network namespace that looks shared and
 * opens the socket; until then send() returns at once. send() asks modem_uevents() for the ordered
 * messages and sends each as its own datagram. The sequence number is a member passed by
 * reference, so it runs on from one change to the next.
 */
#include "kernel_events.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "sim_log.h"
#include "usb_device.h"

namespace modemsim {

namespace {

constexpr const char *kDevicePath = "/devices/pci0000:00/0000:00:1d.0/usb1/1-1";

// The layout is a header such as "add@<path>" followed by KEY=value fields, each closed by a NUL,
// the last one too. push_back adds the NULs because appending a literal would stop at one.
std::string message(const std::string &action, const std::string &path, const std::vector<std::string> &keys)
{
    std::string m = action + "@" + path;
    m.push_back('\0');
    m += "ACTION=" + action;
    m.push_back('\0');
    m += "DEVPATH=" + path;
    m.push_back('\0');
    for (const std::string &k : keys) {
        m += k;
        m.push_back('\0');
    }
    return m;
}

// "b205" -> "b205", "0b20" -> "b20": the kernel prints the IDs with %x.
std::string without_leading_zeros(std::string_view hex)
{
    // Stopping one short of the end keeps a digit: "0000" gives "0".
    size_t i = 0;
    while (i + 1 < hex.size() && hex[i] == '0') ++i;
    return std::string(hex.substr(i));
}

// Whether uevents sent from here could reach anyone but the tests: the host's namespace (where
// udev and the real daemon listen) unless it can be told apart from init's, or, where init's
// cannot be inspected, any namespace with an interface besides the loopback.
bool shared_network_namespace()
{
    // A namespace is identified by inode and device together, so both must match for it to be the
    // same one.
    struct stat self{}, init{};
    if (stat("/proc/self/ns/net", &self) == 0 && stat("/proc/1/ns/net", &init) == 0)
        return self.st_ino == init.st_ino && self.st_dev == init.st_dev;
    std::ifstream dev("/proc/net/dev");
    // With nothing to judge by, the answer is shared, which keeps enable() from opening the
    // socket.
    if (!dev) return true;
    std::string line;
    int lines = 0;
    while (std::getline(dev, line)) {
        if (++lines <= 2) continue;  // the two header lines
        const size_t colon = line.find(':');
        const size_t start = line.find_first_not_of(' ');
        if (colon == std::string::npos || start == std::string::npos) continue;
        if (line.substr(start, colon - start) != "lo") return true;
    }
    return false;
}

}  // namespace

// b205 has five interfaces, so a call for it builds 1 + 2 * 5 = 11 messages and moves seqnum on by
// 11.
std::vector<std::string> modem_uevents(const std::string &action, const ModelInfo &model, unsigned long &seqnum)
{
    const std::string product =
        "PRODUCT=" + without_leading_zeros(kVendorId) + "/" + without_leading_zeros(model.product) + "/0";
    std::vector<std::string> device = {
        message(action, kDevicePath,
                {"SUBSYSTEM=usb", "DEVNAME=bus/usb/001/002", "DEVTYPE=usb_device", product, "TYPE=0/0/0",
                 "BUSNUM=001", "DEVNUM=002", "SEQNUM=" + std::to_string(seqnum++)})};
    std::vector<std::string> parts;
    for (int i = 0; i < interface_count(model); ++i) {
        const std::string iface = std::string(kDevicePath) + "/1-1:1." + std::to_string(i);
        parts.push_back(message(action, iface,
                                {"SUBSYSTEM=usb", "DEVTYPE=usb_interface", product, "TYPE=0/0/0",
                                 "INTERFACE=255/255/255", "MODALIAS=usb:v3D41p" + std::string(model.product),
                                 "SEQNUM=" + std::to_string(seqnum++)}));
        const std::string tty = "ttyUSB" + std::to_string(i);
        parts.push_back(message(action, iface + "/" + tty + "/tty/" + tty,
                                {"SUBSYSTEM=tty", "MAJOR=188", "MINOR=" + std::to_string(i), "DEVNAME=" + tty,
                                 "SEQNUM=" + std::to_string(seqnum++)}));
    }
    std::vector<std::string> out;
    // Reversing parts puts each tty ahead of its interface, highest number first; actions other
    // than "remove" take the device-first order.
    if (action == "remove") {
        out.assign(parts.rbegin(), parts.rend());
        out.push_back(device.front());
    } else {
        out = device;
        out.insert(out.end(), parts.begin(), parts.end());
    }
    return out;
}

bool KernelEvents::enable(std::string &error)
{
    if (shared_network_namespace()) {
        error = "kernel events are sent only in a network namespace of the simulator's own (unshare -n)";
        return false;
    }
    fd_ = UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
    // A failed socket leaves a negative descriptor, so enabled() stays false.
    if (fd_.get() < 0) {
        error = std::string("uevent socket: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void KernelEvents::send(const std::string &action, const ModelInfo &model)
{
    if (!enabled()) return;
    sockaddr_nl dst{};
    dst.nl_family = AF_NETLINK;
    dst.nl_groups = 1;  // the kernel's uevent group
    for (const std::string &m : modem_uevents(action, model, seqnum_)) {
        // A failed message is logged and the loop goes on, so the remaining events are still
        // tried.
        if (::sendto(fd_.get(), m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst) < 0)
            log_warn(std::string("uevent not sent: ") + std::strerror(errno));
    }
    log_info("kernel events: " + action + " " + std::string(model.product));
}

}  // namespace modemsim

// Kernel device events of the simulated modem: what the kernel multicasts on its uevent netlink
// socket when the device is plugged, unplugged or re-enumerated (the device, each interface and
// each tty). Sending to that group reaches every listener of the network namespace, so the
// simulator sends only in a namespace of its own (unshare -n), never in the host's.
#ifndef OMBRIX_SIM_KERNEL_EVENTS_H
#define OMBRIX_SIM_KERNEL_EVENTS_H

#include <string>
#include <vector>

#include "models.h"
#include "unique_fd.h"

namespace modemsim {

// The messages for one change of the modem, in the kernel's order: on "add" the device first,
// then its interfaces and their ttys; on "remove" the ttys and interfaces first, the device last.
// PRODUCT is vendor/product/release in hex without leading zeros, as the kernel writes it.
std::vector<std::string> modem_uevents(const std::string &action, const ModelInfo &model, unsigned long &seqnum);

class KernelEvents {
public:
    // Opens the sending socket; false with a message when the process shares the host's network
    // namespace (or the socket cannot be made).
    bool enable(std::string &error);
    bool enabled() const { return fd_.get() >= 0; }
    // Sends the events of one change; nothing when not enabled.
    void send(const std::string &action, const ModelInfo &model);

private:
    UniqueFd fd_;
    unsigned long seqnum_ = 1000;
};

}  // namespace modemsim

#endif

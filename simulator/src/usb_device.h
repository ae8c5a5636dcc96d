// The simulated modem as the host sees it: the USB device in sysfs with its interfaces and
// ttyUSB bindings, and one pty per serial interface behind dev/ttyUSB<n>, all under a device root.
#ifndef OMBRIX_SIM_USB_DEVICE_H
#define OMBRIX_SIM_USB_DEVICE_H

#include <filesystem>
#include <string>
#include <vector>

#include "models.h"
#include "unique_fd.h"

namespace modemsim {

struct SerialPort {
    int interface = 0;
    std::string tty;         // "ttyUSB2"
    std::string slave_path;  // "/dev/pts/7"
    UniqueFd master;         // the modem's end, non-blocking
    // The simulator keeps the slave open as well: without any slave open the master reports a
    // hang-up on every poll, and bytes sent before the host opens the port would be lost.
    UniqueFd slave_hold;
    std::string pending_output;  // bytes the pty did not take yet
};

class UsbDevice {
public:
    static constexpr const char *kDeviceName = "1-1";  // port 1 of the root hub of bus 1

    explicit UsbDevice(std::filesystem::path root);
    ~UsbDevice();
    UsbDevice(const UsbDevice &) = delete;
    UsbDevice &operator=(const UsbDevice &) = delete;

    // The bus with its root hub; stays while modems come and go.
    bool create_bus(std::string &error);
    void remove_bus();

    bool plug(const ModelInfo &model, std::string &error);
    // Hangs up every pty (the host's reads end), then removes the dev nodes and the sysfs device.
    void unplug();
    bool plugged() const { return plugged_; }

    // Lays out `count` devices of other vendors beside the modem (ports 2.. of the root hub),
    // each with one interface, as a real bus has: keyboards, hubs, card readers. 0 removes them.
    bool set_foreign_devices(int count, std::string &error);
    int foreign_devices() const { return foreign_; }

    std::vector<SerialPort> &ports() { return ports_; }
    SerialPort *port_for_interface(int interface);

    std::filesystem::path bus_devices_dir() const;  // <root>/sys/bus/usb/devices
    std::filesystem::path dev_node(const std::string &tty) const;

private:
    std::filesystem::path hub_dir() const;
    bool build_device_tree(const ModelInfo &model, std::string &error);
    void remove_device_entries();
    void remove_foreign_devices();

    std::filesystem::path root_;
    std::vector<SerialPort> ports_;
    bool plugged_ = false;
    int devnum_ = 1;  // the kernel gives each newly enumerated device the next address
    int foreign_ = 0;
};

}  // namespace modemsim

#endif

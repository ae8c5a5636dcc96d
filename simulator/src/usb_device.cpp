/*
 * Builds a fake slice of Linux sysfs and /dev under a root directory, with a USB modem whose
 * serial ports are pseudo-terminals. create_bus makes the root hub and the directories that plug
 * and set_foreign_devices link into, so it comes first. plug opens one pty per interface, links
 * the tty nodes to them and then publishes the device; unplug takes it away again. The modem and
 * the foreign devices draw their device numbers from one shared counter. Failures come back as
 * false with a text in error, while the removal steps ignore theirs.
 */
#include "usb_device.h"

#include <fcntl.h>
#include <termios.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace modemsim {

namespace {

// No leading slash: joining an absolute path to root_ would discard root_ and point at the real
// /sys.
constexpr const char *kHostController = "sys/devices/pci0000:00/0000:00:1d.0";
constexpr const char *kRootHub = "usb1";
constexpr const char *kRootHubInterface = "1-0:1.0";

// The stream is closed before it is tested, so a failed open, a failed write and a failed final
// flush all end in the one check.
bool write_attribute(const fs::path &file, const std::string &value, std::string &error)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << value;
    out.close();
    if (!out) {
        error = "cannot write " + file.string();
        return false;
    }
    return true;
}

// The attribute files of a USB device, formatted as the kernel's USB core writes them.
bool write_device_attributes(const fs::path &dir, const std::string &vendor, const std::string &product,
                             int interfaces, int devnum, const std::string &name, std::string &error)
{
    char count[8];
    // Padded to two columns: 5 interfaces give " 5" and a newline, and a reader has to accept the
    // leading blank.
    std::snprintf(count, sizeof count, "%2d\n", interfaces);
    char devnum_text[16];
    std::snprintf(devnum_text, sizeof devnum_text, "%d\n", devnum);
    char uevent[256];
    // Minor numbers count from 0 and device numbers from 1: devnum 3 gives MINOR=2 and
    // DEVNAME=bus/usb/001/003. The devnum attribute itself stays unpadded, "3".
    std::snprintf(uevent, sizeof uevent,
                  "MAJOR=189\nMINOR=%d\nDEVNAME=bus/usb/001/%03d\nDEVTYPE=usb_device\nDRIVER=usb\n"
                  "PRODUCT=%s/%s/0\nTYPE=0/0/0\nBUSNUM=001\nDEVNUM=%03d\n",
                  devnum - 1, devnum, vendor.c_str(), product.c_str(), devnum);
    const std::pair<const char *, std::string> attrs[] = {
        {"idVendor", vendor + "\n"},
        {"idProduct", product + "\n"},
        {"bConfigurationValue", "1\n"},
        {"bNumConfigurations", "1\n"},
        {"bNumInterfaces", count},
        {"busnum", "1\n"},
        {"devnum", devnum_text},
        {"product", name + "\n"},
        {"uevent", uevent},
    };
    for (const auto &[file, value] : attrs)
        if (!write_attribute(dir / file, value, error)) return false;
    return true;
}

// Directories that already exist are no failure, which is why the error code is tested and not the
// return value: create_directories returns false when it had nothing to create.
bool make_dirs(const fs::path &p, std::string &error)
{
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) {
        error = "cannot create " + p.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// A relative link, so the tree stays valid wherever the device root lies.
bool link_into_bus(const fs::path &bus_dir, const fs::path &target, const std::string &name, std::string &error)
{
    std::error_code ec;
    fs::path link = bus_dir / name;
    // Creating a symlink fails when the name is taken, so an older link goes first. The hub's
    // link, for example, then reads ../../../devices/pci0000:00/0000:00:1d.0/usb1.
    fs::remove(link, ec);
    fs::create_directory_symlink(fs::relative(target, bus_dir), link, ec);
    if (ec) {
        error = "cannot link " + link.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// Opens a master and slave pair and fills the port only when both are open, so after a failure the
// port is as it was.
bool open_pty(SerialPort &port, std::string &error)
{
    UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128];
    if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
        ptsname_r(master.get(), name, sizeof name) != 0) {
        error = std::string("cannot create a pty: ") + std::strerror(errno);
        return false;
    }
    // The simulator keeps its own descriptor on the slave. On Linux, reads on a master fail with
    // EIO once the last slave descriptor is closed, so without this one a host closing its port
    // would look like a hang-up.
    UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) {
        error = std::string("cannot open ") + name + ": " + std::strerror(errno);
        return false;
    }
    // Raw on both ends: the line discipline must neither echo nor translate CR/LF, the modem
    // does its own echo.
    for (int fd : {slave.get(), master.get()}) {
        termios t{};
        if (tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            cfsetispeed(&t, B115200);
            cfsetospeed(&t, B115200);
            tcsetattr(fd, TCSANOW, &t);
        }
    }
    int flags = fcntl(master.get(), F_GETFL);
    // Only the master becomes non-blocking: a read with nothing waiting returns at once with
    // EAGAIN.
    fcntl(master.get(), F_SETFL, flags | O_NONBLOCK);
    port.master = std::move(master);
    port.slave_hold = std::move(slave);
    port.slave_path = name;
    return true;
}

}  // namespace

UsbDevice::UsbDevice(fs::path root) : root_(std::move(root)) {}

// The modem goes before the bus, as its entries lie inside the hub's tree that remove_bus deletes.
UsbDevice::~UsbDevice()
{
    unplug();
    remove_bus();
}

fs::path UsbDevice::bus_devices_dir() const { return root_ / "sys/bus/usb/devices"; }
fs::path UsbDevice::hub_dir() const { return root_ / kHostController / kRootHub; }
fs::path UsbDevice::dev_node(const std::string &tty) const { return root_ / "dev" / tty; }

bool UsbDevice::create_bus(std::string &error)
{
    fs::path hub = hub_dir();
    fs::path hub_if = hub / kRootHubInterface;
    // Leftovers of a simulator that did not end cleanly would make the host see a ghost modem.
    remove_device_entries();
    if (!make_dirs(bus_devices_dir(), error) || !make_dirs(hub_if, error) || !make_dirs(root_ / "dev", error))
        return false;
    // The root hub: a device the discovery has to pass over (Linux Foundation 2.0 root hub).
    if (!write_device_attributes(hub, "1d6b", "0002", 1, 1, "EHCI Host Controller", error) ||
        !write_attribute(hub_if / "bInterfaceNumber", "00\n", error) ||
        !write_attribute(hub_if / "bInterfaceClass", "09\n", error))
        return false;
    return link_into_bus(bus_devices_dir(), hub, kRootHub, error) &&
           link_into_bus(bus_devices_dir(), hub_if, kRootHubInterface, error);
}

namespace {

// Names and IDs of the devices of other vendors; port n of the root hub is "1-<n>" and port 1
// belongs to the modem. The vendor IDs are not the modem's, whatever their case.
std::string foreign_name(int index) { return "1-" + std::to_string(index + 2); }

}  // namespace

// Replaces the whole set; it does not add to it. A count out of range is refused before anything
// is removed, so the present devices stay, and 0 just removes them.
bool UsbDevice::set_foreign_devices(int count, std::string &error)
{
    if (count < 0 || count > 100) {
        error = "foreign device count out of range (0..100)";
        return false;
    }
    remove_foreign_devices();
    for (int i = 0; i < count; ++i) {
        const std::string name = foreign_name(i);
        const std::string iface = name + ":1.0";
        fs::path device = hub_dir() / name;
        char vendor[8], product[8];
        // Vendors repeat after 13 devices, from 1000 up to 1ccc and back to 1000 for index 13. The
        // product, 0100 plus the index, keeps each pair distinct.
        std::snprintf(vendor, sizeof vendor, "%04x", 0x1000 + 0x111 * (i % 13));
        std::snprintf(product, sizeof product, "%04x", 0x0100 + i);
        ++devnum_;
        if (!make_dirs(device / iface, error) ||
            !write_device_attributes(device, vendor, product, 1, devnum_, "USB device " + std::to_string(i + 1),
                                     error) ||
            !write_attribute(device / iface / "bInterfaceNumber", "00\n", error) ||
            !write_attribute(device / iface / "bInterfaceClass", "03\n", error) ||
            !link_into_bus(bus_devices_dir(), device, name, error) ||
            !link_into_bus(bus_devices_dir(), device / iface, iface, error)) {
            // Counts the half-built device as well, so that the removal below reaches whatever
            // parts of it were made.
            foreign_ = i + 1;
            remove_foreign_devices();
            return false;
        }
        foreign_ = i + 1;
    }
    return true;
}

// Rebuilds the names from the indices below foreign_, so that count must cover each device made.
// Links go before the directories they point to, leaving no dangling entry on the bus. Entries
// that were never made are no error.
void UsbDevice::remove_foreign_devices()
{
    std::error_code ec;
    for (int i = 0; i < foreign_; ++i) {
        const std::string name = foreign_name(i);
        fs::remove(bus_devices_dir() / (name + ":1.0"), ec);
        fs::remove(bus_devices_dir() / name, ec);
        fs::remove_all(hub_dir() / name, ec);
    }
    foreign_ = 0;
}

void UsbDevice::remove_bus()
{
    std::error_code ec;
    remove_foreign_devices();
    fs::remove(bus_devices_dir() / kRootHub, ec);
    fs::remove(bus_devices_dir() / kRootHubInterface, ec);
    fs::remove_all(root_ / kHostController, ec);
}

// Plugging in while plugged is a replug: the old ports are closed first. The new ports stay in a
// local vector until all ptys and nodes exist, so an earlier failure leaves ports_ empty.
bool UsbDevice::plug(const ModelInfo &model, std::string &error)
{
    if (plugged_) unplug();
    remove_device_entries();
    const std::string dev = kDeviceName;
    const int count = interface_count(model);
    std::vector<SerialPort> ports(static_cast<size_t>(count));
    for (int n = 0; n < count; ++n) {
        SerialPort &p = ports[static_cast<size_t>(n)];
        p.interface = n;
        p.tty = "ttyUSB" + std::to_string(n);
        if (!open_pty(p, error)) return false;
    }
    // The tty nodes first, then the sysfs device, and its bus entries last: whoever walks the
    // bus finds a complete device.
    for (const SerialPort &p : ports) {
        std::error_code ec;
        fs::create_symlink(p.slave_path, dev_node(p.tty), ec);
        if (ec) {
            error = "cannot link " + dev_node(p.tty).string() + ": " + ec.message();
            // Takes back the tty links made so far in this loop.
            remove_device_entries();
            return false;
        }
    }
    ports_ = std::move(ports);
    ++devnum_;
    // Set before the tree is built, because unplug deletes the sysfs directory only when this is
    // true; a failed build is cleaned up that way.
    plugged_ = true;
    if (!build_device_tree(model, error)) {
        unplug();
        return false;
    }
    return true;
}

// Reads ports_ and devnum_, so plug sets both beforehand. On failure it leaves a partial tree for
// plug to remove.
bool UsbDevice::build_device_tree(const ModelInfo &model, std::string &error)
{
    const std::string dev = kDeviceName;
    fs::path device = hub_dir() / dev;
    if (!make_dirs(device, error) ||
        !write_device_attributes(device, std::string(kVendorId), std::string(model.product),
                                 interface_count(model), devnum_, std::string(model.name), error))
        return false;
    for (const SerialPort &p : ports_) {
        std::string iface = dev + ":1." + std::to_string(p.interface);
        fs::path dir = device / iface;
        char number[8];
        // Hexadecimal here but decimal in the directory name: interface 10 writes "0a" and lies in
        // the directory ending ":1.10".
        std::snprintf(number, sizeof number, "%02x\n", p.interface);
        // The ttyUSB<n> entry is what the USB-serial driver adds once it has bound the interface.
        if (!make_dirs(dir / p.tty, error) || !write_attribute(dir / "bInterfaceNumber", number, error) ||
            !write_attribute(dir / "bInterfaceClass", "ff\n", error) ||
            !write_attribute(dir / "bAlternateSetting", " 0\n", error))
            return false;
    }
    if (!link_into_bus(bus_devices_dir(), device, dev, error)) return false;
    for (const SerialPort &p : ports_) {
        std::string iface = dev + ":1." + std::to_string(p.interface);
        if (!link_into_bus(bus_devices_dir(), device / iface, iface, error)) return false;
    }
    return true;
}

// Null when no port has that number, as when unplugged. The pointer goes into ports_ and dies with
// the next plug or unplug.
SerialPort *UsbDevice::port_for_interface(int interface)
{
    for (SerialPort &p : ports_)
        if (p.interface == interface) return &p;
    return nullptr;
}

// Finds entries by name on disk and not through ports_, since leftovers of an earlier run are
// unknown to this object and may include more interfaces.
void UsbDevice::remove_device_entries()
{
    std::error_code ec;
    const std::string dev = kDeviceName;
    fs::path bus = bus_devices_dir();
    if (fs::exists(bus, ec)) {
        for (const fs::directory_entry &e : fs::directory_iterator(bus, ec)) {
            std::string name = e.path().filename().string();
            // The colon matters: a bare prefix "1-1" would also match the foreign device "1-10".
            if (name == dev || name.rfind(dev + ":", 0) == 0) fs::remove(e.path(), ec);
        }
    }
    fs::remove_all(hub_dir() / dev, ec);
    fs::path devdir = root_ / "dev";
    if (fs::exists(devdir, ec)) {
        for (const fs::directory_entry &e : fs::directory_iterator(devdir, ec)) {
            // Only symlinks are removed; a real device node of that name stays.
            if (e.path().filename().string().rfind("ttyUSB", 0) == 0 && e.is_symlink(ec)) fs::remove(e.path(), ec);
        }
    }
}

// Undoes plug from the outside in: bus links, tty nodes, ptys, then the device directory. ports_
// supplies the names, so it is cleared after both loops. With nothing plugged in it finds no ports
// and skips the tree, so the destructor can call it regardless.
void UsbDevice::unplug()
{
    std::error_code ec;
    const std::string dev = kDeviceName;
    for (const SerialPort &p : ports_) fs::remove(bus_devices_dir() / (dev + ":1." + std::to_string(p.interface)), ec);
    fs::remove(bus_devices_dir() / dev, ec);
    // Closing the masters hangs the slaves up: the host's reads on the port end (EOF or EIO).
    for (const SerialPort &p : ports_) fs::remove(dev_node(p.tty), ec);
    ports_.clear();
    if (plugged_) fs::remove_all(hub_dir() / dev, ec);
    plugged_ = false;
}

}  // namespace modemsim

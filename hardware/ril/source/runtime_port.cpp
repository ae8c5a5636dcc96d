/*
 * Runtime discovery of the supported modem in sysfs. The USB-serial driver names the ttys of a
 * modem in enumeration order, so which /dev/ttyUSBn is the AT port and which the data port is
 * derived from the model's USB interface numbers, never assumed.
 */
#include "atchannel.h"
#include "ril_common.h"
#include "runtime.h"

#include <platform/device_root.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>

modem_3g_device modem_3g_device_table[MODEM_3G_DEVICE_COUNT] = {
    {"3D41", "b201", {0}, {0}, "1", "2", "OMBRIX-K1"},
    {"3D41", "b202", {0}, {0}, "2", "0", "OMBRIX-K2"},
    {"3D41", "b203", {0}, {0}, "1", "2", "OMBRIX-MODEM"},
    {"3D41", "b204", {0}, {0}, "1", "2", "OMBRIX-MODEM"},
    {"3D41", "b205", {0}, {0}, "2", "4", "OMBRIX-K3"},
    {"3D41", "b206", {0}, {0}, "1", "3", "OMBRIX-MODEM"},
    {"3D41", "b207", {0}, {0}, "2", "0", "OMBRIX-MODEM"},
    {"3D41", "b208", {0}, {0}, "2", "0", "OMBRIX-K4"},
    {"3D41", "b209", {0}, {0}, "1", "2", "OMBRIX-K5"},
};

namespace {

constexpr size_t kPathSize = 1024;

/* The hex number at the start of an ID text, up to its first non-hex character: so case,
 * leading zeros and a trailing newline or slash do not matter. */
unsigned long hexId(const char *text)
{
    if (text == nullptr) return 0;
    unsigned long v = 0;
    for (const char *p = text; *p; ++p) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            break;
        if (v > 0xffffffUL) break; /* IDs are 16-bit; stop before overflowing on junk */
        v = v * 16 + static_cast<unsigned long>(d);
    }
    return v;
}

/* "/dev/" and the tty name, into a port buffer of the table. */
void setPort(char (&port)[kPathSize], const char *tty)
{
    copyPath(port, sizeof port, std::string("/dev/") + tty);
}

} // namespace

void UsbEntryCache::beginRound(const char *walk, DIR *dir)
{
    struct stat st = {};
    const bool statOk = dir != nullptr && fstat(dirfd(dir), &st) == 0;
    const bool changed = !statOk || walk_ != walk || st.st_mtim.tv_sec != mtime_.tv_sec ||
                         st.st_mtim.tv_nsec != mtime_.tv_nsec || ++rounds_ >= kRoundsTrusted;
    if (changed) {
        known_.clear();
        walk_ = walk;
        mtime_ = statOk ? st.st_mtim : timespec{};
        rounds_ = 0;
    }
    for (auto &entry : known_) entry.second.seen = false;
}

const std::string *UsbEntryCache::find(const dirent *e)
{
    auto it = known_.find(e->d_name);
    if (it == known_.end() || it->second.ino != e->d_ino) return nullptr;
    it->second.seen = true;
    return &it->second.value;
}

void UsbEntryCache::store(const dirent *e, std::string value)
{
    known_[e->d_name] = Known{e->d_ino, std::move(value), true};
}

void UsbEntryCache::endRound()
{
    for (auto it = known_.begin(); it != known_.end();)
        it = it->second.seen ? std::next(it) : known_.erase(it);
}

int readfile(const char *path, char *content, size_t size)
{
    FILE *f = std::fopen(path, "re");
    if (f == nullptr) return -1;
    size_t n = std::fread(content, 1, size, f);
    std::fclose(f);
    return static_cast<int>(n);
}

int is_device_equal(const modem_3g_device *device, const char *idv, const char *idp)
{
    if (device == nullptr) return 0;
    return hexId(device->idVendor) == hexId(idv) && hexId(device->idProduct) == hexId(idp) ? 1 : 0;
}

modem_3g_device *find_devices_in_table(const char *idvendor, const char *idproduct)
{
    for (modem_3g_device &row : modem_3g_device_table) {
        if (is_device_equal(&row, idvendor, idproduct)) {
            RLOGI("[init]Runtime 3G port found matched device with Name:%s idVendor:%s idProduct:%s", row.name,
                  row.idVendor, row.idProduct);
            return &row;
        }
    }
    return nullptr;
}

int ttyUSB_driver_match(modem_3g_device *device, const char *path, char *ttyUSBX)
{
    (void)device;
    DirHandle dir(opendir(path));
    if (!dir) return -1;
    int listError = 0;
    while (dirent *e = nextEntry(dir.get(), listError)) {
        if (isDotEntry(e->d_name)) continue;
        if (strStartsWith(e->d_name, "ttyUSB")) {
            RLOGD("Get usb-serial device driver = /dev/%s ", e->d_name);
            std::snprintf(ttyUSBX, kPathSize, "%s", e->d_name);
            return 0;
        }
    }
    if (listError != 0) RLOGE("[init] listing %s failed: %s", path, std::strerror(listError));
    return -1;
}

void find_usb_Interface(modem_3g_device *device, const char *prefix, char bConfigurationValue,
                        const char *bNumInterfaces)
{
    (void)bNumInterfaces;
    RLOGD("***********Enter find_usb_Interface***********");
    const std::string base = platform_path(USB_DIR_BASE);
    const std::string config(1, bConfigurationValue);
    const std::string atDir =
        base + prefix + "/" + prefix + ":" + config + "." + device->bInterfaceNumber_AT + "/";
    const std::string dataDir =
        base + prefix + "/" + prefix + ":" + config + "." + device->bInterfaceNumber_DATA + "/";
    RLOGD("[init]AT Interface path = %s", atDir.c_str());
    RLOGD("[init]DATA Interface path = %s", dataDir.c_str());

    char tty[kPathSize];
    tty[0] = '\0';
    if (ttyUSB_driver_match(device, atDir.c_str(), tty) == 0 && strStartsWith(tty, "ttyUSB"))
        setPort(device->deviceport, tty);
    tty[0] = '\0';
    if (ttyUSB_driver_match(device, dataDir.c_str(), tty) == 0 && strStartsWith(tty, "ttyUSB"))
        setPort(device->dataport, tty);
    RLOGD("***********Leave find_usb_Interface***********");
}

namespace {

/* What the walk keeps of an entry it passed over: an interface's missing IDs, or the IDs of a
 * device of another model. */
constexpr const char *kNoIds = "";

} // namespace

modem_3g_device *find_matched_device()
{
    RLOGD("***********Enter find_matched_device***********");
    static std::mutex &walkLock = *new std::mutex;
    static UsbEntryCache &passedOver = *new UsbEntryCache;
    std::lock_guard<std::mutex> walk(walkLock);
    const std::string base = platform_path(USB_DIR_BASE);
    DirHandle dir(opendir(base.c_str()));
    if (!dir) return nullptr;
    passedOver.beginRound(base.c_str(), dir.get());

    modem_3g_device *found = nullptr;
    int listError = 0;
    while (dirent *e = nextEntry(dir.get(), listError)) {
        if (isDotEntry(e->d_name)) continue;
        const std::string device = std::string(USB_DIR_BASE) + e->d_name;
        const std::string hostDevice = base + e->d_name;
        const std::string pathVid = hostDevice + "/idVendor";
        const std::string pathPid = hostDevice + "/idProduct";
        RLOGD("[init]path_VID = %s", pathVid.c_str());
        RLOGD("[init]path_PID = %s", pathPid.c_str());

        if (const std::string *known = passedOver.find(e)) {
            if (*known != kNoIds) RLOGD("[init]VID=%s,PID=%s", known->substr(0, 4).c_str(), known->c_str() + 4);
            continue;
        }
        char vid[64] = {0}, pid[64] = {0}, config[64] = {0}, numIf[64] = {0};
        if (readfile(pathVid.c_str(), vid, 4) <= 0 || readfile(pathPid.c_str(), pid, 4) <= 0 ||
            readfile((hostDevice + "/bConfigurationValue").c_str(), config, 1) <= 0 ||
            readfile((hostDevice + "/bNumInterfaces").c_str(), numIf, 1) <= 0) {
            /* A device entry may not have its ID files yet while the kernel is adding it. */
            if (isUsbInterfaceEntry(e->d_name)) passedOver.store(e, kNoIds);
            continue;
        }
        RLOGD("[init]VID=%s,PID=%s", vid, pid);

        found = find_devices_in_table(vid, pid);
        if (found != nullptr) {
            RLOGD("[init]USB device under directory : %s", device.c_str());
            find_usb_Interface(found, e->d_name, config[0], numIf);
            break;
        }
        if (std::strlen(vid) == 4) passedOver.store(e, std::string(vid) + pid);
    }
    if (listError != 0) {
        /* A modem may hide behind the entries not listed: the round failed, and the caller
         * walks again as it does while no modem is attached. */
        RLOGE("[init] listing %s failed: %s", base.c_str(), std::strerror(listError));
        RLOGD("***********Leave find_matched_device***********");
        return nullptr;
    }
    /* A walk that stopped at the modem did not meet every entry: keep what it did not see. */
    if (found == nullptr) {
        passedOver.endRound();
        RLOGI("[init]Runtime 3G can't find supported modem");
    }
    RLOGD("***********Leave find_matched_device***********");
    return found;
}

modem_3g_device *Get_runtime_3g_device_port()
{
    modem_3g_device *device = find_matched_device();
    if (device == nullptr) return nullptr;
    RLOGD("[init]device->name = %s", device->name);
    RLOGD("[init]device->idVendor = %s", device->idVendor);
    RLOGD("[init]device->idProduct = %s", device->idProduct);
    RLOGD("[init]device->bInterfaceNumber_AT = %s", device->bInterfaceNumber_AT);
    RLOGD("[init]device->bInterfaceNumber_DATA = %s", device->bInterfaceNumber_DATA);
    RLOGD("[init]device->deviceport = %s", device->deviceport);
    RLOGD("[init]device->dataport = %s", device->dataport);
    return device;
}

/*
 * USB modem discovery: the start-up product probe, the table of supported models with the
 * runtime discovery of their AT and data ttys, and the hot-plug monitor.
 */
#ifndef RUNTIME_H
#define RUNTIME_H

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unordered_map>

/* An open directory, closed on every path. */
struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

/* The next entry of an open directory; null at the end of the listing or when reading it
 * failed, which readdir tells apart only through errno: the failure's errno goes to `error`
 * (EOVERFLOW for an inode number a 32-bit build without 64-bit file offsets cannot hold,
 * EIO, ENOENT for a directory removed meanwhile). A failed listing is incomplete, so a walk
 * that meets one has found nothing either way. */
inline dirent *nextEntry(DIR *dir, int &error)
{
    errno = 0;
    dirent *e = readdir(dir);
    if (e == nullptr && errno != 0) error = errno;
    return e;
}

inline bool isDotEntry(const char *name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

/* USB interface entries ("1-1:1.0") never have ID files of their own. */
inline bool isUsbInterfaceEntry(const char *name) { return std::strchr(name, ':') != nullptr; }

/*
 * What a walk of the USB devices directory learnt about entries that cannot change while they
 * exist: a device's IDs, an interface's lack of them. The walks repeat while no usable modem is
 * attached, and a real bus holds many devices; with this a round reads the directory listing
 * and only the entries that are new. An entry is known by its name and inode, since a device
 * replugged on the same port comes back as a new entry. Everything is read afresh when the
 * directory changed (its modification time), when another walk begins, and every
 * kRoundsTrusted rounds, so nothing stale outlives a few seconds whatever the file system.
 */
class UsbEntryCache {
  public:
    static constexpr int kRoundsTrusted = 25;

    /* Starts a round of the walk named `walk` (its directory and what it looks for) over the
     * directory opened as `dir`. */
    void beginRound(const char *walk, DIR *dir);
    /* What was stored for this entry, or null. */
    const std::string *find(const dirent *e);
    void store(const dirent *e, std::string value);
    /* Forgets the entries this round did not meet. */
    void endRound();

  private:
    struct Known {
        ino_t ino;
        std::string value;
        bool seen;
    };
    std::unordered_map<std::string, Known> known_;
    std::string walk_;
    struct timespec mtime_ = {};
    int rounds_ = 0;
};

/* Start-up product probe: writes the idProduct of the last device of vendor `vid` under `dir`
 * into `pid` (as read, not terminated); leaves `pid` untouched when there is none. Returns 1,
 * or -1 with `pid` untouched when the bus directory could not be listed. */
int get_pid(const char *dir, const char *vid, char *pid);
/* Reads at most 6 bytes of a file into buffer; 1 after a read, 0 otherwise. */
int my_readfile(const char *pathname, char *buffer);
DIR *my_opendir(const char *mydir);

/* One supported model: its IDs, the USB interfaces of its two ports, and the port paths found
 * by the last discovery. */
struct modem_3g_device {
    const char *idVendor;
    const char *idProduct;
    char deviceport[1024];
    char dataport[1024];
    const char *bInterfaceNumber_AT;
    const char *bInterfaceNumber_DATA;
    const char *name;
};

#define MODEM_3G_DEVICE_COUNT 9
extern modem_3g_device modem_3g_device_table[MODEM_3G_DEVICE_COUNT];

#define USB_DIR_BASE "/sys/bus/usb/devices/"

/* The supported modem found in sysfs, with its port buffers filled as far as found; null when
 * none is attached. The record is the table's own row. */
modem_3g_device *Get_runtime_3g_device_port();
modem_3g_device *find_matched_device();
modem_3g_device *find_devices_in_table(const char *idvendor, const char *idproduct);
int is_device_equal(const modem_3g_device *device, const char *idv, const char *idp);
void find_usb_Interface(modem_3g_device *device, const char *prefix, char bConfigurationValue,
                        const char *bNumInterfaces);
int ttyUSB_driver_match(modem_3g_device *device, const char *path, char *ttyUSBX);
int readfile(const char *path, char *content, size_t size);

/* ------------------------------------------------------------------ hot-plug monitor */

typedef enum { action_add = 0, action_remove = 1, action_change = 2 } uevent_action;

#define UEVENT_PARAMS_MAX 32

/* One kernel device event, as the uevent netlink socket delivers it. */
struct uevent {
    std::string path; /* the header's text after its at sign */
    uevent_action action;
    std::string subsystem; /* empty when the message has no SUBSYSTEM key */
    std::string param[UEVENT_PARAMS_MAX]; /* every other key=value, in message order; empty: unfilled */
    unsigned long seqnum;
};

/* Starts the thread that ends the process one second after an event of a supported model. */
int start_uevent_monitor();
void *usb_tty_monitor_thread(void *arg);
/* Receives, examines and releases one message; the examination's result, or the negated error
 * number when receiving or allocating fails. */
int process_uevent_message(int sock);
/* Fills a zero-filled record from the `len` bytes of one message; -1 when the header holds no
 * at sign (the message is then ignored). Reads nothing beyond `len`. */
int parse_uevent_message(const char *msg, size_t len, uevent *event);
/* Arms the restart alarm when a PRODUCT key names a supported model: 0, or -1 when a PRODUCT
 * value cannot be scanned at all. */
int dispatch_uevent(uevent *event);
void free_uevent(uevent *event);
/* The SIGALRM handler: logs and ends the process with exit status -1. */
void restart_rild(int p);

#endif

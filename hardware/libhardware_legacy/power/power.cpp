/*
 * Kernel wake locks and power state over the power control files in sysfs. Two generations of
 * the kernel interface exist: the files under /sys/power/ and the older ones under
 * /sys/android_power/. The files are opened once, at first use, and stay open.
 */
#include <hardware_legacy/power.h>

#include <android/log.h>
#include <platform/device_root.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

enum {
    ACQUIRE_PARTIAL_WAKE_LOCK = 0,
    RELEASE_WAKE_LOCK,
    REQUEST_STATE,
    OUR_FD_COUNT
};

const char *const NEW_PATHS[] = {
    "/sys/power/wake_lock",
    "/sys/power/wake_unlock",
    "/sys/power/state",
};

const char *const OLD_PATHS[] = {
    "/sys/android_power/acquire_partial_wake_lock",
    "/sys/android_power/release_wake_lock",
    "/sys/android_power/request_state",
};

/* Used on its own in both generations. */
const char *const AUTO_OFF_TIMEOUT_DEV = "/sys/android_power/auto_off_timeout";

int g_initialized = 0;
int g_fds[OUR_FD_COUNT] = {-1, -1, -1};
int g_error = 1;

const char *on_state = "on";
const char *off_state = "mem";

/* Opens one path set in index order; a failed open leaves the ones before it open. */
int open_file_descriptors(const char *const paths[])
{
    for (int i = 0; i < OUR_FD_COUNT; i++) {
        int fd = open(platform_path(paths[i]).c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            /* Taken before the print, which may fail on a closed or full stderr and set its own. */
            g_error = errno;
            std::fprintf(stderr, "fatal error opening \"%s\"\n", paths[i]);
            return -1;
        }
        g_fds[i] = fd;
    }
    g_error = 0;
    return 0;
}

/* One attempt for the life of the process: without the files every call returns the error. */
void initialize_fds()
{
    if (g_initialized == 0) {
        if (open_file_descriptors(NEW_PATHS) < 0) {
            open_file_descriptors(OLD_PATHS);
            on_state = "wake";
            off_state = "standby";
        }
        g_initialized = 1;
    }
}

/* The kernel takes the text without a terminator or newline. */
ssize_t write_text(int fd, const char *text)
{
    return write(fd, text, std::strlen(text));
}

} // namespace

extern "C" int acquire_wake_lock(int lock, const char *id)
{
    initialize_fds();
    if (g_error != 0) return g_error;
    if (lock != PARTIAL_WAKE_LOCK) return EINVAL;
    return static_cast<int>(write_text(g_fds[ACQUIRE_PARTIAL_WAKE_LOCK], id));
}

extern "C" int release_wake_lock(const char *id)
{
    initialize_fds();
    if (g_error != 0) return g_error;
    ssize_t len = write_text(g_fds[RELEASE_WAKE_LOCK], id);
    return len >= 0 ? 1 : 0;
}

extern "C" int set_screen_state(int on)
{
    __android_log_print(ANDROID_LOG_INFO, "power", "*** set_screen_state %d", on);
    initialize_fds();
    if (g_error != 0) return g_error;
    const char *state = on ? on_state : off_state;
    if (write_text(g_fds[REQUEST_STATE], state) < 0)
        __android_log_print(ANDROID_LOG_ERROR, "power", "Failed setting last user activity: g_error=%d\n", g_error);
    return 0;
}

extern "C" int set_last_user_activity_timeout(int64_t delay)
{
    int fd = open(platform_path(AUTO_OFF_TIMEOUT_DEV).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno;
    char buf[32];
    int len = std::snprintf(buf, sizeof buf, "%d", static_cast<int>(static_cast<uint32_t>(delay)));
    ssize_t written = write(fd, buf, static_cast<size_t>(len));
    (void)written; /* the kernel's answer to the time-out is not reported */
    close(fd);
    return 0;
}

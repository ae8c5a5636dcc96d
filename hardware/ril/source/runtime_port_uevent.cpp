/*
 * The hot-plug monitor of the runtime_port module: the daemon does not follow a modem that is
 * unplugged, plugged in or re-enumerated; it ends one second after the kernel reports a change
 * of a supported model, and the platform starts it again to find the modem afresh.
 */
#include "ril_common.h"
#include "runtime.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kReceiveBufferSize = 65536;
constexpr unsigned kRestartDelaySeconds = 1;

/* The key of `text` when it starts with `key`: the value after it, else null. */
const char *valueOf(const char *text, const char *key)
{
    const size_t n = std::strlen(key);
    return std::strncmp(text, key, n) == 0 ? text + n : nullptr;
}

} // namespace

int parse_uevent_message(const char *msg, size_t len, uevent *event)
{
    if (msg == nullptr || len == 0) return -1;
    const char *end = msg + len;
    /* The header "action@path": its at sign and terminator are looked for within the bytes. */
    const char *headerEnd = static_cast<const char *>(std::memchr(msg, '\0', len));
    if (headerEnd == nullptr) headerEnd = end;
    const char *at = static_cast<const char *>(std::memchr(msg, '@', static_cast<size_t>(headerEnd - msg)));
    if (at == nullptr) return -1;
    event->path.assign(at + 1, headerEnd);

    int filled = 0;
    for (const char *s = headerEnd < end ? headerEnd + 1 : end; s < end;) {
        const char *nul = static_cast<const char *>(std::memchr(s, '\0', static_cast<size_t>(end - s)));
        const char *stop = nul != nullptr ? nul : end; /* a last string without its terminator */
        const std::string text(s, stop);
        if (const char *v = valueOf(text.c_str(), "ACTION=")) {
            if (std::strcmp(v, "add") == 0) event->action = action_add;
            else if (std::strcmp(v, "remove") == 0) event->action = action_remove;
            else if (std::strcmp(v, "change") == 0) event->action = action_change;
        } else if (const char *v2 = valueOf(text.c_str(), "SEQNUM=")) {
            event->seqnum = std::strtoul(v2, nullptr, 10);
        } else if (const char *v3 = valueOf(text.c_str(), "SUBSYSTEM=")) {
            event->subsystem = v3;
        } else if (filled < UEVENT_PARAMS_MAX && !text.empty()) {
            /* Keys beyond the 32nd are dropped. */
            event->param[filled++] = text;
        }
        s = stop + 1;
    }
    return 0;
}

int dispatch_uevent(uevent *event)
{
    for (int i = 0; i < UEVENT_PARAMS_MAX && !event->param[i].empty(); ++i) {
        const char *key = event->param[i].c_str();
        if (std::strncmp(key, "PRODUCT=", 8) != 0) continue;
        /* The kernel writes vendor/product/release in hex without leading zeros; a product of
         * three digits is taken with its slash, where the ID comparison stops. */
        char vendor[8] = "";
        char product[8] = "";
        if (std::sscanf(key, "PRODUCT=%4s/%4s/", vendor, product) < 1) return -1;
        if (find_devices_in_table(vendor, product) != nullptr) alarm(kRestartDelaySeconds);
    }
    return 0;
}

void free_uevent(uevent *event)
{
    delete event;
}

void restart_rild(int)
{
    RLOGI("3G Modem changed,RILD will restart...");
    _exit(-1);
}

int process_uevent_message(int sock)
{
    /* One message at a time, on the monitor thread only. */
    static char buffer[kReceiveBufferSize];
    const ssize_t n = recv(sock, buffer, sizeof buffer, 0);
    if (n < 0) {
        const int err = errno;
        RLOGE("Error receiving uevent (%s)", std::strerror(err));
        return -err;
    }
    uevent *event = new (std::nothrow) uevent{};
    if (event == nullptr) {
        RLOGE("Error allcating memroy (%s)", std::strerror(ENOMEM));
        return -ENOMEM;
    }
    int ret = 0;
    if (parse_uevent_message(buffer, static_cast<size_t>(n), event) == 0) ret = dispatch_uevent(event);
    free_uevent(event);
    return ret;
}

void *usb_tty_monitor_thread(void *)
{
    RLOGI("3G modem monitor thread is start");

    struct sigaction action{};
    action.sa_handler = restart_rild;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGALRM);
    action.sa_flags = 0;
    sigaction(SIGALRM, &action, nullptr);

    const int sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (sock < 0) {
        RLOGE(" Netlink socket faild, usb monitor exiting...");
        return nullptr;
    }
    int size = kReceiveBufferSize;
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0) {
        RLOGE("Unable to set uevent socket options: %s", std::strerror(errno));
        close(sock);
        return nullptr;
    }
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = static_cast<__u32>(getpid());
    addr.nl_groups = 0xffffffffu;
    if (bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        RLOGE("Unable to bind uevent socket: %s", std::strerror(errno));
        close(sock);
        return nullptr;
    }
    if (fcntl(sock, F_SETFL, O_NONBLOCK) < 0) RLOGE("Error on fcntl:%s", std::strerror(errno));

    for (;;) {
        pollfd fds{sock, POLLIN, 0};
        const int r = poll(&fds, 1, -1);
        if (r < 0) {
            RLOGD("poll error:%s", std::strerror(errno));
        } else if (r == 0) {
            RLOGD("poll timeout");
        } else if (fds.revents & POLLIN) {
            process_uevent_message(sock);
        }
    }
}

int start_uevent_monitor()
{
    pthread_t thread;
    const int err = pthread_create(&thread, nullptr, usb_tty_monitor_thread, nullptr);
    /* Never joined: a thread whose set-up failed must not stay behind as a zombie. */
    if (err == 0) pthread_detach(thread);
    return err;
}

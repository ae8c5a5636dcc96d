/*
 * ombrix-init: the device init of the host. It serves the system properties to every process
 * of one device root and keeps the services of its configuration running, restarting the
 * radio daemon whenever it exits, as the platform's init does on a device. It is also the
 * outside supervisor that answers the radio library's "ril.reset.rild" and "ril.reset.modem"
 * requests.
 *
 * Everything runs on one poll loop: the property socket and its clients, child exits and
 * termination signals (through a signalfd) and the service timers.
 */
#include "init_config.h"
#include "property_server.h"
#include "property_store.h"
#include "service_supervisor.h"

#include <android/log.h>
#include <platform/host_testing.h>
#include <platform/property_protocol.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <platform/version.h>

using namespace ombrix_init;

namespace {

const char kTag[] = "init";
const char kDefaultConfig[] = "/etc/ombrix-init.rc";
const char kPersistFile[] = "/data/property/persistent_properties";
/* Without a device root (a PC driving a real modem) the persistent keys go to the host's state
 * directory rather than a /data that such a machine does not have. */
const char kHostPersistFile[] = "/var/lib/ombrix-init/persistent_properties";

void usage(FILE *out)
{
    std::fprintf(out,
                 "usage: ombrix-init [--config <file>] [--foreground]\n"
                 "  --config <file>  service configuration (default <device root>%s)\n"
                 "  --foreground     stay attached to the terminal instead of running as a daemon\n"
                 "Environment: OMBRIX_DEVICE_ROOT (device root), OMBRIX_PROPERTY_SOCKET (socket path,\n"
                 "default <device root>%s), OMBRIX_LOG_FILE, OMBRIX_LOG_LEVEL.\n",
                 kDefaultConfig, PROPERTY_SOCKET_DEFAULT);
}

std::string absolute(const std::string &path)
{
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

class SignalFd {
  public:
    explicit SignalFd(const sigset_t &set) : fd_(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK)) {}
    ~SignalFd()
    {
        if (fd_ >= 0) close(fd_);
    }
    SignalFd(const SignalFd &) = delete;
    SignalFd &operator=(const SignalFd &) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

/* init's own files (configuration, persistent properties) live under the device root too. */
std::string under_root(const std::string &root, const char *path) { return root + path; }

int min_timeout(int a, int b)
{
    if (a < 0) return b;
    if (b < 0) return a;
    return a < b ? a : b;
}

} // namespace

int main(int argc, char **argv)
{
    if (ombrix_print_version(argc, argv, "ombrix-init")) return 0;
    std::string config_path;
    bool foreground = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--config" && i + 1 < argc) {
            config_path = argv[++i];
        } else if (a == "--foreground") {
            foreground = true;
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }

    /* Services may run in another directory: hand them absolute paths. */
    std::string root = hostplatform::device_root();
    if (!root.empty()) {
        struct stat st{};
        if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "ombrix-init: device root %s is not a directory\n", root.c_str());
            return 2;
        }
        root = absolute(root);
        setenv("OMBRIX_DEVICE_ROOT", root.c_str(), 1);
    }
    std::string socket_path = absolute(hostplatform::props_socket_path());
    setenv(PROPERTY_SOCKET_ENV, socket_path.c_str(), 1);
    if (config_path.empty()) config_path = under_root(root, kDefaultConfig);

    InitConfig config;
    std::string error;
    if (!load_config(config_path, config, error)) {
        std::fprintf(stderr, "ombrix-init: %s\n", error.c_str());
        return 2;
    }

    PropertyStore store(root.empty() ? kHostPersistFile : under_root(root, kPersistFile));
    if (!store.load_persistent(error)) std::fprintf(stderr, "ombrix-init: %s\n", error.c_str());
    /* Before the socket opens and any service starts, so no reader sees the value missing. */
    for (const auto &[key, value] : config.boot_properties) store.set(key, value);
    ServiceSupervisor supervisor(std::move(config), store);
    PropertyServer server(store, [&](const std::string &k, const std::string &v) {
        return supervisor.on_property_set(k, v);
    });

    /* Child exits and termination requests arrive on the loop as readable descriptor events. */
    sigset_t sigs;
    sigemptyset(&sigs);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&sigs, s);
    sigprocmask(SIG_BLOCK, &sigs, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    if (!server.open(socket_path, error)) {
        std::fprintf(stderr, "ombrix-init: %s\n", error.c_str());
        return 1;
    }
    if (!foreground) {
        pid_t pid = fork();
        if (pid < 0) {
            std::fprintf(stderr, "ombrix-init: fork: %s\n", std::strerror(errno));
            return 1;
        }
        if (pid > 0) {
            std::printf("ombrix-init: running as pid %d, property service on %s\n", static_cast<int>(pid),
                        socket_path.c_str());
            std::fflush(stdout);
            _exit(0); /* the socket belongs to the daemon now */
        }
        setsid();
    }
    SignalFd sigfd(sigs);
    if (sigfd.fd() < 0) {
        std::fprintf(stderr, "ombrix-init: signalfd: %s\n", std::strerror(errno));
        return 1;
    }

    __android_log_print(ANDROID_LOG_INFO, kTag, "property service on %s (device root %s, config %s)",
                        socket_path.c_str(), root.empty() ? "/" : root.c_str(), config_path.c_str());
    supervisor.boot();
    if (foreground) {
        std::printf("ombrix-init: pid %d, property service on %s\n%s", static_cast<int>(getpid()),
                    socket_path.c_str(), supervisor.started_summary().c_str());
        std::fflush(stdout);
    }

    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({sigfd.fd(), POLLIN, 0});
        server.add_pollfds(fds);
        int timeout = min_timeout(server.next_timeout_ms(), supervisor.next_timeout_ms());
        int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "poll: %s", std::strerror(errno));
            break;
        }
        if (n > 0 && (fds[0].revents & POLLIN)) {
            signalfd_siginfo si{};
            while (read(sigfd.fd(), &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                if (si.ssi_signo == SIGCHLD) continue; /* reaped below, once for all */
                __android_log_print(ANDROID_LOG_INFO, kTag, "signal %u: stopping services",
                                    static_cast<unsigned>(si.ssi_signo));
                supervisor.shutdown();
            }
            supervisor.reap();
        }
        if (n > 0) server.process(fds.data() + 1, fds.size() - 1);
        else server.process(nullptr, 0);
        supervisor.on_timer();
        if (supervisor.finished()) break;
    }
    __android_log_print(ANDROID_LOG_INFO, kTag, "exiting; removing %s", socket_path.c_str());
    return 0;
}

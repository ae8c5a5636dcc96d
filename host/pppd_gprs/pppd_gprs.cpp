/*
 * pppd_gprs: the PPP service the radio library asks init to start once the modem accepts the
 * packet dial. On a device this is pppd on the modem's data port; on the host it plays that part
 * against the simulated modem's network side:
 *
 *   1. reads the data port from "ril.data.device.path" and the credentials from
 *      "ril.private.username", "ril.private.password" and "ril.private.authtype";
 *   2. sends "AUTH <authtype> <user hex> <password hex>" on the port ("-" for an empty field);
 *   3. on "UP <local> <remote> <dns1> <dns2>" sets "net.ppp0.local-ip", "net.ppp0.remote-ip",
 *      "net.ppp0.dns1", "net.ppp0.dns2" and writes "up" to /sys/class/net/ppp0/operstate
 *      (under the device root), as pppd's ip-up script and the kernel do;
 *   4. on "REFUSED ..." or no answer sets "net.gprs.ppp-exit" to pppd's exit code and exits;
 *   5. while up: "DOWN" or the port going away ends the link (exit code 16, hang-up); SIGTERM
 *      (ctl.stop) sends "BYE". Either way the addresses and the operstate are cleared.
 *
 * The password goes to the port only; it never reaches a log line.
 */
#include <android/log.h>
#include <cutils/properties.h>
#include <platform/device_root.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>
#include <vector>
#include <platform/version.h>

namespace {

constexpr const char *kTag = "pppd_gprs";
constexpr const char *kOperstate = "/sys/class/net/ppp0/operstate";
constexpr int kAnswerTimeoutMs = 10000;

/* pppd's exit codes. */
constexpr int EXIT_OK = 0;
constexpr int EXIT_OPTION_ERROR = 2;
constexpr int EXIT_OPEN_FAILED = 7;
constexpr int EXIT_CONNECT_FAILED = 8;
constexpr int EXIT_NEGOTIATION_FAILED = 10;
constexpr int EXIT_HANGUP = 16;
constexpr int EXIT_AUTH_TOPEER_FAILED = 19;

const char *const kLinkProperties[] = {"net.ppp0.local-ip", "net.ppp0.remote-ip", "net.ppp0.dns1", "net.ppp0.dns2"};

std::string prop(const char *key)
{
    char value[PROPERTY_VALUE_MAX];
    property_get(key, value, "");
    return value;
}

std::string hex(const std::string &text)
{
    if (text.empty()) return "-";
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

/* The authentication type travels as one word. */
std::string word(const std::string &text)
{
    if (text.empty()) return "-";
    for (char c : text)
        if (c == ' ' || c < 0x21 || c > 0x7e) return "-";
    return text;
}

void set_operstate(bool up)
{
    const std::filesystem::path path = platform_path(kOperstate);
    std::error_code ec;
    if (!up) {
        std::filesystem::remove(path, ec);
        return;
    }
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream(path) << "up\n";
}

void clear_link()
{
    set_operstate(false);
    for (const char *key : kLinkProperties) property_set(key, "");
}

int fail(int code, const char *why)
{
    __android_log_print(ANDROID_LOG_WARN, kTag, "exit %d: %s", code, why);
    property_set("net.gprs.ppp-exit", std::to_string(code).c_str());
    return code;
}

bool write_all(int fd, const std::string &text)
{
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < line.size();) {
        size_t end = line.find(' ', i);
        if (end == std::string::npos) end = line.size();
        if (end > i) out.push_back(line.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

/* Lines from the port; -1 timeout_ms waits without a bound. */
class LineReader {
  public:
    LineReader(int port, int signals) : port_(port), signals_(signals) {}

    enum class Got { Line, Closed, Timeout, Signal };
    Got next(std::string &line, int timeout_ms)
    {
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.empty()) continue;
                return Got::Line;
            }
            pollfd fds[2] = {{port_, POLLIN, 0}, {signals_, POLLIN, 0}};
            int r = poll(fds, 2, timeout_ms);
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) return Got::Timeout;
            if (r < 0) return Got::Closed;
            if (fds[1].revents & POLLIN) return Got::Signal;
            char chunk[512];
            ssize_t n = read(port_, chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return Got::Closed;
            buf_.append(chunk, static_cast<size_t>(n));
            if (buf_.size() > 4096) buf_.clear(); /* no answer line is that long */
        }
    }

  private:
    int port_;
    int signals_;
    std::string buf_;
};

} // namespace

int main(int argc, char **argv)
{
    if (ombrix_print_version(argc, argv, "pppd_gprs")) return 0;
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int signals = signalfd(-1, &mask, SFD_CLOEXEC);

    const std::string device = prop("ril.data.device.path");
    if (device.empty()) return fail(EXIT_OPTION_ERROR, "no data port in ril.data.device.path");
    const int port = open(platform_path(device.c_str()).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (port < 0) return fail(EXIT_OPEN_FAILED, ("cannot open " + device + ": " + std::strerror(errno)).c_str());
    termios tio{};
    if (tcgetattr(port, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(port, TCSANOW, &tio);
    }

    const std::string user = prop("ril.private.username");
    const std::string auth = prop("ril.private.authtype");
    __android_log_print(ANDROID_LOG_INFO, kTag, "connecting on %s as \"%s\" (auth %s)", device.c_str(), user.c_str(),
                        word(auth).c_str());
    if (!write_all(port, "AUTH " + word(auth) + " " + hex(user) + " " + hex(prop("ril.private.password")) + "\r\n"))
        return fail(EXIT_CONNECT_FAILED, "cannot write to the data port");

    LineReader reader(port, signals);
    std::string line;
    std::vector<std::string> up;
    for (;;) {
        switch (reader.next(line, kAnswerTimeoutMs)) {
        case LineReader::Got::Line: break;
        case LineReader::Got::Timeout: return fail(EXIT_NEGOTIATION_FAILED, "no answer from the network");
        case LineReader::Got::Closed: return fail(EXIT_HANGUP, "the data port went away");
        case LineReader::Got::Signal: return EXIT_OK;
        }
        std::vector<std::string> w = split(line);
        if (w.size() == 5 && w[0] == "UP") {
            up = w;
            break;
        }
        if (!w.empty() && w[0] == "REFUSED") {
            const bool auth_refused = w.size() > 1 && w[1] == "auth";
            return fail(auth_refused ? EXIT_AUTH_TOPEER_FAILED : EXIT_CONNECT_FAILED,
                        ("refused by the network: " + line).c_str());
        }
    }

    for (size_t i = 0; i < 4; ++i) property_set(kLinkProperties[i], up[i + 1].c_str());
    set_operstate(true);
    __android_log_print(ANDROID_LOG_INFO, kTag, "link up: local %s remote %s dns %s %s", up[1].c_str(), up[2].c_str(),
                        up[3].c_str(), up[4].c_str());

    for (;;) {
        const LineReader::Got got = reader.next(line, -1);
        if (got == LineReader::Got::Line && line.rfind("DOWN", 0) != 0) continue;
        if (got == LineReader::Got::Signal) {
            write_all(port, "BYE\r\n");
            clear_link();
            __android_log_print(ANDROID_LOG_INFO, kTag, "stopped: link ended");
            return EXIT_OK;
        }
        clear_link();
        return fail(EXIT_HANGUP, got == LineReader::Got::Line ? "the network ended the link" : "the data port went away");
    }
}

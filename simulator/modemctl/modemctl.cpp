// modemctl: sends one command to a running ombrix-modem-sim over its control socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "simulator.h"
#include "unique_fd.h"

#include <platform/version.h>

using modemsim::UniqueFd;
using nlohmann::json;

namespace {

// Bounds each wait for data, not the whole exchange: a reply that arrives in pieces gets a fresh
// 10 seconds for every piece.
constexpr int kReplyTimeoutMs = 10000;

void usage(FILE *out)
{
    std::fprintf(out,
                 "usage: modemctl [--root <device root> | --socket <path>] [--json] <command> [args...]\n"
                 "  the socket defaults to <root>/run/modem-sim.sock, root to $OMBRIX_DEVICE_ROOT\n"
                 "  --json prints the simulator's reply as it came (one JSON line)\n"
                 "commands:\n");
    // The simulator's own table, so that no command is left out.
    for (const std::string &line : modemsim::Simulator::control_usage()) std::fprintf(out, "  %s\n", line.c_str());
}

std::string text_of(const json &v)
{
    return v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The lists a reply may carry, each printed one entry a line with these fields in this order.
struct ListView {
    const char *key;
    std::vector<const char *> fields;
};
const ListView kListViews[] = {
    {"log", {}},
    {"commands", {}},
    {"phonebook", {"index", "number", "type", "name"}},
    {"messages", {"index", "stat", "pdu"}},
    {"sent", {"reference", "pdu"}},
    {"answers", {"command", "always", "used", "lines"}},
};

// An object's fields one a line, "key: value", the fields of an inner object as "outer.key".
void print_fields(const json &object, const std::string &prefix)
{
    for (const auto &[key, value] : object.items()) {
        if (value.is_object()) print_fields(value, prefix + key + ".");
        else std::printf("%s%s: %s\n", prefix.c_str(), key.c_str(), text_of(value).c_str());
    }
}

void print_readable(const json &reply)
{
    if (reply.contains("status")) std::printf("%s\n", reply["status"].dump(2).c_str());
    if (reply.contains("replay") && reply["replay"].is_object()) print_fields(reply["replay"], "");
    for (const ListView &view : kListViews) {
        if (!reply.contains(view.key) || !reply[view.key].is_array()) continue;
        for (const json &entry : reply[view.key]) {
            if (view.fields.empty() || !entry.is_object()) {
                std::printf("%s\n", text_of(entry).c_str());
                continue;
            }
            std::string line;
            for (const char *field : view.fields) {
                if (!line.empty()) line += "  ";
                const json v = entry.value(field, json());
                if (std::string_view(field) == "always") line += v == true ? "always" : "once";
                else if (std::string_view(field) == "used") line += "used " + text_of(v);
                else if (v.is_array()) {
                    std::string joined;
                    for (const json &item : v) joined += (joined.empty() ? "" : " | ") + text_of(item);
                    line += joined;
                } else line += text_of(v);
            }
            std::printf("%s\n", line.c_str());
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (ombrix_print_version(argc, argv, "modemctl")) return 0;
    std::string root, socket_path;
    bool raw_json = false;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--root" || a == "--socket") && i + 1 < argc) {
            (a == "--root" ? root : socket_path) = argv[++i];
        } else if (a == "--json") {
            raw_json = true;
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            break;
        }
    }
    if (i >= argc) {
        usage(stderr);
        return 2;
    }
    if (socket_path.empty()) {
        if (root.empty()) {
            const char *env = std::getenv("OMBRIX_DEVICE_ROOT");
            if (env != nullptr) root = env;
        }
        if (root.empty()) {
            std::fprintf(stderr, "modemctl: give --root, --socket or OMBRIX_DEVICE_ROOT\n");
            return 2;
        }
        socket_path = root + "/run/modem-sim.sock";
    }
    json request = {{"cmd", argv[i]}, {"args", std::vector<std::string>(argv + i + 1, argv + argc)}};

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "modemctl: socket path too long\n");
        return 2;
    }
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 || connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "modemctl: cannot connect to %s: %s\n", socket_path.c_str(), std::strerror(errno));
        return 1;
    }
    std::string out = request.dump() + "\n";
    for (size_t done = 0; done < out.size();) {
        ssize_t n = send(fd.get(), out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::fprintf(stderr, "modemctl: send: %s\n", std::strerror(errno));
            return 1;
        }
        done += static_cast<size_t>(n);
    }
    std::string reply;
    while (reply.find('\n') == std::string::npos) {
        pollfd p{fd.get(), POLLIN, 0};
        int rc = poll(&p, 1, kReplyTimeoutMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) {
            std::fprintf(stderr, "modemctl: no reply from the simulator\n");
            return 1;
        }
        char buf[4096];
        ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::fprintf(stderr, "modemctl: the simulator closed the connection\n");
            return 1;
        }
        reply.append(buf, static_cast<size_t>(n));
    }
    reply.erase(reply.find('\n'));
    json r = json::parse(reply, nullptr, false);
    if (r.is_discarded() || !r.is_object()) {
        std::fprintf(stderr, "modemctl: unreadable reply: %s\n", reply.c_str());
        return 1;
    }
    if (raw_json) std::printf("%s\n", reply.c_str());
    if (!r.value("ok", false)) {
        std::fprintf(stderr, "modemctl: %s\n", r.value("error", std::string("failed")).c_str());
        return 1;
    }
    if (!raw_json) print_readable(r);
    return 0;
}

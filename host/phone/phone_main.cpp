/*
 * ombrix-phone: the phone service of the host, playing the part of a device's telephony
 * framework for the radio daemon's reports. It stays connected to rild (reconnecting when rild
 * is restarted), stores every received message, status report and broadcast in
 * <root>/data/ombrix-phone/phone.db and acknowledges each message only after its commit, keeps
 * the call log and the last known state, and answers its clients (rilc sms list, ...) on
 * <root>/dev/socket/ombrix-phone with JSON lines:
 *
 *   in   {"id": <any>, "request": "LIST_MESSAGES", "data": {"unread": true, "after": 0, "limit": 500}}
 *        {"id": <any>, "request": "READ_MESSAGE" | "DELETE_MESSAGE", "data": {"id": 7}}
 *        {"id": <any>, "request": "MARK_MESSAGE", "data": {"id": 7, "read": false}}
 *        {"id": <any>, "request": "CALL_LOG", "data": {"limit": 100}}
 *        {"id": <any>, "request": "STATE"}
 *   out  {"id": <same>, "request": "...", "error": "OK", "response": <record>}
 *        {"id": <same>, "error": "BAD_REQUEST" | "NOT_FOUND" | "STORE_UNAVAILABLE", "message": "..."}
 *
 * A list answers one page ("more": true when another follows after the last id). The store is
 * SQLite in WAL mode: back it up with sqlite3's .backup while the service runs, or copy the
 * database with its -wal file while it is stopped.
 */
#include "line_server.h"
#include "phone_service.h"
#include "ril_event_loop.h"
#include "rild_link.h"

#include <android/log.h>
#include <platform/device_root.h>
#include <platform/host_testing.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <platform/version.h>

namespace {

constexpr const char *kTag = "ombrix-phone";

void usage(FILE *to)
{
    std::fprintf(to,
                 "usage: ombrix-phone [--db PATH] [--socket PATH] [--rild-socket PATH] [--max-db-pages N]\n"
                 "                    [--retry-ms N]\n"
                 "  --db PATH          the store (default <OMBRIX_DEVICE_ROOT>/data/ombrix-phone/phone.db)\n"
                 "  --socket PATH      where clients connect (default $OMBRIX_PHONE_SOCKET, else\n"
                 "                     <OMBRIX_DEVICE_ROOT>/dev/socket/ombrix-phone)\n"
                 "  --rild-socket PATH the radio daemon (default $OMBRIX_RILD_SOCKET, else\n"
                 "                     <OMBRIX_DEVICE_ROOT>/dev/socket/rild)\n"
                 "  --max-db-pages N   the store grows to at most N pages (as on a small partition)\n"
                 "  --retry-ms N       pause before a failed write of the store is tried again (2000)\n");
}

bool parse_count(const char *text, long long min, long long &out)
{
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min) return false;
    out = v;
    return true;
}

std::string env_or(const char *name, const std::string &fallback)
{
    const char *v = std::getenv(name);
    return v && *v ? v : fallback;
}

}  // namespace

int main(int argc, char **argv)
{
    if (ombrix_print_version(argc, argv, "ombrix-phone")) return 0;
    phone::PhoneService::Config config;
    std::string root = hostplatform::device_root();
    config.db_path = root + "/data/ombrix-phone/phone.db";
    std::string socket_path = env_or("OMBRIX_PHONE_SOCKET", platform_path("/dev/socket/ombrix-phone"));
    std::string rild_path = env_or("OMBRIX_RILD_SOCKET", platform_path("/dev/socket/rild"));
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        long long n = 0;
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "--db" && has_value) {
            config.db_path = argv[++i];
        } else if (a == "--socket" && has_value) {
            socket_path = argv[++i];
        } else if (a == "--rild-socket" && has_value) {
            rild_path = argv[++i];
        } else if (a == "--max-db-pages" && has_value && parse_count(argv[i + 1], 1, n)) {
            config.store.max_pages = n;
            ++i;
        } else if (a == "--retry-ms" && has_value && parse_count(argv[i + 1], 1, n)) {
            config.retry = std::chrono::milliseconds(n);
            ++i;
        } else {
            std::fprintf(stderr, "ombrix-phone: bad argument %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }

    std::signal(SIGPIPE, SIG_IGN);
    // SIGTERM (init stopping the service) and SIGINT are taken by the main thread, which then
    // stops the others in order; every thread started below inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::path(config.db_path).parent_path();
    if (!dir.empty() && config.db_path.rfind("file:", 0) != 0) std::filesystem::create_directories(dir, ec);
    if (ec)
        __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot create %s: %s", dir.c_str(), ec.message().c_str());

    // The link, the service and the server are made first and outlive the loop that runs the
    // service's tasks and polls the server; the loop is ended first, once the link has stopped
    // posting to it.
    RilEventLoop *loop = nullptr;
    phone::PhoneService *svc = nullptr;
    phone::RildLink link(rild_path, phone::RildLink::Handlers{
                                        [&] { loop->post([&] { svc->rild_connected(); }); },
                                        [&](std::string line) { loop->post([&, l = std::move(line)] { svc->rild_line(l); }); },
                                        [&] { loop->post([&] { svc->rild_disconnected(); }); },
                                    });
    phone::PhoneService service(config, phone::PhoneService::Env{
                                            [&link](const std::string &line) { return link.send(line); },
                                            [&loop](std::chrono::milliseconds d, std::function<void()> fn) {
                                                loop->post_delayed(std::move(fn), d);
                                            },
                                            [] {
                                                return std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::system_clock::now().time_since_epoch())
                                                    .count();
                                            }});
    svc = &service;
    LineServer *server_ptr = nullptr;
    LineServer server(LineServer::Handlers{
        nullptr,
        nullptr,
        [&](std::uint64_t client, const std::string &line) {
            loop->post([&, client, line] { server_ptr->send_to(client, service.client_line(line)); });
        },
        [&](std::uint64_t client) {
            server_ptr->send_to(client, R"({"id":null,"error":"BAD_REQUEST","message":"line too long"})");
        },
    });
    server_ptr = &server;

    std::string error;
    if (!server.listen(socket_path, error)) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s", error.c_str());
        std::fprintf(stderr, "ombrix-phone: %s\n", error.c_str());
        return 1;
    }
    auto loop_holder = std::make_unique<RilEventLoop>();
    loop = loop_holder.get();
    loop->run_sync([&] { service.start(); });
    loop->serve(server, std::chrono::milliseconds(20));
    __android_log_print(ANDROID_LOG_INFO, kTag, "serving %s; the radio daemon at %s", socket_path.c_str(),
                        rild_path.c_str());
    link.start();

    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    __android_log_print(ANDROID_LOG_INFO, kTag, "signal %d: exiting", sig);
    link.stop();
    loop_holder.reset();
    return 0;
}

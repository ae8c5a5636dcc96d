/*
 * The phone service at 10 000 stored messages: one more message stored (the service's own
 * store, in-process) against a bare one-row insert transaction of SQLite on the same disk; the
 * resident set of ombrix-phone serving them against its own at start; and `rilc sms list` of
 * all of them against fetching the same pages over the socket without printing.
 * Usage: phone_bench [rounds]
 */
#include "bench_report.h"
#include "phone_store.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Measures in two stages that share one temporary device root. First a store opened in this
// process is filled and timed message by message, each insert followed by one into a bare
// database. When that block ends both databases go out of scope, and the service is started as a
// child on the same root, which it learns from the environment passed on through environ. Once the
// service accepts connections, each round times a paged fetch over its socket and then a whole
// rilc process. The root is removed last, after the service has been reaped.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using bench::Clock;
// Also the first number used for the timed messages, so their PDUs continue where the fill
// stopped.
constexpr int kStored = 10000;

// Two digits and the terminator fill the buffer exactly; the mask keeps larger values to their low
// byte.
std::string hex2(unsigned v)
{
    char b[3];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

// A deliver of about a typical text's size, each one distinct by its time stamp.
std::string deliver(int n)
{
    // Four fixed digits and ten of n make the 14 digits of a seven-octet time stamp: n = 10000
    // gives 20800000010000.
    char scts[32];
    std::snprintf(scts, sizeof scts, "2080%010d", n);
    const std::string text = "Message number " + std::to_string(n) + ", the rest of it as people write them.";
    std::string ud;
    // The text is sent as UCS-2, so each ASCII character takes a zero octet and its own code, four
    // hex digits in all.
    for (char c : text) ud += "00" + hex2(static_cast<unsigned char>(c));
    // The length field counts octets, half the hex digits. For n = 10000 the text has 58
    // characters, so ud has 232 digits and the length is 116, written 74.
    return "07911326040000F0040B911346610089F60008" + std::string(scts) + hex2(static_cast<unsigned>(ud.size() / 2)) + ud;
}

// Takes the samples by value, so sorting leaves the caller's order alone. The index is p times the
// count, capped at the last element: 700 samples at 0.99 give index 693, and 100 samples give 99,
// the largest. An empty set gives 0.
double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

long rss_kb(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    // strtol skips the blanks after the six-character key and stops before the unit. A process
    // that has gone has no such line, and the result is -1.
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The caller owns the descriptor returned; on failure nothing stays open and the result is -1.
int connect_to(const std::string &path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copying one byte less than the zeroed field keeps the path terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// Every page of LIST_MESSAGES over one connection, as rilc asks them; the messages counted.
size_t fetch_all(const std::string &socket_path)
{
    // On a failure part way, the count so far is returned, so a short count shows an incomplete
    // fetch.
    int fd = connect_to(socket_path);
    if (fd < 0) return 0;
    size_t count = 0;
    long long after = 0;
    std::string buf;
    for (bool more = true; more;) {
        const std::string req = nlohmann::json{{"id", 1}, {"request", "LIST_MESSAGES"},
                                               {"data", {{"after", after}, {"limit", 500}}}}
                                    .dump() +
                                "\n";
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) break;
        size_t nl;
        // A page may arrive in several reads, and a read may end past the newline, so buf outlives
        // the loop and only the line taken is erased from it.
        while ((nl = buf.find('\n')) == std::string::npos) {
            char b[65536];
            ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= 0) {
                close(fd);
                return count;
            }
            buf.append(b, static_cast<size_t>(n));
        }
        // With exceptions off, malformed input yields a discarded value, which fails the object
        // test below and ends the fetch.
        nlohmann::json page = nlohmann::json::parse(buf.substr(0, nl), nullptr, false);
        buf.erase(0, nl + 1);
        if (!page.is_object() || !page.contains("response")) break;
        for (const auto &m : page["response"]["messages"]) {
            // The last id seen becomes the cursor of the next request; a message without an id
            // leaves it unchanged.
            after = m.value("id", after);
            ++count;
        }
        more = page["response"].value("more", false);
    }
    close(fd);
    return count;
}

// argv points into the strings of args, which outlive the call. The first argument must be a path,
// since posix_spawn does not search PATH. Only standard output is redirected, so the child's
// errors still reach the terminal.
pid_t spawn(const std::vector<std::string> &args, const char *out)
{
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

}  // namespace

int main(int argc, char **argv)
{
    // An argument that is not a number reads as 0 and is raised to one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const fs::path root = fs::temp_directory_path() / ("phone_bench." + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "data/ombrix-phone");
    const std::string db = (root / "data/ombrix-phone/phone.db").string();

    // ---- one message stored at 10 000, against a bare insert transaction ----
    std::vector<double> store_ms, floor_ms;
    {
        phone::PhoneStore s;
        if (!s.open(db)) {
            std::fprintf(stderr, "phone_bench: %s\n", s.error().c_str());
            return 1;
        }
        for (int i = 0; i < kStored; ++i) s.add_message("RESPONSE_NEW_SMS", deliver(i), i);
        phone::Database bare;
        bare.open((root / "bare.db").string());
        bare.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                  "CREATE TABLE t (id INTEGER PRIMARY KEY, pdu TEXT NOT NULL)");
        // Prepared once outside the loop, so the floor's timings hold no SQL compilation of the
        // insert.
        phone::Statement ins(bare, "INSERT INTO t (pdu) VALUES (?1)");
        // Seven rounds give 700 pairs. Alternating the two inserts lets changing disk load fall on
        // both, and the store grows from 10 000 to 10 700 messages meanwhile.
        for (int r = 0; r < rounds * 100; ++r) {
            // Built before the clock starts, so encoding is not timed.
            const std::string pdu = deliver(kStored + r);
            auto t0 = Clock::now();
            s.add_message("RESPONSE_NEW_SMS", pdu, r);
            store_ms.push_back(bench::seconds_since(t0) * 1e3);
            t0 = Clock::now();
            bare.exec("BEGIN IMMEDIATE");
            ins.bind(1, pdu).run();
            bare.exec("COMMIT");
            floor_ms.push_back(bench::seconds_since(t0) * 1e3);
        }
    }
    const double p99 = percentile(store_ms, 0.99), floor_p99 = percentile(floor_ms, 0.99);
    // The goal is the absolute time; the ratio to the floor is only shown.
    bench::row("phone store: one message at 10 000 stored, p99", bench::fmt(p99, 3, "ms"),
               bench::fmt(floor_p99, 3, "ms") + " (one-row insert)", p99 / floor_p99, "< 2 ms", bench::met(p99 < 2.0));

    // ---- the service serving them: its resident set, and rilc sms list ----
    const std::string phone_socket = (root / "dev/socket/ombrix-phone").string();
    const std::string rild_socket = (root / "dev/socket/rild").string();
    // Must be set before the spawns below, as the service and rilc inherit this environment.
    setenv("OMBRIX_DEVICE_ROOT", root.c_str(), 1);
    setenv("OMBRIX_LOG_LEVEL", "W", 1);
    const pid_t svc = spawn({OMBRIX_PHONE_BIN}, "/dev/null");
    bool serving = false;
    // Up to 500 tries 10 ms apart, about five seconds; a successful connect is the sign that the
    // service is up.
    for (int i = 0; i < 500 && !serving; ++i) {
        int fd = connect_to(phone_socket);
        serving = fd >= 0;
        if (fd >= 0) close(fd);
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // rilc opens the radio daemon's socket before any task: a listening socket stands in.
    int stand_in = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, rild_socket.c_str(), sizeof a.sun_path - 1);
    const bool stood_in = bind(stand_in, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(stand_in, 64) == 0;
    if (!serving || !stood_in) {
        std::fprintf(stderr, "phone_bench: the phone service did not serve %s\n", phone_socket.c_str());
        kill(svc, SIGKILL);
        return 1;
    }
    // Read after the service is up but before the first page is asked for, so it is the baseline
    // for the growth.
    const long rss_start = rss_kb(svc);
    std::vector<double> list_s, fetch_s;
    size_t fetched = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        fetched = fetch_all(phone_socket);
        fetch_s.push_back(bench::seconds_since(t0));
        // Covers starting the process, its run and its exit, because waitpid returns only when
        // rilc has ended.
        t0 = Clock::now();
        pid_t rilc = spawn({RILC_BIN, "sms", "list"}, "/dev/null");
        int st = 0;
        waitpid(rilc, &st, 0);
        list_s.push_back(bench::seconds_since(t0));
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) std::fprintf(stderr, "phone_bench: rilc sms list failed (%d)\n", st);
    }
    // Has to be read before the signal, while the process still has a resident set.
    const long rss = rss_kb(svc);
    kill(svc, SIGTERM);
    // Reaping the service first means it no longer uses the root when that is removed.
    waitpid(svc, nullptr, 0);
    close(stand_in);
    const double list_ms = bench::median(list_s) * 1e3, fetch_ms = bench::median(fetch_s) * 1e3;
    bench::row("phone service: resident set serving " + std::to_string(fetched) + " messages",
               bench::fmt(static_cast<double>(rss) / 1024.0, 1, "MB"),
               bench::fmt(static_cast<double>(rss_start) / 1024.0, 1, "MB") + " (at start)",
               static_cast<double>(rss) / static_cast<double>(rss_start), "< 8 MB", bench::met(rss < 8 * 1024));
    bench::row("rilc sms list of " + std::to_string(fetched) + " messages, median", bench::fmt(list_ms, 1, "ms"),
               bench::fmt(fetch_ms, 1, "ms") + " (the pages fetched)", list_ms / fetch_ms, "< 200 ms",
               bench::met(list_ms < 200.0));
    fs::remove_all(root);
    return 0;
}

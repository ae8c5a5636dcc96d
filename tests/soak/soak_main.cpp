/*
 * Soak: the whole stack in real processes (simulator, init, rild with the library) under a long
 * mix of requests from several clients while the modem misbehaves, to show that every request
 * is answered exactly once, nothing crashes, and rild's memory and descriptors stay flat.
 *
 *  - clients: each on its own connection keeps a window of requests in flight, all of them
 *    paced together at --rate, drawn from a weighted mix (answered without the modem, AT-backed
 *    reads, settings that are safe to repeat), and checks that every id it sent gets exactly
 *    one answer. A connection that ends is accepted only when the rild behind it (its
 *    SO_PEERCRED pid) has ended too; the requests in flight on it are then counted as lost with
 *    the daemon, and the client reconnects. A request refused by a rild still in RIL_Init is
 *    sent again; after RADIO_NOT_AVAILABLE a client pauses as a device's would.
 *  - chaos: at seeded random intervals the simulator sends storms of unsolicited lines and
 *    garbage, answers late, and, in the first part of the run only, falls silent, answers past
 *    the time-out, is unplugged and replugged or reset. The rest of the run is the steady part,
 *    served by one rild, over which the resident set and the descriptors are measured.
 *  - monitor: rild's STATUS (its token counters) and /proc/<pid>/status and /proc/<pid>/fd of
 *    each rild instance, sampled a few times a second. Like a device's phone service it asks
 *    for the radio on when rild has left it off.
 *
 * At the end it prints one table and fails when a check fails. Not part of the test suite:
 * scripts/soak.sh builds and runs it.
 *
 *   ril_soak [--requests N] [--clients N] [--window N] [--seed N] [--hotplug-share F]
 *            [--rate R] [--log-level V|D|I|W|E]
 */
#include "stack.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    long requests = 100000;
    int clients = 6;
    int window = 8;
    std::uint32_t seed = 1;
    double hotplug_share = 0.5;  // share of the requests sent while hot-plug faults may happen
    double rate = 600;           // requests a second, all clients (0: as fast as rild answers)
    std::string log_level = "I";
};

Options g_options;

// Under a sanitizer the resident set says nothing about leaks: AddressSanitizer holds freed
// blocks in its quarantine (up to 256 MB) and ThreadSanitizer keeps shadow memory and access
// histories, so rild grows for the whole run. Leaks are LeakSanitizer's to report there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRssMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kRssMeaningful = false;
#else
constexpr bool kRssMeaningful = true;
#endif
#else
constexpr bool kRssMeaningful = true;
#endif

// ---- what the clients send -------------------------------------------------------------------

struct RequestKind {
    const char *label;    // shown in the table
    const char *request;  // rild's request name
    const char *data;     // JSON text, or null for none
    int weight;
};

// Answered without the modem, AT-backed reads, and settings that change the modem's or the
// library's state but may be repeated in any order without ending anything.
const RequestKind kKinds[] = {
    {"CDMA_QUERY_ROAMING_PREFERENCE (local, refused)", "CDMA_QUERY_ROAMING_PREFERENCE", nullptr, 14},
    {"OEM_HOOK_RAW (local echo)", "OEM_HOOK_RAW", "\"00\"", 8},
    {"SIGNAL_STRENGTH", "SIGNAL_STRENGTH", nullptr, 10},
    {"REGISTRATION_STATE", "REGISTRATION_STATE", nullptr, 8},
    {"GPRS_REGISTRATION_STATE", "GPRS_REGISTRATION_STATE", nullptr, 6},
    {"OPERATOR", "OPERATOR", nullptr, 8},
    {"GET_SIM_STATUS", "GET_SIM_STATUS", nullptr, 8},
    {"GET_CURRENT_CALLS", "GET_CURRENT_CALLS", nullptr, 8},
    {"QUERY_NETWORK_SELECTION_MODE", "QUERY_NETWORK_SELECTION_MODE", nullptr, 4},
    {"GET_IMSI", "GET_IMSI", nullptr, 3},
    {"BASEBAND_VERSION", "BASEBAND_VERSION", nullptr, 3},
    {"GET_SMSC_ADDRESS", "GET_SMSC_ADDRESS", nullptr, 3},
    {"GET_CLIR", "GET_CLIR", nullptr, 2},
    {"DATA_CALL_LIST", "DATA_CALL_LIST", nullptr, 3},
    {"SCREEN_STATE [1] (write; fails: no packet context defined)", "SCREEN_STATE", "[1]", 2},
    {"SET_SUPP_SVC_NOTIFICATION [1] (not supported)", "SET_SUPP_SVC_NOTIFICATION", "[1]", 2},
    {"SET_CLIR [0] (write)", "SET_CLIR", "[0]", 2},
    {"SET_LOCATION_UPDATES [1] (write)", "SET_LOCATION_UPDATES", "[1]", 2},
    {"SET_CALL_WAITING [1,1] (write)", "SET_CALL_WAITING", "[1,1]", 2},
    {"SET_NETWORK_SELECTION_AUTOMATIC (write)", "SET_NETWORK_SELECTION_AUTOMATIC", nullptr, 2},
};
constexpr size_t kKindCount = sizeof kKinds / sizeof kKinds[0];

// ---- a JSON-line connection ------------------------------------------------------------------

class LineConnection {
public:
    LineConnection() = default;
    ~LineConnection() { close(); }
    LineConnection(const LineConnection &) = delete;
    LineConnection &operator=(const LineConnection &) = delete;

    bool connect(const std::string &path)
    {
        close();
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close();
            return false;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        peer_ = ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : -1;
        return true;
    }
    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        in_.clear();
    }
    bool open() const { return fd_ >= 0; }
    pid_t peer() const { return peer_; }

    bool send(const std::string &line)
    {
        const std::string l = line + "\n";
        size_t off = 0;
        while (off < l.size()) {
            ssize_t n = ::send(fd_, l.data() + off, l.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Waits up to `ms` for input and appends complete lines to `lines`; false when the
    // connection ended.
    bool read_lines(int ms, std::vector<std::string> &lines)
    {
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, ms);
        if (r < 0) return errno == EINTR;
        if (r == 0) return true;
        char buf[65536];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        if (n <= 0) return false;
        in_.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = in_.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(in_.substr(start, nl - start));
        in_.erase(0, start);
        return true;
    }
    // One request, its answer (unsolicited lines skipped); null when the connection ended.
    json exchange(const std::string &line, int limit_ms)
    {
        if (!send(line)) return nullptr;
        auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
        std::vector<std::string> lines;
        while (Clock::now() < deadline) {
            if (!read_lines(100, lines)) return nullptr;
            for (const std::string &l : lines) {
                json j = json::parse(l, nullptr, false);
                if (j.is_object() && !j.contains("unsol")) return j;
            }
            lines.clear();
        }
        return nullptr;
    }

private:
    int fd_ = -1;
    pid_t peer_ = -1;
    std::string in_;
};

// A process that has ended (or is a zombie waiting for init to reap it).
bool process_gone(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

long status_kb(pid_t pid, const char *field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string key = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    return -1;
}

long fd_count(pid_t pid)
{
    DIR *d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    long n = 0;
    while (dirent *e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// ---- shared figures --------------------------------------------------------------------------

struct KindFigures {
    long sent = 0;
    long answered = 0;
    long success = 0;
    long lost_with_daemon = 0;
    std::map<std::string, long> errors;  // error name -> count
};

struct Figures {
    std::mutex lock;
    KindFigures kinds[kKindCount];
    std::map<pid_t, long> token_answers;  // answers to tokens of each rild, as the clients saw them
    long unsolicited = 0;
    long reconnects = 0;
    std::vector<std::string> failures;  // what broke a check, one line each

    void fail(const std::string &what)
    {
        std::lock_guard<std::mutex> g(lock);
        if (failures.size() < 200) failures.push_back(what);
    }
};

Figures g_figures;
std::atomic<long> g_reserved{0};  // requests the clients have taken from the budget
std::atomic<long> g_not_ready{0};  // DAEMON_NOT_READY answers, sent again
std::atomic<long> g_answered{0};  // requests answered so far, all clients
std::atomic<bool> g_stop_sending{false};

// Spaces the clients' requests evenly at --rate, so that the run lasts long enough for the
// faults (which take seconds each) and for the memory figures to mean something.
class Pacer {
public:
    Clock::time_point next_slot()
    {
        std::lock_guard<std::mutex> g(lock_);
        const Clock::time_point now = Clock::now();
        if (g_options.rate <= 0) return now;
        const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / g_options.rate));
        // A client that fell behind does not earn a burst.
        next_ = std::max(next_, now - 10 * interval);
        const Clock::time_point slot = next_;
        next_ += interval;
        return slot;
    }

private:
    std::mutex lock_;
    Clock::time_point next_{};
};
Pacer g_pacer;
std::atomic<bool> g_abort{false};  // the run is stuck: the clients give up at once
std::atomic<bool> g_interrupted{false};

// SIGINT / SIGTERM: the run is abandoned as a stuck one is, so that the stack's processes are
// ended by its teardown instead of being left behind.
void on_interrupt(int)
{
    g_interrupted = true;
    g_abort = true;
    g_stop_sending = true;
}

// ---- one client ------------------------------------------------------------------------------

class Client {
public:
    Client(int index, std::string socket, std::uint32_t seed) : index_(index), socket_(std::move(socket)), rng_(seed)
    {
        for (const RequestKind &k : kKinds) total_weight_ += k.weight;
    }

    void run()
    {
        while (!(g_stop_sending && in_flight_.empty() && retry_.empty())) {
            if (g_abort) {
                for (const auto &[id, kind] : in_flight_)
                    g_figures.fail("client " + std::to_string(index_) + ": request " + std::to_string(id) + " (" +
                                   kKinds[kind].request + ") unanswered when the run was abandoned");
                return;
            }
            if (!conn_.open() && !reconnect()) return;
            while (static_cast<int>(in_flight_.size()) < g_options.window && Clock::now() >= pause_until_) {
                size_t kind;
                if (!retry_.empty()) {
                    kind = retry_.back();
                    retry_.pop_back();
                } else {
                    if (g_stop_sending) break;
                    if (g_reserved.fetch_add(1) >= g_options.requests) {
                        g_reserved.fetch_sub(1);
                        g_stop_sending = true;
                        break;
                    }
                    kind = pick_kind();
                    std::lock_guard<std::mutex> g(g_figures.lock);
                    ++g_figures.kinds[kind].sent;
                }
                std::this_thread::sleep_until(g_pacer.next_slot());
                if (!send_one(kind)) break;
            }
            if (!conn_.open()) continue;
            std::vector<std::string> lines;
            bool alive = conn_.read_lines(retry_.empty() ? 200 : 20, lines);
            for (const std::string &l : lines) take_line(l);
            if (!alive) connection_ended();
            if (g_stop_sending && !in_flight_.empty() && Clock::now() > drain_deadline()) {
                for (const auto &[id, kind] : in_flight_)
                    g_figures.fail("client " + std::to_string(index_) + ": request " + std::to_string(id) + " (" +
                                   kKinds[kind].request + ") never answered by rild " + std::to_string(conn_.peer()));
                in_flight_.clear();
            }
        }
    }

private:
    Clock::time_point drain_deadline()
    {
        if (drain_deadline_ == Clock::time_point{}) drain_deadline_ = Clock::now() + 120s;
        return drain_deadline_;
    }

    bool reconnect()
    {
        auto deadline = Clock::now() + 60s;
        while (!conn_.connect(socket_)) {
            if (Clock::now() >= deadline) {
                g_figures.fail("client " + std::to_string(index_) + ": cannot reconnect to rild for 60 s");
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    size_t pick_kind()
    {
        int r = static_cast<int>(rng_() % static_cast<std::uint32_t>(total_weight_));
        for (size_t i = 0; i < kKindCount; ++i) {
            if (r < kKinds[i].weight) return i;
            r -= kKinds[i].weight;
        }
        return 0;
    }

    bool send_one(size_t kind)
    {
        const long id = static_cast<long>(index_) * 1000000000L + next_id_++;
        std::string line = "{\"id\":" + std::to_string(id) + ",\"request\":\"" + kKinds[kind].request + "\"";
        if (kKinds[kind].data != nullptr) line += std::string(",\"data\":") + kKinds[kind].data;
        line += "}";
        in_flight_[id] = kind;
        if (conn_.send(line)) return true;
        // The request may or may not have reached rild: what it does is decided by how the
        // connection ends.
        connection_ended();
        return false;
    }

    void take_line(const std::string &line)
    {
        json j = json::parse(line, nullptr, false);
        if (!j.is_object()) return g_figures.fail("client " + std::to_string(index_) + ": not a JSON object: " + line);
        if (j.contains("unsol")) {
            ++unsolicited_;
            return;
        }
        if (!j.contains("id") || !j["id"].is_number_integer())
            return g_figures.fail("client " + std::to_string(index_) + ": answer without our id: " + line);
        const long id = j["id"].get<long>();
        auto it = in_flight_.find(id);
        if (it == in_flight_.end()) {
            const bool twice = answered_.count(id) != 0;
            return g_figures.fail("client " + std::to_string(index_) + ": " + (twice ? "second" : "unexpected") +
                                  " answer to " + std::to_string(id) + ": " + line);
        }
        const size_t kind = it->second;
        in_flight_.erase(it);
        answered_.insert(id);
        const std::string error = j.value("error", std::string("?"));
        if (error == "RIL_E_RADIO_NOT_AVAILABLE") {
            // The modem is being reopened: a client of a device waits for the radio state to
            // change instead of asking again at once (which would only spend the run on it).
            pause_until_ = Clock::now() + 100ms;
        }
        if (error == "DAEMON_NOT_READY") {
            // A new rild still waits in RIL_Init for the modem: no token was issued. The
            // request is sent again shortly (with a new id), as a client of a device retries.
            retry_.push_back(kind);
            pause_until_ = Clock::now() + 50ms;
            ++g_not_ready;
            return;
        }
        ++g_answered;
        std::lock_guard<std::mutex> g(g_figures.lock);
        KindFigures &k = g_figures.kinds[kind];
        ++k.answered;
        if (error == "RIL_E_SUCCESS") ++k.success;
        else ++k.errors[error];
        if (j.contains("error_code")) ++g_figures.token_answers[conn_.peer()];
        if (j.contains("malformed"))
            g_figures.failures.push_back("malformed record from the library for " + std::string(kKinds[kind].request) +
                                         ": " + j["malformed"].dump());
    }

    // The connection ended: fine only when the rild behind it has ended as well.
    void connection_ended()
    {
        const pid_t peer = conn_.peer();
        conn_.close();
        auto deadline = Clock::now() + 30s;
        while (!process_gone(peer) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        if (!process_gone(peer)) {
            g_figures.fail("client " + std::to_string(index_) + ": rild " + std::to_string(peer) +
                           " closed the connection and lives on, " + std::to_string(in_flight_.size()) +
                           " requests unanswered");
        }
        std::lock_guard<std::mutex> g(g_figures.lock);
        for (const auto &[id, kind] : in_flight_) ++g_figures.kinds[kind].lost_with_daemon;
        in_flight_.clear();
        ++g_figures.reconnects;
    }

public:
    long unsolicited() const { return unsolicited_; }

private:
    int index_;
    std::string socket_;
    std::mt19937 rng_;
    int total_weight_ = 0;
    LineConnection conn_;
    long next_id_ = 1;
    std::unordered_map<long, size_t> in_flight_;  // id -> kind
    std::unordered_set<long> answered_;
    long unsolicited_ = 0;
    std::vector<size_t> retry_;  // kinds to send again: refused before RIL_Init returned
    Clock::time_point pause_until_{};
    Clock::time_point drain_deadline_{};
};

// ---- the phone service's part: the radio on --------------------------------------------------

// The platform's phone service switches the radio on whenever rild reports it off and the phone
// is not in flight mode. The library leaves it off when its start-up query of the radio had no
// usable answer (a "+CFUN:" garbled by garbage, late or lost in a silence), so the soak does
// what that service does, on a connection of its own to the rild it saw off.
class RadioKeeper {
public:
    explicit RadioKeeper(std::string socket) : socket_(std::move(socket)) {}

    // One STATUS of rild `pid`: takes what came in, and asks for the radio on once it has
    // stayed off for a moment (the library turns it off at every start before it asks).
    void observe(pid_t pid, const std::string &state)
    {
        take_answers(0);
        const Clock::time_point now = Clock::now();
        if (state != "RADIO_STATE_OFF" || pid != off_pid_) {
            off_pid_ = state == "RADIO_STATE_OFF" ? pid : -1;
            off_since_ = now;
            return;
        }
        if (pending_ || now - off_since_ < 1s || now < next_try_) return;
        if (!conn_.open() && !conn_.connect(socket_)) return;
        if (conn_.peer() != pid) {  // a newer rild: its own state decides
            conn_.close();
            return;
        }
        next_try_ = now + 2s;
        if (!conn_.send("{\"id\":\"soak-radio-on\",\"request\":\"RADIO_POWER\",\"data\":[1]}")) {
            conn_.close();
            return;
        }
        pending_ = true;
        ++sent_;
    }

    // Waits for the answer still due, so that rild's counters can be compared with what its
    // clients saw.
    void drain(std::chrono::seconds limit)
    {
        const auto deadline = Clock::now() + limit;
        while (pending_ && Clock::now() < deadline) take_answers(100);
        if (pending_) g_figures.fail("RADIO_POWER [1] of the soak's phone service never answered");
    }

    // "sent N: <error> n, ..."
    std::string figures() const
    {
        std::string text = "sent " + std::to_string(sent_);
        for (const auto &[error, n] : results_) text += ", " + error + " " + std::to_string(n);
        return text;
    }

private:
    void take_answers(int ms)
    {
        if (!conn_.open()) return;
        std::vector<std::string> lines;
        const bool alive = conn_.read_lines(ms, lines);
        for (const std::string &l : lines) {
            json j = json::parse(l, nullptr, false);
            if (!j.is_object() || j.contains("unsol") || j.value("id", json()) != "soak-radio-on") continue;
            pending_ = false;
            ++results_[j.value("error", std::string("?"))];
            if (j.contains("error_code")) {
                std::lock_guard<std::mutex> g(g_figures.lock);
                ++g_figures.token_answers[conn_.peer()];
            }
        }
        // Answered, or lost with the rild that ended: either way nothing is due any more.
        if (!pending_ || !alive) {
            pending_ = false;
            conn_.close();
        }
    }

    std::string socket_;
    LineConnection conn_;
    pid_t off_pid_ = -1;
    Clock::time_point off_since_{};
    Clock::time_point next_try_{};
    bool pending_ = false;
    long sent_ = 0;
    std::map<std::string, long> results_;  // error name -> answers
};

// ---- the monitor: rild's counters and its resources, per instance ----------------------------

struct Sample {
    double seconds = 0;
    long answered = 0;  // all clients, when sampled
    long rss_kb = -1;
    long fds = -1;
    long clients = 0;  // client connections among the descriptors (STATUS "clients")
    long own_fds() const { return fds - clients; }
};

struct Instance {
    pid_t pid = -1;
    std::vector<Sample> samples;
    json first_status;
    json last_status;
};

class Monitor {
public:
    // Longer than any fault lasts, rild's restart included.
    static constexpr std::chrono::seconds kStallLimit{120};

    explicit Monitor(std::string socket) : socket_(std::move(socket)), radio_(socket_) {}

    void run(const std::atomic<bool> &stop)
    {
        const auto start = Clock::now();
        auto next_progress = start + 10s;
        long answered = g_answered.load();
        auto answered_at = start;
        while (!stop) {
            sample(std::chrono::duration<double>(Clock::now() - start).count());
            if (g_answered.load() != answered) {
                answered = g_answered.load();
                answered_at = Clock::now();
            } else if (Clock::now() - answered_at > kStallLimit && !g_abort) {
                g_figures.fail("no request answered for " + std::to_string(kStallLimit.count()) +
                               " s: the run is abandoned");
                g_abort = true;
                g_stop_sending = true;
            }
            if (Clock::now() >= next_progress) {
                progress();
                next_progress += 10s;
            }
            std::this_thread::sleep_for(200ms);
        }
        sample(std::chrono::duration<double>(Clock::now() - start).count());
    }

    // One STATUS and /proc reading of the rild now serving.
    void sample(double seconds)
    {
        if (!conn_.open() && !conn_.connect(socket_)) return;
        json answer = conn_.exchange("{\"id\":\"soak-status\",\"request\":\"STATUS\"}", 5000);
        if (!answer.is_object() || !answer.contains("response")) {
            conn_.close();
            return;
        }
        const json &st = answer["response"];
        const pid_t pid = conn_.peer();
        std::lock_guard<std::mutex> g(lock_);
        if (instances_.empty() || instances_.back().pid != pid) {
            instances_.push_back(Instance{pid, {}, st, st});
        }
        Instance &in = instances_.back();
        in.last_status = st;
        // Null while the library is not yet loaded.
        const json state = st.value("radio_state", json());
        radio_.observe(pid, state.is_string() ? state.get<std::string>() : std::string());
        Sample s;
        s.seconds = seconds;
        s.answered = g_answered.load();
        s.rss_kb = status_kb(pid, "VmRSS");
        s.fds = fd_count(pid);
        s.clients = st.value("clients", 0L);
        if (s.rss_kb >= 0 && s.fds >= 0) in.samples.push_back(s);
        if (st.value("violations", 0) != 0 && !violation_reported_) {
            violation_reported_ = true;
            g_figures.fail("rild " + std::to_string(pid) + " counted violations: " + st.dump());
        }
    }

    // One line to stderr: how far the run is and how the rild now serving is doing.
    void progress()
    {
        std::lock_guard<std::mutex> g(lock_);
        if (instances_.empty() || instances_.back().samples.empty()) return;
        const Instance &in = instances_.back();
        const Sample &smp = in.samples.back();
        std::fprintf(stderr, "soak: %6.0f s  %ld of %ld answered  rild %d (#%zu): RSS %ld kB, %ld fds, %ld outstanding\n",
                     smp.seconds, smp.answered, g_options.requests, static_cast<int>(in.pid), instances_.size(),
                     smp.rss_kb, smp.fds, in.last_status.value("outstanding", -1L));
    }

    // The end of the run: the phone service's last request answered, then a last sample.
    void finish(double seconds)
    {
        radio_.drain(60s);
        sample(seconds);
    }
    std::string radio_figures() const { return radio_.figures(); }

    std::vector<Instance> instances()
    {
        std::lock_guard<std::mutex> g(lock_);
        return instances_;
    }

private:
    std::string socket_;
    LineConnection conn_;
    std::mutex lock_;
    std::vector<Instance> instances_;
    bool violation_reported_ = false;
    RadioKeeper radio_;
};

// ---- chaos -----------------------------------------------------------------------------------

// The simulator's control socket, one JSON line each way.
class ModemControl {
public:
    explicit ModemControl(std::string socket) : socket_(std::move(socket)) {}
    bool run(const std::string &cmd, const std::vector<std::string> &args)
    {
        if (!conn_.open() && !conn_.connect(socket_)) return false;
        json answer = conn_.exchange(json{{"cmd", cmd}, {"args", args}}.dump(), 10000);
        if (!answer.is_object()) {
            conn_.close();
            return false;
        }
        return answer.value("ok", false);
    }

private:
    std::string socket_;
    LineConnection conn_;
};

struct FaultFigures {
    std::map<std::string, long> applied;  // fault -> times
    std::map<std::string, long> refused;  // fault -> times the simulator refused it
};

class Chaos {
public:
    Chaos(ModemControl &modem, std::uint32_t seed) : modem_(modem), rng_(seed) {}

    void run(const std::atomic<bool> &stop, long hotplug_until)
    {
        auto next_fatal = Clock::now() + 3s;
        while (!stop) {
            sleep_for(stop, std::chrono::milliseconds(between(30, 250)));
            if (stop) break;
            const bool hotplug_phase = g_answered.load() < hotplug_until;
            if (hotplug_phase && Clock::now() >= next_fatal) {
                fatal_fault(stop);
                next_fatal = Clock::now() + std::chrono::milliseconds(between(2500, 6000));
                continue;
            }
            switch (between(0, 9)) {
            case 0: case 1: case 2: case 3:
                apply("storm", {std::to_string(between(20, 300)), std::to_string(between(0, 1 << 30))});
                break;
            case 4:
                // Each announced message holds the event thread for the read's pause: a few
                // at a time, now and then.
                if (between(0, 4) == 0)
                    apply("storm", {std::to_string(between(10, 40)), std::to_string(between(0, 1 << 30)), "sms"},
                          true, "storm with messages");
                break;
            case 5: case 6: case 7: case 8:
                apply("garbage", {std::to_string(between(1, 600))});
                break;
            default: {
                // Answers late, well inside the command time-out, for a moment: every command
                // of the event thread waits for it, so a long spell would only slow the run.
                apply("late", {std::to_string(between(5, 60))});
                sleep_for(stop, std::chrono::milliseconds(between(100, 600)));
                apply("late", {"0"}, false);
                break;
            }
            }
        }
        // The modem is left well: answering, at once.
        apply("speak", {}, false);
        apply("late", {"0"}, false);
    }

    FaultFigures figures() const { return figures_; }

private:
    // Faults that may end rild or reopen its channel.
    void fatal_fault(const std::atomic<bool> &stop)
    {
        switch (between(0, 3)) {
        case 0:
            apply("unplug", {});
            sleep_for(stop, std::chrono::milliseconds(between(100, 1500)));
            apply("replug", {}, false);
            break;
        case 1:
            apply("reset", {});
            break;
        case 2:
            apply("silent", {});
            sleep_for(stop, std::chrono::milliseconds(between(500, 3000)));
            apply("speak", {}, false);
            break;
        default:
            // Past the 2 s command time-out: the answer comes when nobody waits for it.
            apply("late", {std::to_string(between(2200, 3000))}, true, "late past the time-out");
            sleep_for(stop, std::chrono::milliseconds(between(2500, 5000)));
            apply("late", {"0"}, false);
            break;
        }
    }

    void apply(const std::string &cmd, const std::vector<std::string> &args, bool count = true,
               const std::string &label = "")
    {
        const bool ok = modem_.run(cmd, args);
        if (!count) return;
        std::string name = label.empty() ? cmd : label;
        if (ok) ++figures_.applied[name];
        else ++figures_.refused[name];
    }

    int between(int lo, int hi) { return lo + static_cast<int>(rng_() % static_cast<std::uint32_t>(hi - lo + 1)); }

    static void sleep_for(const std::atomic<bool> &stop, std::chrono::milliseconds d)
    {
        auto until = Clock::now() + d;
        while (!stop && Clock::now() < until) std::this_thread::sleep_for(std::min<Clock::duration>(20ms, until - Clock::now()));
    }

    ModemControl &modem_;
    std::mt19937 rng_;
    FaultFigures figures_;
};

// ---- the run ---------------------------------------------------------------------------------

// "service 'rild' (pid N) exited with status S" / "... killed by signal S (...)" from init.
struct RildEnds {
    std::map<std::string, long> how;  // description -> times
    long crashes = 0;
};

RildEnds rild_ends(e2e::SharedLog &log)
{
    RildEnds ends;
    const std::string service = "service 'rild' (pid ";
    std::set<std::string> stopped;  // rilds init was stopping: "stopping service 'rild' (pid N)"
    for (const e2e::LogLine &l : log.lines()) {
        if (l.tag != "init") continue;
        const size_t at = l.message.find(service);
        if (at == std::string::npos) continue;
        const size_t close = l.message.find(')', at);
        if (close == std::string::npos) continue;
        const std::string pid = l.message.substr(at + service.size(), close - at - service.size());
        if (at == std::string("stopping ").size() && l.message.rfind("stopping ", 0) == 0) {
            stopped.insert(pid);
            continue;
        }
        // "service 'rild' (pid N) <how it ended>"; "starting service ..." and the like are not ends.
        if (at != 0 || close + 2 >= l.message.size()) continue;
        std::string how = l.message.substr(close + 2);
        // Init stops rild (SIGTERM) when the library asks for its restart through
        // "ril.reset.rild", as it does after a failed handshake with a silent modem; rild ends
        // on SIGTERM with status 0 (after the leak check of a sanitizer build).
        const bool restarted =
            (how == "exited with status 0" || how.rfind("killed by signal 15 ", 0) == 0) && stopped.count(pid) != 0;
        if (restarted) how = "stopped by init for a restart";
        ++ends.how[how];
        // exit(-1) is how the library ends the process when the modem goes away.
        if (how != "exited with status 255" && !restarted) ++ends.crashes;
    }
    return ends;
}

std::string kb(long v) { return v < 0 ? "-" : std::to_string(v) + " kB"; }

void print_row(const std::string &a, const std::string &b) { std::printf("| %s | %s |\n", a.c_str(), b.c_str()); }

TEST(Soak, MixedRequestsUnderFaults)
{
    e2e::StackOptions options;
    options.clock_scale = "0.2";  // 10 s AT time-outs become 2 s, the 3 s probe 0.6 s
    e2e::Stack s(options);
    ::setenv("OMBRIX_LOG_LEVEL", g_options.log_level.c_str(), 1);
    ASSERT_TRUE(e2e::start_to_sim_ready(s));

    const std::string rild_socket = (s.root() / "dev/socket/rild").string();
    const std::string modem_socket = (s.root() / "run/modem-sim.sock").string();
    ModemControl modem(modem_socket);
    ASSERT_TRUE(modem.run("status", {})) << "the simulator's control socket does not answer";

    Monitor monitor(rild_socket);
    monitor.sample(0);
    const auto instances0 = monitor.instances();
    ASSERT_FALSE(instances0.empty()) << "rild does not answer STATUS";
    const pid_t first_pid = instances0.front().pid;
    const long completed_before = instances0.front().first_status.value("completed", 0L);

    const long hotplug_until = static_cast<long>(static_cast<double>(g_options.requests) * g_options.hotplug_share);
    const auto start = Clock::now();
    std::atomic<bool> stop_monitor{false}, stop_chaos{false};
    std::thread monitor_thread([&] { monitor.run(stop_monitor); });
    Chaos chaos(modem, g_options.seed);
    std::thread chaos_thread([&] { chaos.run(stop_chaos, hotplug_until); });

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < g_options.clients; ++i)
        clients.push_back(std::make_unique<Client>(i, rild_socket, g_options.seed * 7919u + static_cast<std::uint32_t>(i)));
    std::vector<std::thread> client_threads;
    for (auto &c : clients) client_threads.emplace_back([&c] { c->run(); });

    // Once the budget is sent, the chaos ends and the modem is left well; the clients drain.
    while (!g_stop_sending) std::this_thread::sleep_for(50ms);
    stop_chaos = true;
    chaos_thread.join();
    for (auto &t : client_threads) t.join();
    const double duration = std::chrono::duration<double>(Clock::now() - start).count();

    // The stack is well after all: the radio comes back to SIM ready.
    const ::testing::AssertionResult recovered =
        g_interrupted ? ::testing::AssertionFailure() << "interrupted" : s.wait_radio_state("RADIO_STATE_SIM_READY");
    stop_monitor = true;
    monitor_thread.join();
    monitor.finish(duration);
    EXPECT_TRUE(recovered);

    // ---- figures and checks ----
    const std::vector<Instance> instances = monitor.instances();
    const Instance &last = instances.back();
    const FaultFigures faults = chaos.figures();
    const RildEnds ends = rild_ends(s.log());
    long unsolicited = 0;
    for (auto &c : clients) unsolicited += c->unsolicited();

    std::printf("\n## Soak: %ld requests, %d clients x %d in flight at %.0f/s, seed %u, %.1f s\n\n", g_options.requests,
                g_options.clients, g_options.window, g_options.rate, g_options.seed, duration);
    std::printf("| request | sent | answered | success | errors | lost with rild |\n|---|---|---|---|---|---|\n");
    long sent = 0, answered = 0, success = 0, lost = 0;
    for (size_t i = 0; i < kKindCount; ++i) {
        const KindFigures &k = g_figures.kinds[i];
        std::string errors;
        for (const auto &[name, n] : k.errors) errors += (errors.empty() ? "" : ", ") + name + " " + std::to_string(n);
        std::printf("| %s | %ld | %ld | %ld | %s | %ld |\n", kKinds[i].label, k.sent, k.answered, k.success,
                    errors.empty() ? "0" : errors.c_str(), k.lost_with_daemon);
        sent += k.sent;
        answered += k.answered;
        success += k.success;
        lost += k.lost_with_daemon;
    }
    std::printf("| **all** | %ld | %ld | %ld | %ld | %ld |\n\n", sent, answered, success, answered - success, lost);

    std::printf("| figure | value |\n|---|---|\n");
    std::string fault_text;
    for (const auto &[name, n] : faults.applied) fault_text += (fault_text.empty() ? "" : ", ") + name + " " + std::to_string(n);
    for (const auto &[name, n] : faults.refused)
        fault_text += (fault_text.empty() ? "" : ", ") + name + " refused " + std::to_string(n);
    print_row("faults applied", fault_text);
    print_row("unsolicited reports received (all clients)", std::to_string(unsolicited));
    print_row("reconnects after rild ended", std::to_string(g_figures.reconnects));
    print_row("refused while a new rild waited for the modem (sent again)", std::to_string(g_not_ready.load()));
    print_row("RADIO_POWER [1] as the phone service sends it, the radio left off", monitor.radio_figures());
    std::string ends_text;
    for (const auto &[how, n] : ends.how) ends_text += (ends_text.empty() ? "" : ", ") + how + " " + std::to_string(n);
    print_row("rild instances / ends", std::to_string(instances.size()) + " / " + (ends_text.empty() ? "none" : ends_text));
    long violations = 0, malformed = 0, duplicates = 0, received_all = 0, completed_all = 0;
    for (const Instance &in : instances) {
        violations += in.last_status.value("violations", 0L);
        malformed += in.last_status.value("malformed_responses", 0L);
        duplicates += in.last_status.value("duplicates", 0L);
        received_all += in.last_status.value("requests", 0L);
        completed_all += in.last_status.value("completed", 0L);
    }
    const json &st = last.last_status;
    print_row("every rild (as last sampled): requests received / completions / duplicates",
              std::to_string(received_all) + " / " + std::to_string(completed_all) + " / " + std::to_string(duplicates));
    print_row("last rild at the end: requests received / completions / duplicates / dropped / unanswered",
              std::to_string(st.value("requests", -1L)) + " / " + std::to_string(st.value("completed", -1L)) + " / " +
                  std::to_string(st.value("duplicates", -1L)) + " / " + std::to_string(st.value("dropped", -1L)) +
                  " / " + std::to_string(st.value("outstanding", -1L)));
    print_row("violations / malformed records, every rild", std::to_string(violations) + " / " + std::to_string(malformed));

    // The steady part: the last rild, from the first sample after a fifth of what it answered
    // in that part (its warm-up) to the end.
    long start_rss = -1, start_fds = -1, warm_rss = -1, warm_fds = -1, end_rss = -1, end_fds = -1, max_rss = -1,
         max_fds = -1, warm_own_fds = -1, end_own_fds = -1;
    long steady_answered = 0;
    if (!last.samples.empty()) {
        const long from = std::max(hotplug_until, last.samples.front().answered);
        const long to = last.samples.back().answered;
        steady_answered = to - from;
        const long warm_at = from + (to - from) / 5;
        for (const Sample &smp : last.samples) {
            if (smp.answered < warm_at) continue;
            if (warm_rss < 0) {
                warm_rss = smp.rss_kb;
                warm_fds = smp.fds;
                warm_own_fds = smp.own_fds();
            }
            max_rss = std::max(max_rss, smp.rss_kb);
            max_fds = std::max(max_fds, smp.fds);
        }
        start_rss = last.samples.front().rss_kb;
        start_fds = last.samples.front().fds;
        end_rss = last.samples.back().rss_kb;
        end_fds = last.samples.back().fds;
        end_own_fds = last.samples.back().own_fds();
    }
    print_row("last rild: requests answered in the steady part", std::to_string(steady_answered));
    print_row(std::string("last rild RSS: start / after warm-up / end / max") +
                  (kRssMeaningful ? "" : " (sanitizer build: not checked)"),
              kb(start_rss) + " / " + kb(warm_rss) + " / " + kb(end_rss) + " / " + kb(max_rss));
    print_row("last rild descriptors: start / after warm-up / end / max", std::to_string(start_fds) + " / " +
                                                                           std::to_string(warm_fds) + " / " +
                                                                           std::to_string(end_fds) + " / " +
                                                                           std::to_string(max_fds));
    print_row("last rild descriptors but client connections: after warm-up / end",
              std::to_string(warm_own_fds) + " / " + std::to_string(end_own_fds));
    long peak_rss = -1;
    for (const Instance &in : instances)
        for (const Sample &smp : in.samples) peak_rss = std::max(peak_rss, smp.rss_kb);
    print_row("RSS max over every rild", kb(peak_rss));
    print_row("duration", std::to_string(static_cast<long>(duration)) + " s (" +
                              std::to_string(static_cast<long>(static_cast<double>(answered) / duration)) + " answers/s)");
    std::fflush(stdout);

    // Every id answered exactly once or lost with the rild that ended under it.
    EXPECT_GE(sent, g_options.requests);
    EXPECT_EQ(sent, answered + lost);
    // The counters of every rild.
    EXPECT_EQ(duplicates, 0);
    EXPECT_EQ(violations, 0);
    EXPECT_EQ(malformed, 0);
    EXPECT_EQ(st.value("outstanding", -1L), 0) << st.dump();
    EXPECT_EQ(st.value("requests", -1L), st.value("completed", -2L) + st.value("dropped", 0L)) << st.dump();
    {
        long seen = g_figures.token_answers[last.pid];
        if (last.pid == first_pid) seen += completed_before;
        EXPECT_EQ(st.value("completed", -1L), seen) << "rild " << last.pid << " completed what its clients did not see";
    }
    // No crash: rild only ever ended as the library ends it when the modem goes away, or as init
    // stops it when the library asks for a restart.
    EXPECT_EQ(ends.crashes, 0);
    // Flat after warm-up.
    EXPECT_GE(steady_answered, (g_options.requests - hotplug_until) / 2) << "the steady part is too short to measure";
    if (kRssMeaningful) {
        EXPECT_LE(end_rss - warm_rss, 256) << "rild's resident set grew by " << end_rss - warm_rss << " kB";
    }
    // Client connections come and go with the clients' reconnects; the rest may not grow.
    EXPECT_LE(end_own_fds, warm_own_fds) << "rild's descriptors grew";
    EXPECT_TRUE(modem.run("status", {})) << "the simulator no longer answers";
    for (const std::string &f : g_figures.failures) ADD_FAILURE() << f;
}

bool parse_options(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (v == nullptr) return false;
        if (a == "--requests") g_options.requests = std::atol(v);
        else if (a == "--clients") g_options.clients = std::atoi(v);
        else if (a == "--window") g_options.window = std::atoi(v);
        else if (a == "--seed") g_options.seed = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
        else if (a == "--hotplug-share") g_options.hotplug_share = std::atof(v);
        else if (a == "--rate") g_options.rate = std::atof(v);
        else if (a == "--log-level") g_options.log_level = v;
        else return false;
        ++i;
    }
    return g_options.requests > 0 && g_options.clients > 0 && g_options.window > 0 && g_options.window <= 32 &&
           g_options.hotplug_share >= 0 && g_options.hotplug_share < 1 && g_options.rate >= 0;
}

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    if (!parse_options(argc, argv)) {
        std::fprintf(stderr,
                     "usage: ril_soak [--requests N] [--clients N] [--window 1-32] [--seed N] [--hotplug-share 0-1)\n"
                     "                [--rate requests/s, 0: unpaced] [--log-level V|D|I|W|E]\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}

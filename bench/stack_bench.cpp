/*
 * The daemon and the library as a device runs them, in real processes (simulator, init, rild
 * with the library) at the production log level I, each figure against a floor measured in the
 * same run:
 *  - requests the library answers without the modem, 16 in flight: requests per second;
 *  - the same, and one request in flight, against a bare epoll JSON-line server that parses each
 *    request line as rild does and writes an answer line of rild's shape (and, 1 in flight, against
 *    a bare echo);
 *  - growth: one client's latency and throughput with 0, 100 and 1 000 idle clients connected,
 *    and the throughput of 1, 16, 64 and 256 clients each with one request in flight, against the
 *    same epoll server; the resident set after 1 000 clients came and went;
 *  - requests answered with one AT command (GET_SIM_STATUS: AT+CPIN?), 16 in flight, against the
 *    simulator's own round trip of that command on its AT port;
 *  - memory: rild's resident set at SIM ready, and its growth over 100 000 requests after a
 *    warm-up;
 *  - waiting: rild's wake-ups while idle at SIM ready, and its CPU while RIL_Init waits for an
 *    absent modem with 0 and 20 USB devices of other vendors on the bus.
 */
#include "bench_report.h"
#include "ril_marshal.h"
#include "stack.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/epoll.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

/* A client of a JSON-line socket. */
class LineClient {
  public:
    explicit LineClient(const std::string &path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~LineClient()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    /* A whole line already read and not yet taken. */
    bool buffered() const { return in_.find('\n') != std::string::npos; }
    bool send(const std::string &line)
    {
        const std::string l = line + "\n";
        size_t off = 0;
        while (off < l.size()) {
            ssize_t n = ::write(fd_, l.data() + off, l.size() - off);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    /* The next line that is not an unsolicited report. */
    bool receive(std::string &line)
    {
        for (;;) {
            size_t nl = in_.find('\n');
            if (nl != std::string::npos) {
                line = in_.substr(0, nl);
                in_.erase(0, nl + 1);
                if (line.find("\"unsol\"") != std::string::npos) continue;
                return true;
            }
            char buf[65536];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return false;
            in_.append(buf, static_cast<size_t>(n));
        }
    }

  private:
    int fd_ = -1;
    std::string in_;
};

std::string requestLine(int id, const char *request)
{
    return "{\"id\":" + std::to_string(id) + ",\"request\":\"" + request + "\"}";
}

/* Requests per second with `inFlight` requests outstanding at any time. */
double throughput(LineClient &c, const char *request, int total, int inFlight)
{
    int sent = 0, received = 0;
    auto start = bench::Clock::now();
    for (; sent < inFlight && sent < total; ++sent)
        if (!c.send(requestLine(sent, request))) return 0;
    std::string line;
    while (received < total) {
        if (!c.receive(line)) return 0;
        ++received;
        if (sent < total && !c.send(requestLine(sent++, request))) return 0;
    }
    return total / bench::seconds_since(start);
}

/* Seconds of each of n requests sent one at a time. */
std::vector<double> latencies(LineClient &c, const char *request, int n)
{
    std::vector<double> out;
    std::string line;
    for (int i = 0; i < n; ++i) {
        auto start = bench::Clock::now();
        if (!c.send(requestLine(i, request)) || !c.receive(line)) break;
        out.push_back(bench::seconds_since(start));
    }
    return out;
}

/* The CPUs this process may run on. */
std::vector<int> allowedCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

cpu_set_t cpuSet(const std::vector<int> &cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    return set;
}

/* The thread ids of a process, as /proc/<pid>/task lists them. */
std::vector<std::string> threadsOf(pid_t pid)
{
    std::vector<std::string> tids;
    DIR *d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (d == nullptr) return tids;
    while (dirent *e = ::readdir(d))
        if (e->d_name[0] != '.') tids.emplace_back(e->d_name);
    ::closedir(d);
    return tids;
}

/* Every thread of a process onto those CPUs. */
void pinProcess(pid_t pid, const std::vector<int> &cpus)
{
    const cpu_set_t set = cpuSet(cpus);
    for (const std::string &tid : threadsOf(pid)) ::sched_setaffinity(std::atoi(tid.c_str()), sizeof set, &set);
}

void pinThisThread(const std::vector<int> &cpus)
{
    const cpu_set_t set = cpuSet(cpus);
    ::sched_setaffinity(0, sizeof set, &set);
}

/* A listening Unix socket at `path` (a file left there is replaced); `flags` as socket(2)'s. */
int listenAt(const std::string &path, int flags, int backlog)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) std::abort();
    return fd;
}

/* The floor for one request in flight: a thread that echoes every line it reads, on the
 * given CPUs (all when none are given). */
class EchoServer {
  public:
    explicit EchoServer(std::string path, std::vector<int> cpus = {}) : path_(std::move(path))
    {
        listen_ = listenAt(path_, 0, 1);
        thread_ = std::thread([this, cpus] {
            if (!cpus.empty()) pinThisThread(cpus);
            int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string in;
            char buf[65536];
            for (;;) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                in.append(buf, static_cast<size_t>(n));
                size_t end = in.rfind('\n');
                if (end == std::string::npos) continue;
                if (::write(c, in.data(), end + 1) < 0) break;
                in.erase(0, end + 1);
            }
            ::close(c);
        });
    }
    ~EchoServer()
    {
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
        ::unlink(path_.c_str());
    }

  private:
    std::string path_;
    int listen_ = -1;
    std::thread thread_;
};

/* The floor of a daemon's work for a request it answers at once: one thread, epoll with each
 * client registered once, that reads what a client sent, parses each request line with the JSON
 * reader rild uses, takes its id and request name, and writes the answers of one read as rild
 * frames them, in one write. Everything rild does beyond that (the library's call and its log
 * line, the token, the hand-over between the socket and the event thread) is rild's cost. */
class ParseServer {
  public:
    /* With `logFile`, each request also costs one write of a line as long as the library's
     * request log line to that file, as the library's log does at level I. With `plain`, a line
     * of the shape most clients send is read as rild reads it (rilmarshal::read_plain_request),
     * any other with the JSON reader. */
    explicit ParseServer(std::string path, std::vector<int> cpus = {}, const std::string &logFile = "",
                         bool plain = false)
        : path_(std::move(path)), plain_(plain)
    {
        listen_ = listenAt(path_, SOCK_NONBLOCK, 512);
        if (!logFile.empty()) log_ = ::open(logFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        add(listen_, 0);
        add(stop_, 1);
        thread_ = std::thread([this, cpus] {
            if (!cpus.empty()) pinThisThread(cpus);
            serve();
        });
    }
    ~ParseServer()
    {
        std::uint64_t one = 1;
        if (::write(stop_, &one, sizeof one) < 0) std::abort();
        thread_.join();
        for (auto &c : clients_) ::close(c.fd);
        ::close(epoll_);
        ::close(stop_);
        ::close(listen_);
        if (log_ >= 0) ::close(log_);
        ::unlink(path_.c_str());
    }

  private:
    struct Conn {
        int fd;
        std::string in;
    };
    void add(int fd, std::uint64_t tag)
    {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = tag;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }
    static std::string dump(const nlohmann::ordered_json &j)
    {
        return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    void answer(const std::string &line, std::string &out)
    {
        rilmarshal::Json plainId;
        std::string_view plainName;
        if (plain_ && rilmarshal::read_plain_request(line, plainId, plainName))
            return respond(dump(plainId), plainName, out);
        auto j = nlohmann::ordered_json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) return;
        auto id = j.find("id");
        auto request = j.find("request");
        if (request == j.end() || !request->is_string()) return;
        respond(id != j.end() ? dump(*id) : "null", request->get_ref<const std::string &>(), out);
    }
    void respond(const std::string &id, std::string_view name, std::string &out)
    {
        if (log_ >= 0) {
            char l[256];
            const int n = std::snprintf(l, sizeof l,
                                        "12-31 23:59:59.999 %5d %5d I RIL: ******** %3lu, onRequest(%d): %.*s ********\n",
                                        static_cast<int>(::getpid()), static_cast<int>(::getpid()), ++logged_, 79,
                                        static_cast<int>(name.size()), name.data());
            if (::write(log_, l, static_cast<size_t>(n)) < 0) std::abort();
        }
        out += "{\"id\":";
        out += id;
        out += ",\"request\":\"";
        out += name;
        out += "\",\"error\":\"RIL_E_REQUEST_NOT_SUPPORTED\",\"error_code\":";
        out += std::to_string(6);
        out += ",\"response\":";
        out += dump(nlohmann::ordered_json(nullptr));
        out += "}\n";
    }
    void serve()
    {
        epoll_event events[64];
        char buf[65536];
        std::string out;
        for (;;) {
            int n = ::epoll_wait(epoll_, events, 64, -1);
            for (int i = 0; i < n; ++i) {
                const std::uint64_t tag = events[i].data.u64;
                if (tag == 1) return;
                if (tag == 0) {
                    for (int fd; (fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                        clients_.push_back({fd, {}});
                        add(fd, clients_.size() + 1);
                    }
                    continue;
                }
                Conn &c = clients_[tag - 2];
                ssize_t got = ::read(c.fd, buf, sizeof buf);
                if (got <= 0) {
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
                    continue;
                }
                c.in.append(buf, static_cast<size_t>(got));
                out.clear();
                size_t start = 0;
                for (size_t nl; (nl = c.in.find('\n', start)) != std::string::npos; start = nl + 1)
                    answer(c.in.substr(start, nl - start), out);
                c.in.erase(0, start);
                if (!out.empty() && ::write(c.fd, out.data(), out.size()) < 0) std::abort();
            }
        }
    }

    std::string path_;
    bool plain_;
    int listen_ = -1, stop_ = -1, epoll_ = -1, log_ = -1;
    unsigned long logged_ = 0;
    std::vector<Conn> clients_; // the serving thread only
    std::thread thread_;
};

/* Connections that stay idle: connected, never writing, never reading. */
class IdleClients {
  public:
    IdleClients(const std::string &path, int n)
    {
        for (int i = 0; i < n; ++i) {
            auto c = std::make_unique<LineClient>(path);
            if (!c->ok()) break;
            clients_.push_back(std::move(c));
        }
    }
    size_t size() const { return clients_.size(); }

  private:
    std::vector<std::unique_ptr<LineClient>> clients_;
};

/* rild's count of connected clients (STATUS), or -1. */
long rildClients(LineClient &c)
{
    std::string line;
    if (!c.send("{\"id\":\"status\",\"request\":\"STATUS\"}") || !c.receive(line)) return -1;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("response")) return -1;
    return j["response"].value("clients", -1L);
}

/* Waits until rild counts `n` clients (the asking one included). */
bool awaitClients(LineClient &c, long n)
{
    for (int i = 0; i < 3000; ++i) {
        if (rildClients(c) == n) return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

/* Requests per second of `n` clients, each keeping one request in flight, `total` in all. */
double manyClientsRate(const std::string &path, int n, const char *request, int total)
{
    std::vector<std::unique_ptr<LineClient>> clients;
    for (int i = 0; i < n; ++i) {
        clients.push_back(std::make_unique<LineClient>(path));
        if (!clients.back()->ok()) return 0;
    }
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < n; ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<std::uint32_t>(i);
        ::epoll_ctl(ep, EPOLL_CTL_ADD, clients[static_cast<size_t>(i)]->fd(), &ev);
    }
    int sent = 0, received = 0;
    auto start = bench::Clock::now();
    for (auto &c : clients)
        if (sent < total && c->send(requestLine(sent++, request)) == false) break;
    epoll_event events[64];
    std::string line;
    while (received < total) {
        int r = ::epoll_wait(ep, events, 64, 10000);
        if (r <= 0) break;
        for (int i = 0; i < r; ++i) {
            LineClient &c = *clients[events[i].data.u32];
            do {
                if (!c.receive(line)) {
                    ::close(ep);
                    return 0;
                }
                ++received;
                if (sent < total && !c.send(requestLine(sent++, request))) {
                    ::close(ep);
                    return 0;
                }
            } while (c.buffered());
        }
    }
    const double rate = received / bench::seconds_since(start);
    ::close(ep);
    return received < total ? 0 : rate;
}

/* Sums over the threads of a process: nanoseconds on a CPU, and context switches. */
struct ProcessTimes {
    double cpuNs = 0;
    long switches = 0;
};

ProcessTimes processTimes(pid_t pid)
{
    ProcessTimes t;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
    for (const std::string &tid : threadsOf(pid)) {
        std::ifstream sched(dir + tid + "/schedstat");
        double ns = 0;
        if (sched >> ns) t.cpuNs += ns;
        std::ifstream status(dir + tid + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                t.switches += std::atol(line.c_str() + line.find(':') + 1);
    }
    return t;
}

/* A field of /proc/<pid>/status in kB ("VmRSS"). */
long statusKb(pid_t pid, const char *field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    return -1;
}

pid_t rildPid(e2e::Stack &s)
{
    auto at = s.wait_for_log("^rild: serving ");
    return at ? s.log().lines()[*at].pid : -1;
}

int openRaw(const fs::path &node)
{
    int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    return fd;
}

/* One command on the simulator's AT port, read up to its final "OK". */
bool simExchange(int fd, const std::string &command)
{
    const std::string line = command + "\r";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    std::string got;
    char buf[512];
    while (got.find("OK\r\n") == std::string::npos && got.find("ERROR") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        got.append(buf, static_cast<size_t>(n));
    }
    return got.find("OK\r\n") != std::string::npos;
}

/* Round trips per second of the command straight on a simulator of its own, echo off. */
double simulatorRoundTrips(const char *command, int n)
{
    char tmpl[] = "/tmp/ombrix-bench-sim-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 0;
    double rate = 0;
    {
        e2e::ModemSim sim;
        if (sim.start(tmpl, {"--product", "b205"})) {
            int fd = openRaw(fs::path(tmpl) / "dev/ttyUSB2");
            if (fd >= 0 && simExchange(fd, "ATE0Q0V1")) {
                for (int i = 0; i < 50; ++i) simExchange(fd, command);
                auto start = bench::Clock::now();
                int done = 0;
                while (done < n && simExchange(fd, command)) ++done;
                rate = done / bench::seconds_since(start);
            }
            if (fd >= 0) ::close(fd);
        }
    }
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return rate;
}

constexpr const char *kNonAtRequest = "CDMA_QUERY_ROAMING_PREFERENCE"; /* answered without the modem */
constexpr const char *kAtRequest = "GET_SIM_STATUS";                 /* one AT+CPIN? */

struct Latency {
    double rild = 0, echo = 0; /* medians, seconds */
    double ratio = 0;          /* median of the rounds' ratios */
};

/* Median latencies of one request at a time to rild and to a floor server (Server: EchoServer
 * or ParseServer), interleaved, with the client on the first of `cpus` and the server on
 * `serverCpu` (no pinning when it is -1). */
template <class Server>
Latency latencyAgainst(LineClient &rildClient, pid_t rild, const std::string &floorPath, const std::vector<int> &cpus,
                       int serverCpu)
{
    std::vector<int> serverCpus;
    if (serverCpu >= 0) {
        serverCpus = {serverCpu};
        pinThisThread({cpus[0]});
        pinProcess(rild, serverCpus);
    }
    std::vector<double> rildLat, floorLat, ratios;
    {
        Server server(floorPath, serverCpus);
        LineClient e(floorPath);
        if (e.ok()) {
            /* Short rounds, the order turned each round; the ratio is the median of the rounds'
             * ratios, so load that comes and goes falls on both alike. */
            for (int round = 0; round < 50; ++round) {
                std::vector<double> r, f;
                for (int k = 0; k < 2; ++k) {
                    if ((round + k) % 2 == 0)
                        r = latencies(rildClient, kNonAtRequest, 100);
                    else
                        f = latencies(e, kNonAtRequest, 100);
                }
                if (r.empty() || f.empty()) break;
                ratios.push_back(bench::median(r) / bench::median(f));
                rildLat.insert(rildLat.end(), r.begin(), r.end());
                floorLat.insert(floorLat.end(), f.begin(), f.end());
            }
        }
    }
    if (serverCpu >= 0) {
        pinThisThread(cpus);
        pinProcess(rild, cpus);
    }
    return {bench::median(rildLat), bench::median(floorLat), bench::median(ratios)};
}

/* Throughput of rild against the epoll parse server, `n` clients each with one request in
 * flight (n = 0: one client with 16 in flight), in interleaved rounds. */
struct Rate {
    double rild = 0, floor = 0, ratio = 0;
};

Rate rateAgainstParseServer(LineClient &rildClient, const std::string &rildPath, const std::string &floorPath, int n,
                            int perRound, int rounds, const std::string &logFile = "", bool plain = false)
{
    std::vector<double> r, f, ratios;
    ParseServer server(floorPath, {}, logFile, plain);
    LineClient e(floorPath);
    if (!e.ok()) return {};
    for (int round = 0; round < rounds; ++round) {
        double a = 0, b = 0;
        for (int k = 0; k < 2; ++k) {
            const bool toRild = (round + k) % 2 == 0;
            double v = n == 0 ? throughput(toRild ? rildClient : e, kNonAtRequest, perRound, 16)
                              : manyClientsRate(toRild ? rildPath : floorPath, n, kNonAtRequest, perRound);
            (toRild ? a : b) = v;
        }
        if (a <= 0 || b <= 0) break;
        r.push_back(a);
        f.push_back(b);
        ratios.push_back(a / b);
    }
    return {bench::median(r), bench::median(f), bench::median(ratios)};
}

/* One client's latency (1 in flight, client and rild on one CPU) and throughput (16 in flight)
 * with `idle` idle clients connected, against the same with none, in interleaved rounds. */
struct IdleEffect {
    double latWith = 0, latNone = 0, latRatio = 0;
    double rateWith = 0, rateNone = 0, rateRatio = 0;
};

IdleEffect withIdleClients(LineClient &c, pid_t rild, const std::string &path, int idle, const std::vector<int> &cpus,
                           int rounds)
{
    std::vector<double> lw, ln, lr, rw, rn, rr;
    for (int round = 0; round < rounds; ++round) {
        double lat[2] = {0, 0}, rate[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            const int with = (round + k) % 2;
            std::unique_ptr<IdleClients> others;
            if (with) {
                others = std::make_unique<IdleClients>(path, idle);
                if (static_cast<int>(others->size()) != idle || !awaitClients(c, idle + 1)) return {};
            }
            if (!cpus.empty()) {
                pinThisThread({cpus[0]});
                pinProcess(rild, {cpus[0]});
            }
            lat[with] = bench::median(latencies(c, kNonAtRequest, 200));
            if (!cpus.empty()) {
                pinThisThread(cpus);
                pinProcess(rild, cpus);
            }
            rate[with] = throughput(c, kNonAtRequest, 5000, 16);
            others.reset();
            if (with && !awaitClients(c, 1)) return {};
        }
        if (lat[0] <= 0 || lat[1] <= 0 || rate[0] <= 0 || rate[1] <= 0) return {};
        ln.push_back(lat[0]);
        lw.push_back(lat[1]);
        lr.push_back(lat[1] / lat[0]);
        rn.push_back(rate[0]);
        rw.push_back(rate[1]);
        rr.push_back(rate[1] / rate[0]);
    }
    return {bench::median(lw), bench::median(ln), bench::median(lr),
            bench::median(rw), bench::median(rn), bench::median(rr)};
}

e2e::StackOptions benchStack()
{
    e2e::StackOptions o;
    o.clock_scale = "1";
    return o;
}

/* One stack for the rows below, started once: each TEST is a group of rows, so that a gtest
 * filter runs only the groups one works on (the idle wake-ups first, while nothing has run). */
class StackRows : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        stack_ = new e2e::Stack(benchStack());
        /* The production level; the stack's constructor set V for the tests. */
        ::setenv("OMBRIX_LOG_LEVEL", "I", 1);
        if (!stack_->start() || !stack_->wait_radio_state("RADIO_STATE_SIM_READY")) return;
        rild_ = rildPid(*stack_);
        if (rild_ <= 0) return;
        /* The SIM-ready steps run right after the state is reported. */
        std::this_thread::sleep_for(2s);
        rssReady_ = statusKb(rild_, "VmRSS");
        socket_ = (stack_->root() / "dev/socket/rild").string();
        client_ = new LineClient(socket_);
    }
    /* Once, before the first row of requests: the rows after it see rild's steady state. */
    static void warmUp()
    {
        if (warmed_) return;
        warmed_ = true;
        throughput(*client_, kNonAtRequest, 5000, 16);
        throughput(*client_, kAtRequest, 5000, 16);
    }
    static void TearDownTestSuite()
    {
        delete client_;
        client_ = nullptr;
        delete stack_;
        stack_ = nullptr;
    }
    void SetUp() override
    {
        if (client_ == nullptr || !client_->ok() || rssReady_ <= 0) GTEST_SKIP() << "the stack did not start";
    }
    static std::string parsePath() { return (stack_->root() / "parse.sock").string(); }

    static e2e::Stack *stack_;
    static LineClient *client_;
    static pid_t rild_;
    static std::string socket_;
    static long rssReady_;
    static bool warmed_;
};

e2e::Stack *StackRows::stack_ = nullptr;
LineClient *StackRows::client_ = nullptr;
pid_t StackRows::rild_ = -1;
std::string StackRows::socket_;
long StackRows::rssReady_ = -1;
bool StackRows::warmed_ = false;

TEST_F(StackRows, IdleWakeupsAndMemory)
{
    /* Idle at SIM ready, before any request: the SIM poll has stopped; the PPP watchdog sleeps
     * 190 s first. */
    const ProcessTimes idle0 = processTimes(rild_);
    std::this_thread::sleep_for(10s);
    const ProcessTimes idle1 = processTimes(rild_);
    const long wakeups = idle1.switches - idle0.switches;
    bench::row("rild + library idle at SIM ready: thread wake-ups in 10 s (PPP watchdog not yet due)",
               std::to_string(wakeups), "0 specified", -1, "0", bench::met(wakeups == 0));

    bench::row("rild + library resident set at SIM ready (VmRSS)", bench::fmt(rssReady_ / 1024.0, 2, "MB"), "-", -1,
               "< 4 MB", bench::met(rssReady_ > 0 && rssReady_ < 4096));

    /* The same mix as the warm-up, 100 000 times. */
    warmUp();
    const long rssWarm = statusKb(rild_, "VmRSS");
    std::vector<double> nonAt, at;
    for (int round = 0; round < 5; ++round) {
        nonAt.push_back(throughput(*client_, kNonAtRequest, 10000, 16));
        at.push_back(throughput(*client_, kAtRequest, 10000, 16));
    }
    const long rssAfter = statusKb(rild_, "VmRSS");
    const long growth = rssAfter - rssWarm;
    bench::row("rild + library resident set growth over 100 000 requests (50 000 AT) after warm-up",
               std::to_string(growth) + " kB", bench::fmt(rssWarm / 1024.0, 2, "MB") + " after warm-up", -1,
               "flat (<= 64 kB)", bench::met(growth <= 64));

    const double nonAtRate = bench::median(nonAt);
    bench::row(std::string("rild: requests answered without the modem (") + kNonAtRequest + "), 16 in flight",
               bench::fmt(nonAtRate, 0, "req/s"), "-", -1, ">= 60000 req/s", bench::met(nonAtRate >= 60000));

    const double simRate = simulatorRoundTrips("AT+CPIN?", 5000);
    const double atRate = bench::median(at);
    bench::row(std::string("rild: ") + kAtRequest + " (one AT+CPIN?), 16 in flight, vs the simulator's own round trip",
               bench::fmt(atRate, 0, "req/s"), bench::fmt(simRate, 0, "round trips/s"),
               simRate > 0 ? atRate / simRate : -1, "report", "-");
}

TEST_F(StackRows, OneInFlightAgainstEcho)
{
    warmUp();
    /* One in flight, against the bare echo, interleaved. A round trip between two threads costs
     * much more, and varies from run to run (12-24 us here), when the scheduler puts them on
     * different CPUs: a wake-up across CPUs is an interrupt to the other CPU, on a virtual
     * machine an exit to the host, and where each thread lands changes from run to run. So the
     * goal's figure runs the client and the server (rild with all its threads, or the echo
     * thread) on one CPU; the figure with the server on a second CPU is reported beside it. */
    const std::vector<int> cpus = allowedCpus();
    const std::string echoPath = (stack_->root() / "echo.sock").string();
    const Latency one = latencyAgainst<EchoServer>(*client_, rild_, echoPath, cpus, cpus.empty() ? -1 : cpus[0]);
    bench::row("rild: median latency, 1 in flight, vs a bare Unix-socket JSON-line echo (client and server on one CPU)",
               bench::fmt(one.rild * 1e6, 1, "us"), bench::fmt(one.echo * 1e6, 1, "us"), one.ratio, "<= 2",
               bench::met(one.ratio <= 2));
    if (cpus.size() >= 2) {
        const Latency two = latencyAgainst<EchoServer>(*client_, rild_, echoPath, cpus, cpus[1]);
        bench::row("rild: median latency, 1 in flight, vs the same echo, the server on a second CPU",
                   bench::fmt(two.rild * 1e6, 1, "us"), bench::fmt(two.echo * 1e6, 1, "us"), two.ratio, "report",
                   "-");
    }
}

TEST_F(StackRows, AgainstParseServer)
{
    warmUp();
    /* Against a server that does what any daemon of this protocol must for such a request:
     * parse the line and write an answer line (see ParseServer). */
    const Rate sixteen = rateAgainstParseServer(*client_, socket_, parsePath(), 0, 10000, 9);
    bench::row(std::string("rild: ") + kNonAtRequest +
                   ", 16 in flight, vs a bare epoll server that parses each request line and writes an answer line",
               bench::fmt(sixteen.rild, 0, "req/s"), bench::fmt(sixteen.floor, 0, "req/s"), sixteen.ratio, ">= 0.6",
               bench::met(sixteen.ratio >= 0.6));
    const Rate logged =
        rateAgainstParseServer(*client_, socket_, parsePath(), 0, 10000, 9, (stack_->root() / "parse.log").string());
    bench::row(std::string("rild: ") + kNonAtRequest +
                   ", 16 in flight, vs that server also writing one line of the library's request log to a file per request",
               bench::fmt(logged.rild, 0, "req/s"), bench::fmt(logged.floor, 0, "req/s"), logged.ratio, "report", "-");
    /* rild reads the common request line without building a JSON document; the same server
     * reading it so shows what is left of rild's cost beside the reading, and with the log line
     * as well, what the log's write() costs. */
    const Rate plain = rateAgainstParseServer(*client_, socket_, parsePath(), 0, 10000, 9, "", true);
    bench::row(std::string("rild: ") + kNonAtRequest +
                   ", 16 in flight, vs that server reading the request line as rild does (no JSON document for "
                   "{\"id\", \"request\"})",
               bench::fmt(plain.rild, 0, "req/s"), bench::fmt(plain.floor, 0, "req/s"), plain.ratio, "report", "-");
    const Rate plainLogged =
        rateAgainstParseServer(*client_, socket_, parsePath(), 0, 10000, 9, (stack_->root() / "parse.log").string(), true);
    bench::row(std::string("rild: ") + kNonAtRequest +
                   ", 16 in flight, vs that server reading the line as rild does and writing the library's request log line",
               bench::fmt(plainLogged.rild, 0, "req/s"), bench::fmt(plainLogged.floor, 0, "req/s"), plainLogged.ratio,
               "report", "-");
    const std::vector<int> cpus = allowedCpus();
    const Latency parsed =
        latencyAgainst<ParseServer>(*client_, rild_, parsePath(), cpus, cpus.empty() ? -1 : cpus[0]);
    bench::row("rild: median latency, 1 in flight, vs that epoll parse-and-answer server (client and server on one CPU)",
               bench::fmt(parsed.rild * 1e6, 1, "us"), bench::fmt(parsed.echo * 1e6, 1, "us"), parsed.ratio,
               "<= 1.5", bench::met(parsed.ratio <= 1.5));
}

TEST_F(StackRows, ManyAndIdleClients)
{
    warmUp();
    /* Growth with the number of clients. */
    for (int n : {1, 16, 64, 256}) {
        const Rate many = rateAgainstParseServer(*client_, socket_, parsePath(), n, 20000, 5);
        bench::row("rild: " + std::to_string(n) + (n == 1 ? " client" : " clients") +
                       ", each 1 request in flight, vs the epoll parse-and-answer server with as many",
                   bench::fmt(many.rild, 0, "req/s"), bench::fmt(many.floor, 0, "req/s"), many.ratio, "report", "-");
    }
    const std::vector<int> cpus = allowedCpus();
    for (int idle : {100, 1000}) {
        const IdleEffect e = withIdleClients(*client_, rild_, socket_, idle, cpus, 9);
        const bool goal = idle == 1000;
        bench::row("rild: median latency of one client, 1 in flight (one CPU), with " + std::to_string(idle) +
                       " idle clients vs with none",
                   bench::fmt(e.latWith * 1e6, 1, "us"), bench::fmt(e.latNone * 1e6, 1, "us"), e.latRatio,
                   goal ? "<= 1.1" : "report", goal ? bench::met(e.latRatio > 0 && e.latRatio <= 1.1) : "-");
        bench::row("rild: one client's requests, 16 in flight, with " + std::to_string(idle) +
                       " idle clients vs with none",
                   bench::fmt(e.rateWith, 0, "req/s"), bench::fmt(e.rateNone, 0, "req/s"), e.rateRatio,
                   goal ? ">= 0.9" : "report", goal ? bench::met(e.rateRatio >= 0.9) : "-");
    }
    /* The idle clients of the rounds above have come and gone, 1 000 at a time. */
    ASSERT_TRUE(awaitClients(*client_, 1));
    std::this_thread::sleep_for(200ms);
    const long rssLeft = statusKb(rild_, "VmRSS");
    bench::row("rild + library resident set after 1 000 clients came and went, vs at SIM ready",
               bench::fmt(rssLeft / 1024.0, 2, "MB"), bench::fmt(rssReady_ / 1024.0, 2, "MB"),
               rssReady_ > 0 ? static_cast<double>(rssLeft) / rssReady_ : -1, "<= 1.1",
               bench::met(rssReady_ > 0 && rssLeft <= rssReady_ * 1.1));
}

/* CPU of rild over `seconds` while RIL_Init waits for a modem that is not on the bus. */
double absentModemCpu(int foreign, int seconds)
{
    char tmpl[] = "/tmp/ombrix-bench-absent-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return -1;
    double share = -1;
    {
        e2e::ModemSim sim;
        if (sim.start(tmpl, {"--usb-foreign", std::to_string(foreign)}) && sim.ctl({"unplug"}).exit_code == 0) {
            ::setenv("OMBRIX_DEVICE_ROOT", tmpl, 1);
            ::setenv("OMBRIX_LOG_FILE", (fs::path(tmpl) / "log.txt").c_str(), 1);
            ::setenv("OMBRIX_LOG_LEVEL", "I", 1);
            ::setenv("OMBRIX_RILD_SOCKET", (fs::path(tmpl) / "rild.sock").c_str(), 1);
            e2e::Child rild;
            if (rild.spawn(OMBRIX_RILD_BIN, {"-l", OMBRIX_RIL_LIB}, (fs::path(tmpl) / "rild.out").string(),
                           (fs::path(tmpl) / "rild.err").string())) {
                std::this_thread::sleep_for(1s);
                const ProcessTimes t0 = processTimes(rild.pid());
                auto start = bench::Clock::now();
                std::this_thread::sleep_for(std::chrono::seconds(seconds));
                const ProcessTimes t1 = processTimes(rild.pid());
                share = (t1.cpuNs - t0.cpuNs) / 1e9 / bench::seconds_since(start);
                rild.stop(2s);
            }
        }
    }
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return share;
}

TEST(StackBench, WaitingForAnAbsentModem)
{
    const double none = absentModemCpu(0, 10);
    const double twenty = absentModemCpu(20, 10);
    ASSERT_GE(none, 0);
    ASSERT_GE(twenty, 0);
    bench::row("Modem absent: rild CPU with 20 USB devices of other vendors, vs with none",
               bench::fmt(twenty * 100, 3, "% of a core"), bench::fmt(none * 100, 3, "% of a core"),
               none > 0 ? twenty / none : -1, "< 0.1 %", bench::met(twenty < 0.001));
}

} // namespace

namespace {
/* Not a row: rild alone in the loop of 16 in flight, for a profiler to attach to
 * (--gtest_also_run_disabled_tests --gtest_filter='*RildLoop'; OMBRIX_BENCH_SECONDS, 10 by
 * default). */
TEST_F(StackRows, DISABLED_RildLoop)
{
    warmUp();
    const char *s = std::getenv("OMBRIX_BENCH_SECONDS");
    const double seconds = s != nullptr ? std::atof(s) : 10;
    std::fprintf(stderr, "rild %d: loop of 16 in flight for %.0f s\n", static_cast<int>(rild_), seconds);
    std::vector<double> rates;
    const auto start = bench::Clock::now();
    while (bench::seconds_since(start) < seconds) rates.push_back(throughput(*client_, kNonAtRequest, 10000, 16));
    std::fprintf(stderr, "median %.0f req/s over %zu rounds\n", bench::median(rates), rates.size());
}
} // namespace

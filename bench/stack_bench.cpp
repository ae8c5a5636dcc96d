/*
 * The daemon and the library as a device runs them, in real processes (simulator, init, rild
 * with the library) at the production log level I, each figure against a floor measured in the
 * same run:
 *  - requests the library answers without the modem, 16 in flight: requests per second;
 *  - one request in flight: median latency, against a bare Unix-socket JSON-line echo;
 *  - requests answered with one AT command (GET_SIM_STATUS: AT+CPIN?), 16 in flight, against the
 *    simulator's own round trip of that command on its AT port;
 *  - memory: rild's resident set at SIM ready, and its growth over 100 000 requests after a
 *    warm-up;
 *  - waiting: rild's wake-ups while idle at SIM ready, and its CPU while RIL_Init waits for an
 *    absent modem with 0 and 20 USB devices of other vendors on the bus.
 */
#include "bench_report.h"
#include "stack.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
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

/* The floor for one request in flight: a thread that echoes every line it reads, on the
 * given CPUs (all when none are given). */
class EchoServer {
  public:
    explicit EchoServer(std::string path, std::vector<int> cpus = {}) : path_(std::move(path))
    {
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        ::unlink(path_.c_str());
        if (::bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listen_, 1) != 0)
            std::abort();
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

/* Median latencies of one request at a time to rild and to a bare echo, interleaved, with the
 * client on the first of `cpus` and the server on `serverCpu` (no pinning when it is -1). */
Latency latencyAgainstEcho(LineClient &rildClient, pid_t rild, const std::string &echoPath,
                           const std::vector<int> &cpus, int serverCpu)
{
    std::vector<int> serverCpus;
    if (serverCpu >= 0) {
        serverCpus = {serverCpu};
        pinThisThread({cpus[0]});
        pinProcess(rild, serverCpus);
    }
    std::vector<double> rildLat, echoLat, ratios;
    {
        EchoServer echo(echoPath, serverCpus);
        LineClient e(echoPath);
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
                echoLat.insert(echoLat.end(), f.begin(), f.end());
            }
        }
    }
    if (serverCpu >= 0) {
        pinThisThread(cpus);
        pinProcess(rild, cpus);
    }
    return {bench::median(rildLat), bench::median(echoLat), bench::median(ratios)};
}

e2e::StackOptions benchStack()
{
    e2e::StackOptions o;
    o.clock_scale = "1";
    return o;
}

TEST(StackBench, RequestsLatencyMemoryAndIdleWakeups)
{
    e2e::Stack s(benchStack());
    ::setenv("OMBRIX_LOG_LEVEL", "I", 1);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.wait_radio_state("RADIO_STATE_SIM_READY"));
    const pid_t rild = rildPid(s);
    ASSERT_GT(rild, 0);
    /* The SIM-ready steps run right after the state is reported. */
    std::this_thread::sleep_for(2s);

    /* Idle at SIM ready: the SIM poll has stopped; the PPP watchdog sleeps 190 s first. */
    const ProcessTimes idle0 = processTimes(rild);
    std::this_thread::sleep_for(10s);
    const ProcessTimes idle1 = processTimes(rild);
    const long wakeups = idle1.switches - idle0.switches;
    bench::row("rild + library idle at SIM ready: thread wake-ups in 10 s (PPP watchdog not yet due)",
               std::to_string(wakeups), "0 specified", -1, "0", bench::met(wakeups == 0));

    const long rssReady = statusKb(rild, "VmRSS");
    bench::row("rild + library resident set at SIM ready (VmRSS)", bench::fmt(rssReady / 1024.0, 2, "MB"), "-", -1,
               "< 4 MB", bench::met(rssReady > 0 && rssReady < 4096));

    const std::string socket = (s.root() / "dev/socket/rild").string();
    LineClient c(socket);
    ASSERT_TRUE(c.ok());

    /* Warm-up, then the same mix 100 000 times. */
    throughput(c, kNonAtRequest, 5000, 16);
    throughput(c, kAtRequest, 5000, 16);
    const long rssWarm = statusKb(rild, "VmRSS");
    std::vector<double> nonAt, at;
    for (int round = 0; round < 5; ++round) {
        nonAt.push_back(throughput(c, kNonAtRequest, 10000, 16));
        at.push_back(throughput(c, kAtRequest, 10000, 16));
    }
    const long rssAfter = statusKb(rild, "VmRSS");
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

    /* One in flight, against the bare echo, interleaved. A round trip between two threads costs
     * much more, and varies from run to run (12-24 us here), when the scheduler puts them on
     * different CPUs: a wake-up across CPUs is an interrupt to the other CPU, on a virtual
     * machine an exit to the host, and where each thread lands changes from run to run. So the
     * goal's figure runs the client and the server (rild with all its threads, or the echo
     * thread) on one CPU; the figure with the server on a second CPU is reported beside it. */
    const std::vector<int> cpus = allowedCpus();
    const std::string echoPath = (s.root() / "echo.sock").string();
    const Latency one = latencyAgainstEcho(c, rild, echoPath, cpus, cpus.empty() ? -1 : cpus[0]);
    bench::row("rild: median latency, 1 in flight, vs a bare Unix-socket JSON-line echo (client and server on one CPU)",
               bench::fmt(one.rild * 1e6, 1, "us"), bench::fmt(one.echo * 1e6, 1, "us"), one.ratio, "<= 2",
               bench::met(one.ratio <= 2));
    if (cpus.size() >= 2) {
        const Latency two = latencyAgainstEcho(c, rild, echoPath, cpus, cpus[1]);
        bench::row("rild: median latency, 1 in flight, vs the same echo, the server on a second CPU",
                   bench::fmt(two.rild * 1e6, 1, "us"), bench::fmt(two.echo * 1e6, 1, "us"), two.ratio, "report",
                   "-");
    }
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

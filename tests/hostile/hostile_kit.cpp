/*
 * ombrix-hostile: attacks a live stack as a hostile or careless client would and reports what
 * held. Every attack is bounded (a fixed number of lines, connections and bytes, and a time-out
 * on every wait), so the kit ends even against a daemon that broke.
 *
 *   ombrix-hostile [--rild <socket>] [--props <socket>] [--json] [--case <name>]... [options]
 *
 * Cases (all by default; a case whose socket is not given is skipped):
 *   deep-json     one line of JSON nested 200 000 levels deep; rild must refuse it and go on
 *   pipeline      one client writes requests without reading its answers, then leaves; another
 *                 client must be served meanwhile, and the requests the daemon had not yet
 *                 read or handed on must not run after the client left
 *   slow-readers  20 clients never read while a storm of reports is made; the output rild holds
 *                 for them must stay within its limit, and they are closed
 *   overlong      a line past rild's length limit is answered and its client closed
 *   stranger      as the user nobody (needs root): rild refuses the connection, and the property
 *                 service does not serve "ril.private." keys
 *   idle-props    140 connections to the property service that never say a word; a GET must be
 *                 answered while they all stay connected
 * Options:
 *   --pipeline <json>          request the pipelining client repeats (default
 *                              {"request":"GET_IMEI"}); pick one the library takes its time over
 *   --pipeline-count <n>       lines it writes at most (default 20000)
 *   --storm <json>             a request that makes reports, for slow-readers (the case is
 *                              skipped without it), sent --storm-repeat times (default 1)
 *   --timeout <seconds>        the longest wait for any one answer (default 30)
 * For each case the report gives the outcome, what was seen, and the resident memory of rild
 * (or init) before and after, and its peak (VmHWM). Exit status: 0 when every case that ran
 * held, 1 when one broke, 2 on bad arguments.
 */
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::string rild, props;
    std::set<std::string> cases;
    bool as_json = false;
    json pipeline = {{"request", "GET_IMEI"}};
    size_t pipeline_count = 20000;
    std::string storm;
    int storm_repeat = 1;
    std::chrono::milliseconds timeout{30000};
};

class Conn {
  public:
    Conn() = default;
    explicit Conn(const std::string &path, std::chrono::milliseconds connect_timeout = std::chrono::milliseconds(5000))
    {
        sockaddr_un a{};
        if (path.size() >= sizeof a.sun_path) return;
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{static_cast<time_t>(connect_timeout.count() / 1000),
                   static_cast<suseconds_t>((connect_timeout.count() % 1000) * 1000)};
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) close();
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    ~Conn() { close(); }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Writes all of it; false when the peer closed or the write would wait past the time-out.
    bool send_all(const std::string &s, std::chrono::milliseconds timeout)
    {
        auto deadline = Clock::now() + timeout;
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                off += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            if (!wait(POLLOUT, deadline)) return false;
        }
        return true;
    }
    // The next line, or nullopt at the end of input or after the time-out.
    std::optional<std::string> line(std::chrono::milliseconds timeout)
    {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            if (!wait(POLLIN, deadline)) return std::nullopt;
            char b[65536];
            ssize_t n = ::recv(fd_, b, sizeof b, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return std::nullopt;
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    // The answer with this id (reports and other answers are skipped).
    std::optional<json> request(const json &req, std::chrono::milliseconds timeout)
    {
        if (!send_all(req.dump() + "\n", timeout)) return std::nullopt;
        auto deadline = Clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            auto l = line(left);
            if (!l) return std::nullopt;
            json j = json::parse(*l, nullptr, false);
            if (j.is_object() && !j.contains("unsol") && j.value("id", json()) == req.value("id", json())) return j;
        }
    }
    // True once the peer has closed (after reading whatever is still buffered), within the time-out.
    bool closed_by_peer(std::chrono::milliseconds timeout)
    {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            if (!wait(POLLIN, deadline)) return false;
            char b[65536];
            ssize_t n = ::recv(fd_, b, sizeof b, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
        }
    }
    // True when the peer has closed by now (no waiting).
    bool hung_up()
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char b;
        return ::recv(fd_, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0 || (p.revents & (POLLHUP | POLLERR)) != 0;
    }
    pid_t peer_pid() const
    {
        ucred c{};
        socklen_t len = sizeof c;
        return ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &c, &len) == 0 ? c.pid : -1;
    }

  private:
    bool wait(short events, Clock::time_point deadline)
    {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, events, 0};
            int r = ::poll(&p, 1, static_cast<int>(left));
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
    }
    int fd_ = -1;
    std::string buf_;
};

// Resident and peak memory of a process, in KiB (-1 when it is gone).
struct Memory {
    long rss = -1, peak = -1;
};
Memory memory_of(pid_t pid)
{
    Memory m;
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(f, l);) {
        if (l.rfind("VmRSS:", 0) == 0) m.rss = std::atol(l.c_str() + 6);
        if (l.rfind("VmHWM:", 0) == 0) m.peak = std::atol(l.c_str() + 6);
    }
    return m;
}

struct Outcome {
    bool held = false;
    std::string seen;
    json details = json::object();
};

class Kit {
  public:
    explicit Kit(Options o) : o_(std::move(o)) {}

    int run()
    {
        struct Case {
            const char *name;
            bool on_rild; // false: on the property service
            Outcome (Kit::*fn)();
        };
        const Case cases[] = {
            {"deep-json", true, &Kit::deep_json},       {"pipeline", true, &Kit::pipeline},
            {"slow-readers", true, &Kit::slow_readers}, {"overlong", true, &Kit::overlong},
            {"stranger", true, &Kit::stranger},         {"idle-props", false, &Kit::idle_props},
        };
        json report = json::array();
        bool all_held = true;
        for (const Case &c : cases) {
            if (!o_.cases.empty() && o_.cases.count(c.name) == 0) continue;
            const std::string &socket = c.on_rild ? o_.rild : o_.props;
            json entry = {{"case", c.name}};
            if (socket.empty()) {
                entry["outcome"] = "skipped";
                entry["seen"] = std::string("no ") + (c.on_rild ? "--rild" : "--props") + " socket given";
            } else {
                pid_t pid = Conn(socket).peer_pid();
                Memory before = memory_of(pid);
                Outcome out = (this->*c.fn)();
                Memory after = memory_of(pid);
                entry["outcome"] = out.seen.rfind("skipped", 0) == 0 ? "skipped" : out.held ? "held" : "broke";
                entry["seen"] = out.seen;
                entry["details"] = out.details;
                entry["process"] = {{"pid", pid},
                                    {"rss_kib_before", before.rss},
                                    {"rss_kib_after", after.rss},
                                    {"peak_rss_kib", after.peak},
                                    {"alive", after.rss >= 0}};
                if (entry["outcome"] == "broke") all_held = false;
            }
            report.push_back(entry);
            if (!o_.as_json) print(entry);
        }
        if (o_.as_json) std::printf("%s\n", report.dump(2).c_str());
        return all_held ? 0 : 1;
    }

  private:
    static void print(const json &e)
    {
        std::printf("%-13s %-7s %s\n", e["case"].get<std::string>().c_str(), e["outcome"].get<std::string>().c_str(),
                    e["seen"].get<std::string>().c_str());
        if (e.contains("process"))
            std::printf("%-13s         pid %d: RSS %ld KiB before, %ld KiB after, peak %ld KiB\n", "",
                        e["process"]["pid"].get<int>(), e["process"]["rss_kib_before"].get<long>(),
                        e["process"]["rss_kib_after"].get<long>(), e["process"]["peak_rss_kib"].get<long>());
    }

    std::optional<json> status()
    {
        Conn c(o_.rild);
        if (!c.ok()) return std::nullopt;
        auto r = c.request({{"id", "kit-status"}, {"request", "STATUS"}}, o_.timeout);
        if (!r || !(*r).contains("response")) return std::nullopt;
        return (*r)["response"];
    }

    bool rild_serves()
    {
        auto s = status();
        return s.has_value();
    }

    Outcome deep_json()
    {
        Outcome out;
        const size_t depth = 200000;
        std::string line = "{\"id\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"request\":\"STATUS\"}\n";
        Conn c(o_.rild);
        if (!c.send_all(line, o_.timeout)) {
            out.seen = "rild closed the connection while the line was written";
            out.held = rild_serves();
            return out;
        }
        auto answer = c.line(o_.timeout);
        json j = answer ? json::parse(*answer, nullptr, false) : json();
        out.details["answer"] = j;
        auto again = c.request({{"id", "after"}, {"request", "STATUS"}}, o_.timeout);
        bool serves = rild_serves();
        out.held = j.is_object() && j.value("error", "") == "BAD_REQUEST" && again.has_value() && serves;
        out.seen = !answer ? "no answer to the nested line" : "answered " + j.value("error", std::string("?")) + ": " +
                                                                 j.value("message", std::string());
        if (!serves) out.seen += "; rild no longer serves";
        return out;
    }

    Outcome pipeline()
    {
        Outcome out;
        auto before = status();
        if (!before) return {false, "rild does not answer STATUS"};
        Conn flood(o_.rild);
        // Writes lines until the daemon stops taking them for a while (its socket is full) or
        // all are written; only whole lines count.
        size_t written = 0;
        json req = o_.pipeline;
        for (; written < o_.pipeline_count; ++written) {
            req["id"] = written;
            if (!flood.send_all(req.dump() + "\n", std::chrono::milliseconds(500))) break;
        }
        // Meanwhile another client is served.
        Conn other(o_.rild);
        req["id"] = "fair";
        auto answer = other.request(req, o_.timeout);
        bool answer_ok = answer && (*answer).value("error", "") != "BAD_REQUEST";
        flood.close();
        // Settled: nothing of the flood is outstanding any more.
        std::optional<json> after;
        auto deadline = Clock::now() + o_.timeout;
        do {
            after = status();
            if (after && (*after)["outstanding"].get<long>() <= (*before)["outstanding"].get<long>()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (Clock::now() < deadline);
        if (!after) return {false, "rild stopped answering after the flood"};
        long posted = (*after)["requests"].get<long>() - (*before)["requests"].get<long>();
        long dropped = (*after).value("dropped", 0L) - (*before).value("dropped", 0L);
        long ran = posted - dropped - 1; // the other client's request is not counted
        out.details = {{"lines_written", written}, {"requests_read", posted - 1}, {"dropped", dropped},
                       {"ran_for_the_flood", ran}, {"other_client_answered", answer.has_value()}};
        if (!answer_ok) return {false, "the repeated request is refused: " + (answer ? answer->dump() : "no answer")};
        out.held = ran > 0 && ran < static_cast<long>(written);
        out.seen = std::to_string(written) + " lines written, " + std::to_string(ran) +
                   " reached the library, " + std::to_string(dropped) + " dropped after the client left; other client " +
                   (answer ? "served" : "NOT served");
        return out;
    }

    Outcome slow_readers()
    {
        if (o_.storm.empty()) return {true, "skipped: no --storm request given"};
        json storm = json::parse(o_.storm, nullptr, false);
        if (!storm.is_object()) return {false, "--storm is not a JSON object"};
        std::vector<std::unique_ptr<Conn>> idle;
        for (int i = 0; i < 20; ++i) {
            idle.push_back(std::make_unique<Conn>(o_.rild));
            // Registered before the storm: a round trip each, then never read again.
            if (!idle.back()->request({{"id", "hello"}, {"request", "STATUS"}}, o_.timeout))
                return {false, "a client was not served before the storm"};
        }
        Conn trigger(o_.rild);
        bool answered = true;
        for (int i = 0; i < o_.storm_repeat && answered; ++i) {
            storm["id"] = "storm-" + std::to_string(i);
            // The trigger reads everything (reports too) until its answer: a reader keeping up.
            answered = trigger.request(storm, o_.timeout).has_value();
        }
        auto s = status();
        if (!s) return {false, "rild stopped answering during the storm"};
        int closed = 0;
        auto deadline = Clock::now() + o_.timeout; // one wait for all of them
        for (auto &c : idle) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (c->closed_by_peer(std::max(left, std::chrono::milliseconds(1)))) ++closed;
        }
        json output = (*s).value("output", json());
        Outcome out;
        out.details = {{"output", output}, {"non_readers_closed", closed}, {"storm_answered", answered}};
        bool bounded = output.is_object() && output["peak"].get<long>() <= output["limit"].get<long>();
        out.held = bounded && closed == static_cast<int>(idle.size());
        out.seen = output.is_object() ? "peak output " + std::to_string(output["peak"].get<long>()) + " of " +
                                            std::to_string(output["limit"].get<long>()) + " bytes, "
                                      : std::string("no output figures in STATUS, ");
        out.seen += std::to_string(closed) + " of " + std::to_string(idle.size()) + " non-readers closed";
        return out;
    }

    Outcome overlong()
    {
        Outcome out;
        Conn c(o_.rild);
        std::string line(2u << 20, 'x');
        line += "\n";
        c.send_all(line, o_.timeout); // may stop early: the daemon closes the client
        auto answer = c.line(o_.timeout);
        json j = answer ? json::parse(*answer, nullptr, false) : json();
        bool closed = c.closed_by_peer(o_.timeout);
        out.held = j.is_object() && j.value("error", "") == "BAD_REQUEST" && closed && rild_serves();
        out.seen = std::string(answer ? "answered " + j.value("error", std::string("?")) : "no answer") + ", client " +
                   (closed ? "closed" : "NOT closed");
        return out;
    }

    // Runs fn as the user nobody in a child; its exit status (-1 when it could not run).
    static int as_nobody(const std::function<int()> &fn)
    {
        pid_t pid = ::fork();
        if (pid < 0) return -1;
        if (pid == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
            ::_exit(fn());
        }
        int st = 0;
        ::waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    Outcome stranger()
    {
        if (::geteuid() != 0) return {true, "skipped: needs root to connect as another user"};
        std::string rild = o_.rild, props = o_.props;
        auto timeout = o_.timeout;
        // 0: refused (cannot connect, or closed unanswered); 1: served.
        int rild_st = as_nobody([&] {
            Conn c(rild);
            if (!c.ok()) return 0;
            return c.request({{"id", 1}, {"request", "STATUS"}}, timeout) ? 1 : 0;
        });
        int props_st = props.empty() ? 0 : as_nobody([&] {
            Conn c(props);
            if (!c.ok()) return 0;
            c.send_all("GET ril.private.password\n", timeout);
            auto l = c.line(timeout);
            return l && l->rfind("V ", 0) == 0 ? 1 : 0;
        });
        Outcome out;
        out.held = rild_st == 0 && props_st == 0;
        out.seen = std::string("rild ") + (rild_st == 0 ? "refused" : "SERVED") + " the user nobody; " +
                   (props.empty() ? "property service not tried"
                                  : std::string("ril.private.password ") + (props_st == 0 ? "refused" : "SERVED"));
        return out;
    }

    Outcome idle_props()
    {
        Outcome out;
        // The service may close idle peers after a short while: a round that took that long
        // proves nothing and is run again.
        for (int round = 0; round < 3; ++round) {
            auto started = Clock::now();
            std::vector<std::unique_ptr<Conn>> idle;
            for (int i = 0; i < 140; ++i) {
                idle.push_back(std::make_unique<Conn>(o_.props, std::chrono::milliseconds(1000)));
                if (!idle.back()->ok()) idle.pop_back();
            }
            Conn get(o_.props, o_.timeout);
            bool sent = get.ok() && get.send_all("GET ro.hostile.kit\n", o_.timeout);
            auto answer = sent ? get.line(o_.timeout) : std::nullopt;
            int hung_up = 0;
            for (auto &c : idle)
                if (c->hung_up()) ++hung_up;
            bool quick_round = Clock::now() - started < std::chrono::milliseconds(1000);
            out.details = {{"idle_connected", idle.size()}, {"idle_closed_before_the_answer", hung_up},
                           {"answered", answer.has_value()}, {"round", round + 1}};
            out.held = answer.has_value() && hung_up == 0 && idle.size() == 140;
            out.seen = std::string(answer ? "GET answered" : "GET NOT answered") + " with " +
                       std::to_string(idle.size()) + " idle peers connected, " + std::to_string(hung_up) +
                       " of them closed first";
            if (out.held || quick_round) break;
        }
        return out;
    }

    Options o_;
};

void usage(FILE *to)
{
    std::fprintf(to, "usage: ombrix-hostile [--rild <socket>] [--props <socket>] [--json] [--case <name>]...\n"
                     "       [--pipeline <json>] [--pipeline-count <n>] [--storm <json> [--storm-repeat <n>]]\n"
                     "       [--timeout <seconds>]\n"
                     "cases: deep-json pipeline slow-readers overlong stranger idle-props\n");
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(stderr);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--rild") o.rild = value();
        else if (a == "--props") o.props = value();
        else if (a == "--json") o.as_json = true;
        else if (a == "--case") o.cases.insert(value());
        else if (a == "--pipeline") {
            o.pipeline = json::parse(value(), nullptr, false);
            if (!o.pipeline.is_object()) {
                std::fprintf(stderr, "ombrix-hostile: --pipeline takes a JSON object\n");
                return 2;
            }
        }
        else if (a == "--pipeline-count") o.pipeline_count = std::strtoul(value().c_str(), nullptr, 10);
        else if (a == "--storm") o.storm = value();
        else if (a == "--storm-repeat") o.storm_repeat = std::atoi(value().c_str());
        else if (a == "--timeout") o.timeout = std::chrono::milliseconds(static_cast<long>(std::atof(value().c_str()) * 1000));
        else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (o.rild.empty() && o.props.empty()) {
        usage(stderr);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    return Kit(std::move(o)).run();
}

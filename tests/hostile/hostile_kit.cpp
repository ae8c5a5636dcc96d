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
 *   idle-props    more connections to the property service than it serves at once (--idle-count),
 *                 most never saying a word and every 25th writing a GET at once and reading its
 *                 answer only at the end, then GETs while two threads keep opening silent
 *                 connections; every GET must be answered (silent peers may be closed)
 *   input-flood   many clients each write a long line and never end it; rild must close enough
 *                 of them to bound what it holds, its resident memory must stay well below what
 *                 they sent and come back once they left
 *   conn-cap      one user opens more connections than rild's descriptor limit (lowered for the
 *                 case with --nofile); each must be served or closed at once, none left waiting,
 *                 those served well below the limit, and a client of another user (when run as
 *                 root) is still served meanwhile; of the same user, refused at once
 *   fanout        many clients read reports from one thread (slowly, as a loaded device would)
 *                 while a storm of reports is made (--storm) and another client times a request;
 *                 its answers during the storm must not wait much longer than without it
 * Options:
 *   --pipeline <json>          request the pipelining client repeats (default
 *                              {"request":"GET_IMEI"}); pick one the library takes its time over
 *   --pipeline-count <n>       lines it writes at most (default 20000)
 *   --storm <json>             a request that makes reports, for slow-readers (the case is
 *                              skipped without it), sent --storm-repeat times (default 1)
 *   --timeout <seconds>        the longest wait for any one answer (default 30)
 *   --idle-count <n>           connections of idle-props (default 300)
 *   --flood-clients <n>        clients of input-flood (default 64)
 *   --flood-bytes <n>          bytes each writes (default 1000000, below rild's line limit)
 *   --nofile <n>               rild's descriptor limit during conn-cap (restored after; default:
 *                              as it is, which the kit must be able to exceed)
 *   --fanout-clients <n>       reading clients of fanout (default 200)
 *   --fanout-request <json>    the request fanout times (default {"request":"GET_IMEI"})
 *   --fanout-rounds <n>        storms of fanout (default 5)
 *   --fanout-allowance <ms>    how much longer an answer may take during a storm (default 500)
 * For each case the report gives the outcome, what was seen, and the resident memory of rild
 * (or init) before and after, and its peak (VmHWM). Exit status: 0 when every case that ran
 * held, 1 when one broke, 2 on bad arguments.
 */
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <grp.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <set>
#include <string>
#include <sys/resource.h>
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
    size_t idle_count = 300;
    size_t flood_clients = 64;
    size_t flood_bytes = 1000000;
    size_t nofile = 0;
    size_t fanout_clients = 200;
    json fanout_request = {{"request", "GET_IMEI"}};
    int fanout_rounds = 5;
    std::chrono::milliseconds fanout_allowance{500};
};

// A daemon built with a sanitizer (as the kit is, in the same build) keeps freed memory in the
// sanitizer's quarantine: its resident memory is reported but not judged.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kJudgeMemory = false;
#else
constexpr bool kJudgeMemory = true;
#endif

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
    // Waits for the answer with this id to a request already sent (other lines are skipped).
    bool request_answer(const json &id, std::chrono::milliseconds timeout)
    {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            auto l = line(left);
            if (!l) return false;
            json j = json::parse(*l, nullptr, false);
            if (j.is_object() && !j.contains("unsol") && j.value("id", json()) == id) return true;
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
            {"input-flood", true, &Kit::input_flood},   {"conn-cap", true, &Kit::conn_cap},
            {"fanout", true, &Kit::fanout},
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
        const std::string get = "GET ro.hostile.kit\n";
        // The service may close idle peers after a short while: a round that took that long
        // proves nothing and is run again.
        for (int round = 0; round < 3; ++round) {
            auto started = Clock::now();
            std::vector<std::unique_ptr<Conn>> idle, talkers;
            size_t not_connected = 0;
            for (size_t i = 0; i < o_.idle_count; ++i) {
                auto c = std::make_unique<Conn>(o_.props, std::chrono::milliseconds(1000));
                if (!c->ok()) {
                    ++not_connected;
                    continue;
                }
                // A client that has written its request among the silent ones, as a client the
                // service has not read yet is in a flood.
                if (i % 25 == 12 && c->send_all(get, o_.timeout)) talkers.push_back(std::move(c));
                else idle.push_back(std::move(c));
            }
            // Then, while two threads keep opening connections that never say a word (and close
            // their own oldest), GETs one after another.
            std::atomic<bool> stop{false};
            std::vector<std::thread> flooders;
            for (int t = 0; t < 2; ++t)
                flooders.emplace_back([&] {
                    std::deque<std::unique_ptr<Conn>> mine;
                    while (!stop.load()) {
                        mine.push_back(std::make_unique<Conn>(o_.props, std::chrono::milliseconds(200)));
                        if (mine.size() > o_.idle_count / 2) mine.pop_front();
                    }
                });
            size_t flood_answered = 0;
            const size_t flood_gets = 10;
            for (size_t i = 0; i < flood_gets; ++i) {
                Conn c(o_.props, o_.timeout);
                auto l = c.ok() && c.send_all(get, o_.timeout) ? c.line(std::min(o_.timeout, std::chrono::milliseconds(5000)))
                                                             : std::nullopt;
                if (l && (l->rfind("V ", 0) == 0 || *l == "U")) ++flood_answered;
            }
            stop = true;
            for (auto &f : flooders) f.join();
            Conn last(o_.props, o_.timeout);
            bool sent = last.ok() && last.send_all(get, o_.timeout);
            auto answer = sent ? last.line(o_.timeout) : std::nullopt;
            size_t talkers_answered = 0;
            for (auto &t : talkers)
                if (auto l = t->line(o_.timeout); l && (l->rfind("V ", 0) == 0 || *l == "U")) ++talkers_answered;
            size_t hung_up = 0;
            for (auto &c : idle)
                if (c->hung_up()) ++hung_up;
            bool quick_round = Clock::now() - started < std::chrono::milliseconds(1000);
            out.details = {{"connections", o_.idle_count},     {"not_connected", not_connected},
                           {"silent", idle.size()},            {"silent_closed", hung_up},
                           {"talkers", talkers.size()},        {"talkers_answered", talkers_answered},
                           {"gets_during_a_flood", flood_gets}, {"answered_during_the_flood", flood_answered},
                           {"last_answered", answer.has_value()}, {"round", round + 1}};
            out.held = answer.has_value() && talkers_answered == talkers.size() && flood_answered == flood_gets &&
                       not_connected == 0;
            out.seen = std::string(answer ? "GET answered" : "GET NOT answered") + " after " +
                       std::to_string(o_.idle_count) + " connections; " + std::to_string(talkers_answered) + " of " +
                       std::to_string(talkers.size()) + " clients that wrote a GET among them answered, " +
                       std::to_string(hung_up) + " of " + std::to_string(idle.size()) + " silent ones closed; " +
                       std::to_string(flood_answered) + " of " + std::to_string(flood_gets) +
                       " GETs answered during a flood of silent connections; " +
                       std::to_string(not_connected) + " could not connect";
            if (out.held || quick_round) break;
        }
        return out;
    }

    long clients_now()
    {
        auto s = status();
        return s ? (*s).value("clients", -1L) : -1L;
    }

    // Waits until rild counts at most n clients (the one asking included); false after the time-out.
    bool clients_down_to(long n)
    {
        auto deadline = Clock::now() + o_.timeout;
        for (;;) {
            long now = clients_now();
            if (now >= 0 && now <= n) return true;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    Outcome input_flood()
    {
        const long clients_before = clients_now();
        if (clients_before < 0) return {false, "rild does not answer STATUS"};
        const pid_t pid = Conn(o_.rild).peer_pid();
        const Memory start = memory_of(pid);
        const std::string line(o_.flood_bytes, 'x'); // never ended by a newline
        std::vector<std::unique_ptr<Conn>> hogs;
        long peak = start.rss;
        size_t written = 0;
        for (size_t i = 0; i < o_.flood_clients; ++i) {
            hogs.push_back(std::make_unique<Conn>(o_.rild, std::chrono::milliseconds(1000)));
            // rild may close it on the way: what it holds is what counts.
            if (hogs.back()->ok() && hogs.back()->send_all(line, o_.timeout)) ++written;
            peak = std::max(peak, memory_of(pid).rss);
        }
        // A few round trips let rild read what still waits in the sockets.
        for (int i = 0; i < 3; ++i) {
            clients_now();
            peak = std::max(peak, memory_of(pid).rss);
        }
        size_t closed = 0;
        for (auto &h : hogs)
            if (!h->ok() || h->hung_up()) ++closed;
        hogs.clear();
        const bool left = clients_down_to(clients_before);
        const Memory after = memory_of(pid);
        const bool serves = rild_serves();

        const double sent_mib = static_cast<double>(o_.flood_clients * line.size()) / (1 << 20);
        const double kept_mib = static_cast<double>((o_.flood_clients - closed) * line.size()) / (1 << 20);
        const double grew_mib = static_cast<double>(peak - start.rss) / 1024;
        const double kept_after_mib = static_cast<double>(after.rss - start.rss) / 1024;
        Outcome out;
        out.details = {{"clients", o_.flood_clients},   {"bytes_each", line.size()},
                       {"written_whole", written},      {"closed_by_rild", closed},
                       {"rss_kib_start", start.rss},    {"rss_kib_peak_during", peak},
                       {"rss_kib_after_they_left", after.rss}, {"memory_judged", kJudgeMemory}};
        // What it keeps, by the clients it did not close, and what its memory shows.
        const bool closes_enough = kept_mib <= sent_mib / 2;
        const bool memory_ok = !kJudgeMemory || (grew_mib <= sent_mib / 2 && kept_after_mib <= std::max(8.0, grew_mib / 4));
        out.held = closes_enough && memory_ok && left && serves;
        char seen[256];
        std::snprintf(seen, sizeof seen,
                      "%.0f MiB sent unfinished by %zu clients, %zu closed by rild (%.0f MiB left held); RSS grew "
                      "%.1f MiB, %.1f MiB above the start after they left%s%s",
                      sent_mib, o_.flood_clients, closed, kept_mib, grew_mib, kept_after_mib,
                      kJudgeMemory ? "" : " (memory not judged: sanitizer build)", serves ? "" : "; rild no longer serves");
        out.seen = seen;
        return out;
    }

    struct Held {
        int served = 0, closed = 0, waiting = 0, not_connected = 0;
    };

    // Opens n connections and asks STATUS on each: served, closed by rild, or neither.
    Held hold_connections(const std::string &path, size_t n, std::vector<std::unique_ptr<Conn>> &kept)
    {
        Held h;
        std::vector<std::unique_ptr<Conn>> all;
        for (size_t i = 0; i < n; ++i) all.push_back(std::make_unique<Conn>(path, std::chrono::milliseconds(1000)));
        for (size_t i = 0; i < n; ++i)
            if (all[i]->ok()) all[i]->send_all(json({{"id", i}, {"request", "STATUS"}}).dump() + "\n", o_.timeout);
        // One wait for all of them: a daemon that leaves connections waiting costs one time-out.
        const auto deadline = Clock::now() + o_.timeout;
        for (size_t i = 0; i < n; ++i) {
            Conn &c = *all[i];
            if (!c.ok()) {
                ++h.not_connected;
                continue;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (c.request_answer(json(i), std::max(left, std::chrono::milliseconds(1)))) {
                ++h.served;
                kept.push_back(std::move(all[i]));
            } else if (c.hung_up()) {
                ++h.closed;
            } else {
                ++h.waiting;
            }
        }
        return h;
    }

    Outcome conn_cap()
    {
        const pid_t pid = Conn(o_.rild).peer_pid();
        rlimit old{};
        if (pid <= 0 || ::prlimit(pid, RLIMIT_NOFILE, nullptr, &old) != 0)
            return {false, std::string("cannot read rild's descriptor limit: ") + std::strerror(errno)};
        size_t limit = old.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(old.rlim_cur);
        // Lowered as a device's would be, and given back however the case ends.
        struct Restore {
            pid_t pid;
            rlimit old;
            bool on = false;
            ~Restore()
            {
                if (on) ::prlimit(pid, RLIMIT_NOFILE, &old, nullptr);
            }
        } restore{pid, old};
        if (o_.nofile > 0 && o_.nofile < limit) {
            rlimit low = old;
            low.rlim_cur = o_.nofile;
            if (::prlimit(pid, RLIMIT_NOFILE, &low, nullptr) != 0)
                return {false, std::string("cannot lower rild's descriptor limit: ") + std::strerror(errno)};
            restore.on = true;
            limit = o_.nofile;
        }
        const size_t attempts = limit + 50;
        rlimit mine{};
        ::getrlimit(RLIMIT_NOFILE, &mine);
        if (mine.rlim_max != RLIM_INFINITY && mine.rlim_max < attempts + 64)
            return {true, "skipped: the kit cannot open more connections than rild's descriptor limit of " +
                              std::to_string(limit) + " (lower it with --nofile)"};
        mine.rlim_cur = mine.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &mine);

        // As root, the connections are held by another user that rild lets in by its group, so
        // that a client of this user must still be served; otherwise by this user, whose next
        // client must be refused at once.
        const bool other_user = ::geteuid() == 0;
        int report[2], hold[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0)
            return {false, std::string("pipe: ") + std::strerror(errno)};
        std::fflush(nullptr); // the child must not write out what the parent printed
        const pid_t holder = ::fork();
        if (holder < 0) return {false, std::string("fork: ") + std::strerror(errno)};
        if (holder == 0) {
            ::close(report[0]);
            ::close(hold[1]);
            std::string path = o_.rild;
            if (other_user) {
                // The socket's parent folders may be closed to others: it is reached from its
                // own folder, entered before the user changes.
                const size_t slash = path.rfind('/');
                if (slash != std::string::npos) {
                    if (::chdir(path.substr(0, slash + 1).c_str()) != 0) ::_exit(3);
                    path = path.substr(slash + 1);
                }
                if (::setgroups(0, nullptr) != 0 || ::setgid(gid_of(pid)) != 0 || ::setuid(65534) != 0) ::_exit(3);
            }
            std::vector<std::unique_ptr<Conn>> kept;
            Held h = hold_connections(path, attempts, kept);
            if (::write(report[1], &h, sizeof h) != static_cast<ssize_t>(sizeof h)) ::_exit(4);
            char c;
            while (::read(hold[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(hold[0]);
        Held h;
        const bool reported = ::read(report[0], &h, sizeof h) == static_cast<ssize_t>(sizeof h);
        ::close(report[0]);
        // A new client while they are held.
        Conn next(o_.rild, std::chrono::milliseconds(1000));
        const bool next_served =
            next.ok() && next.request({{"id", "next"}, {"request", "STATUS"}}, std::min(o_.timeout, std::chrono::milliseconds(5000)))
                             .has_value();
        const bool next_closed = !next_served && next.ok() && next.hung_up();
        next.close();
        ::close(hold[1]);
        int st = 0;
        ::waitpid(holder, &st, 0);
        const bool served_after = rild_serves();

        Outcome out;
        out.details = {{"descriptor_limit", limit},       {"lowered_for_the_case", restore.on},
                       {"connections", attempts},         {"holder_is_another_user", other_user},
                       {"served", h.served},              {"closed_at_once", h.closed},
                       {"left_waiting", h.waiting},       {"not_connected", h.not_connected},
                       {"next_client_served", next_served}, {"next_client_closed_at_once", next_closed},
                       {"served_after", served_after}};
        if (!reported) return {false, "the holding client ended early (exit status " + std::to_string(st) + ")", out.details};
        // Served well below the limit: the library keeps room for its own descriptors.
        const bool room_left = h.served > 0 && static_cast<size_t>(h.served) + 64 <= limit;
        const bool next_ok = other_user ? next_served : next_closed;
        out.held = h.waiting == 0 && h.not_connected == 0 && h.closed > 0 && room_left && next_ok && served_after;
        out.seen = std::to_string(attempts) + " connections at a limit of " + std::to_string(limit) + ": " +
                   std::to_string(h.served) + " served, " + std::to_string(h.closed) + " closed at once, " +
                   std::to_string(h.waiting + h.not_connected) + " left waiting; a client of " +
                   (other_user ? "another" : "the same") + " user " +
                   (next_served ? "served" : next_closed ? "refused at once" : "left waiting");
        return out;
    }

    // The effective group of a process (its group from /proc, or ours).
    static gid_t gid_of(pid_t pid)
    {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        for (std::string l; std::getline(f, l);) {
            if (l.rfind("Gid:", 0) != 0) continue;
            unsigned real = 0, effective = 0;
            if (std::sscanf(l.c_str() + 4, "%u %u", &real, &effective) == 2) return static_cast<gid_t>(effective);
        }
        return ::getegid();
    }

    // Milliseconds of a request's round trip, or nullopt when it was not answered.
    std::optional<double> timed(Conn &c, json req)
    {
        auto t0 = Clock::now();
        auto a = c.request(req, o_.timeout);
        if (!a) return std::nullopt;
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }

    static double median(std::vector<double> v)
    {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

    Outcome fanout()
    {
        if (o_.storm.empty()) return {true, "skipped: no --storm request given"};
        json storm = json::parse(o_.storm, nullptr, false);
        if (!storm.is_object()) return {false, "--storm is not a JSON object"};
        std::vector<std::unique_ptr<Conn>> readers;
        for (size_t i = 0; i < o_.fanout_clients; ++i) {
            auto c = std::make_unique<Conn>(o_.rild, std::chrono::milliseconds(1000));
            // Joined before the storm: one round trip each.
            if (!c->ok() || !c->request({{"id", "hello"}, {"request", "STATUS"}}, o_.timeout)) break;
            readers.push_back(std::move(c));
        }
        if (readers.size() < o_.fanout_clients)
            return {false, "only " + std::to_string(readers.size()) + " of " + std::to_string(o_.fanout_clients) +
                               " reading clients were served"};
        // One thread reads for all of them, so they fall behind in a storm.
        std::atomic<bool> stop{false};
        std::atomic<size_t> closed{0};
        std::thread drain([&] {
            std::vector<pollfd> fds;
            for (auto &r : readers) fds.push_back({r->fd(), POLLIN, 0});
            char b[65536];
            while (!stop.load()) {
                if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
                for (pollfd &p : fds) {
                    if (p.fd < 0 || p.revents == 0) continue;
                    ssize_t n = ::recv(p.fd, b, sizeof b, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                        p.fd = -1; // closed by rild
                        ++closed;
                    }
                }
            }
        });
        Conn asker(o_.rild), trigger(o_.rild);
        json req = o_.fanout_request;
        std::vector<double> quiet, during, storms;
        bool all_answered = true;
        for (int i = 0; i < 2 * o_.fanout_rounds && all_answered; ++i) {
            req["id"] = "quiet-" + std::to_string(i);
            auto ms = timed(asker, req);
            all_answered = ms.has_value();
            if (ms) quiet.push_back(*ms);
        }
        for (int r = 0; r < o_.fanout_rounds && all_answered; ++r) {
            storm["id"] = "storm-" + std::to_string(r);
            auto t0 = Clock::now();
            if (!trigger.send_all(storm.dump() + "\n", o_.timeout)) {
                all_answered = false;
                break;
            }
            req["id"] = "storm-" + std::to_string(r);
            auto ms = timed(asker, req);
            all_answered = ms.has_value();
            if (ms) during.push_back(*ms);
            // The storm's own answer ends the round (the trigger reads its reports meanwhile).
            auto done = trigger.request_answer(storm["id"], o_.timeout);
            all_answered = all_answered && done;
            storms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        stop = true;
        drain.join();
        const double quiet_max = quiet.empty() ? 0 : *std::max_element(quiet.begin(), quiet.end());
        const double during_max = during.empty() ? 0 : *std::max_element(during.begin(), during.end());
        Outcome out;
        out.details = {{"reading_clients", readers.size()},     {"closed_by_rild", closed.load()},
                       {"quiet_ms_median", median(quiet)},     {"quiet_ms_max", quiet_max},
                       {"storm_ms_median", median(during)},    {"storm_ms_max", during_max},
                       {"storm_round_ms_median", median(storms)}, {"allowance_ms", o_.fanout_allowance.count()}};
        out.held = all_answered && during_max <= quiet_max + static_cast<double>(o_.fanout_allowance.count());
        char seen[256];
        std::snprintf(seen, sizeof seen,
                      "with %zu reading clients: answers took %.1f ms at most without a storm, %.1f ms (median "
                      "%.1f) during one (rounds of %.0f ms)%s",
                      readers.size(), quiet_max, during_max, median(during), median(storms),
                      all_answered ? "" : "; NOT all answered");
        out.seen = seen;
        return out;
    }

    Options o_;
};

void usage(FILE *to)
{
    std::fprintf(to, "usage: ombrix-hostile [--rild <socket>] [--props <socket>] [--json] [--case <name>]...\n"
                     "       [--pipeline <json>] [--pipeline-count <n>] [--storm <json> [--storm-repeat <n>]]\n"
                     "       [--timeout <seconds>] [--idle-count <n>] [--flood-clients <n>] [--flood-bytes <n>]\n"
                     "       [--nofile <n>] [--fanout-clients <n>] [--fanout-request <json>] [--fanout-rounds <n>]\n"
                     "       [--fanout-allowance <ms>]\n"
                     "cases: deep-json pipeline slow-readers overlong stranger idle-props input-flood conn-cap fanout\n");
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
        else if (a == "--idle-count") o.idle_count = std::strtoul(value().c_str(), nullptr, 10);
        else if (a == "--flood-clients") o.flood_clients = std::strtoul(value().c_str(), nullptr, 10);
        else if (a == "--flood-bytes") o.flood_bytes = std::strtoul(value().c_str(), nullptr, 10);
        else if (a == "--nofile") o.nofile = std::strtoul(value().c_str(), nullptr, 10);
        else if (a == "--fanout-clients") o.fanout_clients = std::strtoul(value().c_str(), nullptr, 10);
        else if (a == "--fanout-request") {
            o.fanout_request = json::parse(value(), nullptr, false);
            if (!o.fanout_request.is_object()) {
                std::fprintf(stderr, "ombrix-hostile: --fanout-request takes a JSON object\n");
                return 2;
            }
        }
        else if (a == "--fanout-rounds") o.fanout_rounds = std::atoi(value().c_str());
        else if (a == "--fanout-allowance") o.fanout_allowance = std::chrono::milliseconds(std::atol(value().c_str()));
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

/*
 * What grows with the user's data, in real processes (simulator, init, rild with the library) at
 * the production log level I, each figure against a floor measured in the same run, in
 * interleaved rounds whose ratios give the median:
 *  - the SIM phonebook of 50, 250 and 1 000 entries read as the platform reads it: one SIM_IO
 *    READ RECORD of EF_ADN at a time, each record a request to rild; the floor is as many
 *    AT+CPBR round trips of the same entries straight on the AT port of a simulator of its own;
 *  - the unread sweep when the screen comes on with 10, 100 and 250 unread messages stored: from
 *    SCREEN_STATE 1 to the last RESPONSE_NEW_SMS at the client; the floor is the AT+CMGL=0 listing
 *    and one AT+CMGD per message listed, on the floor simulator's port.
 * Usage: growth_bench [rounds]   (default 7)
 */
#include "bench_report.h"
#include "stack.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

int g_rounds = 7;

/* A message as the network delivered it, with its service centre field ("How are you?"). */
const std::string kDeliverPdu = "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07";
constexpr int kAdnFile = 0x6F3A;
constexpr int kAdnRecordLength = 28;

/* One client of rild's socket: requests one at a time, and the reports that come meanwhile. */
class DaemonClient {
  public:
    explicit DaemonClient(const fs::path &socket)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~DaemonClient()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    DaemonClient(const DaemonClient &) = delete;
    DaemonClient &operator=(const DaemonClient &) = delete;
    bool connected() const { return fd_ >= 0; }

    /* Sends the request; false when the socket failed. */
    bool post(const std::string &request, const json &data)
    {
        const std::string text = json{{"id", ++id_}, {"request", request}, {"data", data}}.dump() + "\n";
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    /* Reads up to the answer of the last request posted, counting the reports named `report`
     * on the way; `onReport` gets each count as it is reached. Null when the socket failed. */
    template <typename OnReport> json answer(const char *report, OnReport &&onReport)
    {
        const std::string tag = std::string("\"unsol\":\"") + report + "\"";
        int reports = 0;
        for (;;) {
            for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
                const std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                if (line.find(tag) != std::string::npos) {
                    onReport(++reports);
                    continue;
                }
                json j = json::parse(line, nullptr, false);
                if (j.is_object() && j.value("id", -1) == id_) return j;
            }
            char buf[65536];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return nullptr;
            pending_.append(buf, static_cast<size_t>(n));
        }
    }
    json answer()
    {
        return answer("-", [](int) {});
    }

  private:
    int fd_ = -1;
    int id_ = 0;
    std::string pending_;
};

/* The AT port of a simulator, raw, for the floors: one command and its answer up to the final
 * result. */
class RawAtPort {
  public:
    explicit RawAtPort(const fs::path &node) : fd_(::open(node.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC))
    {
        if (fd_ < 0) return;
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd_, TCSANOW, &t);
    }
    ~RawAtPort()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    RawAtPort(const RawAtPort &) = delete;
    RawAtPort &operator=(const RawAtPort &) = delete;

    /* The answer up to its final result; false on an error result or a failed port. Only the
     * last whole line of what came is looked at, so a long listing costs one look per read. */
    bool command(const std::string &line, std::string &answer)
    {
        const std::string out = line + "\r";
        if (fd_ < 0 || ::write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return false;
        answer.clear();
        char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return false;
            answer.append(buf, static_cast<size_t>(n));
            if (answer.size() < 4 || !answer.ends_with("\r\n")) continue;
            const size_t from = answer.rfind("\r\n", answer.size() - 3);
            const std::string_view last =
                std::string_view(answer).substr(from == std::string::npos ? 0 : from + 2);
            if (last == "OK\r\n") return true;
            if (last == "ERROR\r\n" || last.starts_with("+CME ERROR:") || last.starts_with("+CMS ERROR:")) return false;
        }
    }
    bool command(const std::string &line)
    {
        std::string ignored;
        return command(line, ignored);
    }

  private:
    int fd_ = -1;
};

/* A simulator of its own for the floors, SIM ready, echo off, numeric errors on. */
class FloorModem {
  public:
    FloorModem()
    {
        char tmpl[] = "/tmp/ombrix-growth-floor-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return;
        root_ = tmpl;
        if (!sim_.start(root_, {"--product", "b205", "--sim", "ready"})) return;
        port_ = std::make_unique<RawAtPort>(root_ / "dev/ttyUSB2");
        ready_ = port_->command("ATE0Q0V1") && port_->command("AT+CMEE=1");
    }
    ~FloorModem()
    {
        port_.reset();
        sim_.stop();
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }
    bool ready() const { return ready_; }
    RawAtPort &port() { return *port_; }
    e2e::ModemSim &sim() { return sim_; }

  private:
    fs::path root_;
    e2e::ModemSim sim_;
    std::unique_ptr<RawAtPort> port_;
    bool ready_ = false;
};

e2e::StackOptions benchStack()
{
    e2e::StackOptions o;
    o.clock_scale = "1";
    return o;
}

/* The stack at SIM ready at the production log level, a client of rild, and the floors' modem. */
class GrowthBench : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ::setenv("OMBRIX_LOG_LEVEL", "I", 1);
        ASSERT_TRUE(e2e::start_to_sim_ready(s));
        ASSERT_TRUE(floor.ready());
        c = std::make_unique<DaemonClient>(s.root() / "dev/socket/rild");
        ASSERT_TRUE(c->connected());
    }
    void TearDown() override { e2e::expect_no_violations(s); }

    e2e::Stack s{benchStack()};
    FloorModem floor;
    std::unique_ptr<DaemonClient> c;
};

/* Each side's time per round: side 0 is the figure, the others its floors. */
using Sides = std::vector<std::function<double()>>;
struct Rounds {
    std::vector<std::vector<double>> times;
    double median(size_t side) const { return bench::median(times[side]); }
    /* The median of the rounds' ratios of the figure to that floor. */
    double ratio(size_t side) const
    {
        std::vector<double> r;
        for (size_t i = 0; i < times[0].size(); ++i) r.push_back(times[0][i] / times[side][i]);
        return bench::median(r);
    }
};

/* Runs `rounds` rounds of the figure and its floors, each round `repeats` turns of every side
 * summed, the order turned each turn so that load that comes and goes falls on all alike;
 * false when one side failed. */
bool interleave(int rounds, const Sides &sides, Rounds &out, int repeats = 1)
{
    out.times.assign(sides.size(), {});
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> total(sides.size(), 0);
        for (int turn = 0; turn < repeats; ++turn)
            for (size_t k = 0; k < sides.size(); ++k) {
                const size_t side = (static_cast<size_t>(r + turn) + k) % sides.size();
                const double t = sides[side]();
                if (t <= 0) return false;
                total[side] += t;
            }
        for (size_t side = 0; side < sides.size(); ++side) out.times[side].push_back(total[side]);
    }
    return true;
}

/* The whole phonebook file read one record at a time, as the platform reads it; the seconds it
 * took, or -1 when a record did not come as a record. */
double readPhonebookThroughRild(DaemonClient &c, int entries)
{
    const auto start = bench::Clock::now();
    for (int record = 1; record <= entries; ++record) {
        if (!c.post("SIM_IO", {{"command", 178}, {"fileid", kAdnFile}, {"path", "3F007F10"}, {"p1", record},
                               {"p2", 4}, {"p3", kAdnRecordLength}}))
            return -1;
        const json a = c.answer();
        if (!a.is_object() || a.value("error", "") != "RIL_E_SUCCESS") return -1;
        const json d = a.value("response", json());
        if (!d.is_object() || d.value("sw1", 0) != 0x90 || d.value("simResponse", "").size() != 2 * kAdnRecordLength)
            return -1;
    }
    return bench::seconds_since(start);
}

/* The same entries, each with one AT+CPBR round trip on the floor modem's port; with
 * `charsetAround`, each also between the selection of UCS2 and that of IRA again, the commands
 * the library sends for a record. */
double readPhonebookOnThePort(RawAtPort &port, int entries, bool charsetAround = false)
{
    const auto start = bench::Clock::now();
    std::string answer;
    for (int record = 1; record <= entries; ++record) {
        if (charsetAround && !port.command("AT+CSCS=\"UCS2\"")) return -1;
        if (!port.command("AT+CPBR=" + std::to_string(record), answer) || answer.find("+CPBR: ") == std::string::npos)
            return -1;
        if (charsetAround && !port.command("AT+CSCS=\"IRA\"")) return -1;
    }
    const double seconds = bench::seconds_since(start);
    /* The names of the plain reads come as UCS2 hex text, as the library reads them. */
    return charsetAround && !port.command("AT+CSCS=\"UCS2\"") ? -1 : seconds;
}

::testing::AssertionResult fillPhonebook(e2e::ModemSim &sim, int entries)
{
    for (const std::vector<std::string> &control :
         {std::vector<std::string>{"phonebook", "size", std::to_string(entries)},
          std::vector<std::string>{"phonebook", "fill", std::to_string(entries)}})
        if (e2e::RunResult r = sim.ctl(control); r.exit_code != 0)
            return ::testing::AssertionFailure() << "modemctl " << control[0] << " " << control[1] << ": " << r.out << r.err;
    return ::testing::AssertionSuccess();
}

TEST_F(GrowthBench, PhonebookReadRecordByRecordAgainstAtCpbrRoundTrips)
{
    /* The library reads the names as UCS2 hex text: the floor's answers are as long. */
    ASSERT_TRUE(floor.port().command("AT+CSCS=\"UCS2\""));

    for (int entries : {50, 250, 1000}) {
        ASSERT_TRUE(fillPhonebook(s.modem(), entries));
        ASSERT_TRUE(fillPhonebook(floor.sim(), entries));
        /* Warm-up: the library asks once for the modem's name coding and character set. */
        ASSERT_GT(readPhonebookThroughRild(*c, std::min(entries, 50)), 0);
        ASSERT_GT(readPhonebookOnThePort(floor.port(), std::min(entries, 50)), 0);
        Sides sides = {[&] { return readPhonebookThroughRild(*c, entries); },
                       [&] { return readPhonebookOnThePort(floor.port(), entries); }};
        const bool judged = entries == 1000;
        if (judged) sides.push_back([&] { return readPhonebookOnThePort(floor.port(), entries, true); });
        Rounds r;
        ASSERT_TRUE(interleave(g_rounds, sides, r)) << entries << " entries";
        const std::string n = std::to_string(entries);
        const std::string what = "Phonebook of " + n + " entries through rild (SIM_IO READ RECORD of EF_ADN, one at a time)";
        const double ratio = r.ratio(1);
        bench::row(what + ", vs " + n + " AT+CPBR round trips on the simulator's AT port",
                   bench::fmt(r.median(0) * 1e3, 1, "ms"), bench::fmt(r.median(1) * 1e3, 1, "ms"), ratio,
                   judged ? "<= 1.5" : "report", judged ? bench::met(ratio <= 1.5) : "-");
        if (judged)
            bench::row(what + ", vs the library's own commands on the port: AT+CSCS=\"UCS2\", AT+CPBR, AT+CSCS=\"IRA\" each",
                       bench::fmt(r.median(0) * 1e3, 1, "ms"), bench::fmt(r.median(2) * 1e3, 1, "ms"), r.ratio(2),
                       "report", "-");
    }
}

/* Stores `count` unread messages in the modem's memory, unannounced. */
::testing::AssertionResult storeUnread(e2e::ModemSim &sim, int count)
{
    std::vector<std::string> control = {"sms", "store"};
    control.insert(control.end(), static_cast<size_t>(count), kDeliverPdu);
    e2e::RunResult r = sim.ctl(control);
    if (r.exit_code != 0) return ::testing::AssertionFailure() << "modemctl sms store: " << r.out << r.err;
    return ::testing::AssertionSuccess();
}

/* The seconds from SCREEN_STATE 1 to the count-th RESPONSE_NEW_SMS at the client; -1 when fewer
 * came before the request's answer, or when it failed to arrive. */
double sweepThroughRild(e2e::Stack &s, DaemonClient &c, int count)
{
    if (!storeUnread(s.modem(), count)) return -1;
    bench::Clock::time_point last{};
    const auto start = bench::Clock::now();
    if (!c.post("SCREEN_STATE", json::array({1}))) return -1;
    int reported = 0;
    /* Its own answer fails afterwards (no packet context is defined): the sweep comes first. */
    const json a = c.answer("RESPONSE_NEW_SMS", [&](int n) {
        reported = n;
        if (n == count) last = bench::Clock::now();
    });
    if (!a.is_object() || reported != count) return -1;
    /* The platform acknowledges every message it was given; until then rild keeps each for the
     * next client. Outside the measured time, as the acknowledgements follow the reports. */
    for (int i = 0; i < count; ++i) {
        if (!c.post("SMS_ACKNOWLEDGE", json::array({1, 0})) || !c.answer().is_object()) return -1;
    }
    return std::chrono::duration<double>(last - start).count();
}

/* The least the sweep's job takes on the port: the listing, and each message listed deleted.
 * With `asTheLibrary`, the commands the library sends up to its last report instead: the
 * storages selected first, and the clock stopped before the last deletion. */
double sweepOnThePort(FloorModem &floor, int count, bool asTheLibrary = false)
{
    if (!storeUnread(floor.sim(), count)) return -1;
    const auto start = bench::Clock::now();
    if (asTheLibrary && !floor.port().command("AT+CPMS=\"ME\",\"ME\",\"ME\"")) return -1;
    std::string listing;
    if (!floor.port().command("AT+CMGL=0", listing)) return -1;
    std::vector<int> indices;
    for (size_t at = 0; (at = listing.find("+CMGL: ", at)) != std::string::npos; at += 7)
        indices.push_back(std::atoi(listing.c_str() + at + 7));
    double seconds = -1;
    for (size_t i = 0; i < indices.size(); ++i) {
        if (asTheLibrary && i + 1 == indices.size()) seconds = bench::seconds_since(start);
        if (!floor.port().command("AT+CMGD=" + std::to_string(indices[i]))) return -1;
    }
    if (!asTheLibrary) seconds = bench::seconds_since(start);
    return static_cast<int>(indices.size()) == count ? seconds : -1;
}

TEST_F(GrowthBench, UnreadSweepAtScreenOnAgainstListingAndDeletions)
{
    ASSERT_TRUE(floor.port().command("AT+CMGF=0"));
    /* 250 messages need a memory that holds them; the modem is given the most the model allows. */
    for (e2e::ModemSim *sim : {&s.modem(), &floor.sim()})
        ASSERT_EQ(sim->ctl({"sms", "capacity", "255"}).exit_code, 0);
    ASSERT_GT(sweepThroughRild(s, *c, 10), 0); /* warm-up */
    ASSERT_GT(sweepOnThePort(floor, 10), 0);

    for (int count : {10, 100, 250}) {
        /* A round sums sweeps of about 1 000 messages on each side, taken in turns: a sweep of 10
         * lasts about a millisecond, which one preemption would double. */
        const int sweeps = std::max(1, 1000 / count);
        const bool largest = count == 250;
        Sides sides = {[&] { return sweepThroughRild(s, *c, count); }, [&] { return sweepOnThePort(floor, count); }};
        if (largest) sides.push_back([&] { return sweepOnThePort(floor, count, true); });
        Rounds r;
        ASSERT_TRUE(interleave(g_rounds, sides, r, sweeps)) << count << " messages";
        const std::string n = std::to_string(count);
        const std::string what = "Unread sweep at screen on, " + n + " messages: SCREEN_STATE 1 to the " + n +
                                 "th RESPONSE_NEW_SMS at the client";
        const double ratio = r.ratio(1);
        const auto perSweep = [&](size_t side) { return bench::fmt(r.median(side) / sweeps * 1e3, 2, "ms"); };
        bench::row(what + ", vs AT+CMGL=0 and " + n + " AT+CMGD on the simulator's AT port", perSweep(0), perSweep(1),
                   ratio, "<= 1.5", bench::met(ratio <= 1.5));
        if (largest)
            bench::row(what + ", vs the library's commands up to its last report on the port (AT+CPMS, AT+CMGL=0, " +
                           std::to_string(count - 1) + " AT+CMGD)",
                       perSweep(0), perSweep(2), r.ratio(2), "report", "-");
    }
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) g_rounds = std::max(1, std::atoi(argv[1]));
    return RUN_ALL_TESTS();
}

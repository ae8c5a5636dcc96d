// The modem simulator as the library meets it: a real process, its sysfs tree, its ptys.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "sim_process.h"

namespace fs = std::filesystem;
using simtest::PortClient;
using simtest::SimProcess;

namespace {

// A file that cannot be opened gives an empty string, so a missing sysfs attribute shows up as a
// failed comparison and not as an exception.
std::string read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Parsing runs with exceptions off: output that is not JSON gives a discarded value instead of a
// throw.
nlohmann::json status_of(const SimProcess &sim)
{
    simtest::CommandResult r = sim.ctl({"--json", "status"});
    EXPECT_EQ(r.exit_status, 0);
    return nlohmann::json::parse(r.out, nullptr, false);
}

// What the library's start-up probe does: the entries of sys/bus/usb/devices that hold an idVendor.
std::vector<std::pair<std::string, std::string>> devices_with_vendor(const fs::path &bus)
{
    std::vector<std::pair<std::string, std::string>> found;
    DIR *d = opendir(bus.c_str());
    if (d == nullptr) return found;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        // Links must pass as well as directories, since the devices are symbolic links here.
        // Interface links pass too and drop out at the idVendor check.
        if (e->d_type != DT_DIR && e->d_type != DT_LNK) continue;
        fs::path vendor = bus / name / "idVendor";
        if (access(vendor.c_str(), R_OK) == 0) found.emplace_back(name, read_file(vendor));
    }
    closedir(d);
    return found;
}

// The default ports the library picks from the product ID at start-up: the simulator's
// interface numbering must land on them.
struct ModelCase {
    const char *product;
    int interfaces;
    const char *at_tty;
    const char *data_tty;
};

// GoogleTest finds this by argument-dependent lookup and prints the product in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const ModelCase &m, std::ostream *os) { *os << m.product; }

// Interface n carries ttyUSBn, so b205 with 5 interfaces has ttyUSB0 to ttyUSB4, with AT on 2 and
// data on 4. The port order differs between models: b202 has its data port on 0, below its AT
// port.
const ModelCase kModels[] = {
    {"b201", 3, "ttyUSB1", "ttyUSB2"}, {"b202", 3, "ttyUSB2", "ttyUSB0"}, {"b203", 3, "ttyUSB1", "ttyUSB2"},
    {"b204", 3, "ttyUSB1", "ttyUSB2"}, {"b205", 5, "ttyUSB2", "ttyUSB4"}, {"b206", 4, "ttyUSB1", "ttyUSB3"},
    {"b207", 3, "ttyUSB2", "ttyUSB0"}, {"b208", 3, "ttyUSB2", "ttyUSB0"}, {"b209", 3, "ttyUSB1", "ttyUSB2"},
};

class ModelLayout : public ::testing::TestWithParam<ModelCase> {};

// Each model gets a simulator of its own. The tree is checked first, then the AT port is used for
// real, and last the status report must name the same two ports.
TEST_P(ModelLayout, SysfsDeviceInterfacesAndTtyNodesMatchTheModel)
{
    const ModelCase &m = GetParam();
    SimProcess sim({"--product", m.product});
    ASSERT_TRUE(sim.ready());
    const fs::path bus = sim.path("sys/bus/usb/devices");

    // Exactly one device of the maker's vendor (lower case, as the kernel writes it); the root
    // hub is there too and is another vendor's.
    auto devices = devices_with_vendor(bus);
    // Two entries: the root hub and the modem. Interfaces are listed in the same directory but
    // have no idVendor, so they are not counted.
    ASSERT_EQ(devices.size(), 2u);
    int ours = 0;
    for (const auto &[name, vendor] : devices) {
        if (vendor == "3d41\n") {
            EXPECT_EQ(name, "1-1");
            ++ours;
        }
    }
    EXPECT_EQ(ours, 1);

    const fs::path dev = bus / "1-1";
    EXPECT_TRUE(fs::is_symlink(dev));
    EXPECT_EQ(read_file(dev / "idProduct"), std::string(m.product) + "\n");
    EXPECT_EQ(read_file(dev / "bConfigurationValue"), "1\n");
    // std::stoi stops at the newline that ends the attribute, so the text needs no trimming.
    EXPECT_EQ(std::stoi(read_file(dev / "bNumInterfaces")), m.interfaces);

    for (int n = 0; n < m.interfaces; ++n) {
        std::string iface = "1-1:1." + std::to_string(n);
        std::string tty = "ttyUSB" + std::to_string(n);
        SCOPED_TRACE(iface);
        // Interfaces sit inside the device directory and are entries of the bus list as well,
        // without an idVendor of their own.
        EXPECT_TRUE(fs::is_directory(dev / iface / tty));
        EXPECT_TRUE(fs::is_symlink(bus / iface));
        EXPECT_TRUE(fs::is_directory(bus / iface / tty));
        EXPECT_FALSE(fs::exists(bus / iface / "idVendor"));
        EXPECT_TRUE(fs::is_symlink(sim.path("dev/" + tty)));
    }

    // The AT port answers on the node the default port table names; the data port is a tty too.
    PortClient at(sim.path(std::string("dev/") + m.at_tty));
    ASSERT_TRUE(at.is_open());
    // With echo on, the command comes back first: "AT\r" from the echo, then "\r\nOK\r\n" from the
    // answer.
    EXPECT_EQ(at.exchange("AT"), "AT\r\r\nOK\r\n");
    PortClient data(sim.path(std::string("dev/") + m.data_tty));
    ASSERT_TRUE(data.is_open());

    nlohmann::json st = status_of(sim);
    // The status gives the ports as /dev/ paths, without the temporary root in front.
    EXPECT_EQ(st["status"]["at_port"], std::string("/dev/") + m.at_tty);
    EXPECT_EQ(st["status"]["data_port"], std::string("/dev/") + m.data_tty);
}

// The product becomes the suffix of the test name, so one model can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(AllNine, ModelLayout, ::testing::ValuesIn(kModels),
                         [](const auto &param_info) { return std::string(param_info.param.product); });

class AtPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.ready());
        ASSERT_TRUE(at.is_open());
    }
    bool ctl_ok(const std::vector<std::string> &args) { return sim.ctl(args).exit_status == 0; }

    // The order of these two members matters: the port's path comes from sim, and its node exists
    // only once the simulator is up. Destruction runs in reverse, so the port closes before the
    // simulator is stopped.
    SimProcess sim;  // b205: AT on ttyUSB2
    PortClient at{sim.path("dev/ttyUSB2")};
};

// ATE0Q0V1 is itself still echoed, because the echo happens before the command takes effect; the
// next AT comes back without it.
TEST_F(AtPortTest, EchoesUntilATE0Q0V1ThenAnswersFramedResults)
{
    EXPECT_EQ(at.exchange("AT"), "AT\r\r\nOK\r\n");
    EXPECT_EQ(at.exchange("ATE0Q0V1"), "ATE0Q0V1\r\r\nOK\r\n");
    EXPECT_EQ(at.exchange("AT"), "\r\nOK\r\n");
    EXPECT_EQ(at.exchange("AT+CFUN?"), "\r\n+CFUN: 1\r\n\r\nOK\r\n");
}

TEST_F(AtPortTest, AnswersTheInitialisationSequence)
{
    // The commands the library's start-up sends, each of which the modem accepts.
    const char *const accepted[] = {
        "AT",        "ATE0Q0V1",  "ATS0=0",   "AT+CMEE=1",   "AT+CREG=2",  "AT+CREG=1",   "AT+CGREG=1",
        "AT+CCWA=1", "AT+CMOD=0", "AT+CMUT=0", "AT+CSSN=0,1", "AT+COLP=0", "AT+CUSD=1",   "AT+CGEREP=1,0",
        "AT+CMGF=0", "AT+CFUN=1", "AT+CTZR=1", "AT+CTZU=1",   "AT+CNMI=3,1,0,2,0",        "AT+CPMS=\"ME\",\"ME\",\"ME\"",
        "AT+CMGL=0", "AT+JVOCCH=0", "AT+JVOCCH=3", "AT+CFUN=4",
    };
    // Only the last 6 bytes are compared, because the first two commands are still echoed and some
    // of the others may answer with extra lines. The size test keeps the subtraction from wrapping
    // on a short reply.
    for (const char *cmd : accepted) {
        std::string reply = at.exchange(cmd);
        EXPECT_TRUE(reply.size() >= 6 && reply.compare(reply.size() - 6, 6, "\r\nOK\r\n") == 0)
            << cmd << " -> " << reply;
    }
    // Echo has been off since the second command of the table, so from here on replies can be
    // compared in full.
    EXPECT_EQ(at.exchange("AT+CMGL=0"), "\r\nOK\r\n");  // no stored messages: no listing lines
    EXPECT_EQ(at.exchange("AT+CSMS=0"), "\r\n+CSMS: 1,1,1\r\n\r\nOK\r\n");
    std::string menu = at.exchange("AT+JSTM");
    EXPECT_EQ(menu.rfind("\r\n+JSTM: D0", 0), 0u) << menu;
    EXPECT_NE(menu.find("\r\n\r\nOK\r\n"), std::string::npos);
}

TEST_F(AtPortTest, CpinReportsEachSimStateAndCmeeSelectsTheErrorForm)
{
    at.exchange("ATE0Q0V1");
    struct Case {
        const char *state;
        const char *reply;
    };
    // "absent" comes last on purpose: the card is then still out when AT+CMEE=1 is sent below, and
    // the same query shows the numeric form of the same error.
    const Case cases[] = {
        {"ready", "\r\n+CPIN: READY\r\n\r\nOK\r\n"},         {"pin", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n"},
        {"puk", "\r\n+CPIN: SIM PUK\r\n\r\nOK\r\n"},         {"phnet", "\r\n+CPIN: PH-NET PIN\r\n\r\nOK\r\n"},
        {"absent", "\r\nERROR\r\n"},  // numeric codes only once AT+CMEE=1 asked for them
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(ctl_ok({"sim", c.state}));
        EXPECT_EQ(at.exchange("AT+CPIN?"), c.reply) << c.state;
    }
    EXPECT_EQ(at.exchange("AT+CMEE=1"), "\r\nOK\r\n");
    EXPECT_EQ(at.exchange("AT+CPIN?"), "\r\n+CME ERROR: 10\r\n");
    // Toolkit and subscriber identity need the card as well.
    EXPECT_EQ(at.exchange("AT+JSTM"), "\r\n+CME ERROR: 10\r\n");
    // Code 10 means no SIM is inserted, 11 that its PIN is required. With a locked card back in
    // the slot, the error therefore changes from 10 to 11.
    ASSERT_TRUE(ctl_ok({"sim", "pin"}));
    EXPECT_EQ(at.exchange("AT+CIMI"), "\r\n+CME ERROR: 11\r\n");
}

// The command and the power control act on one shared state: "power off" reads back as +CFUN: 4,
// just like AT+CFUN=4, and "power on" as 1.
TEST_F(AtPortTest, CfunFollowsCommandsAndThePowerControl)
{
    at.exchange("ATE0Q0V1");
    at.exchange("AT+CMEE=1");
    EXPECT_EQ(at.exchange("AT+CFUN=4"), "\r\nOK\r\n");
    EXPECT_EQ(at.exchange("AT+CFUN?"), "\r\n+CFUN: 4\r\n\r\nOK\r\n");
    EXPECT_EQ(at.exchange("AT+CFUN=1"), "\r\nOK\r\n");
    EXPECT_EQ(at.exchange("AT+CFUN?"), "\r\n+CFUN: 1\r\n\r\nOK\r\n");
    ASSERT_TRUE(ctl_ok({"power", "off"}));
    EXPECT_EQ(at.exchange("AT+CFUN?"), "\r\n+CFUN: 4\r\n\r\nOK\r\n");
    ASSERT_TRUE(ctl_ok({"power", "on"}));
    EXPECT_EQ(at.exchange("AT+CFUN?"), "\r\n+CFUN: 1\r\n\r\nOK\r\n");
    // A level the modem does not accept gives a numeric error only because AT+CMEE=1 was sent at
    // the start of the test.
    EXPECT_EQ(at.exchange("AT+CFUN=7"), "\r\n+CME ERROR: 50\r\n");
}

TEST_F(AtPortTest, UnknownOrMalformedCommandsGetError)
{
    at.exchange("ATE0");
    // The last entry shows that an error ends the whole line: +CPIN? after the semicolon gives no
    // output, and there is a single ERROR.
    for (const char *cmd : {"AT+NOSUCH", "ATX9", "AT#", "AT+CMGF=?x", "AT+NOSUCH;+CPIN?"})
        EXPECT_EQ(at.exchange(cmd), "\r\nERROR\r\n") << cmd;
    // Several commands on one line run in order.
    EXPECT_EQ(at.exchange("AT+CREG=2;+CREG?"), "\r\n+CREG: 2,1,\"25AF\",\"0001B2C3\"\r\n\r\nOK\r\n");
}

TEST_F(AtPortTest, PacketServiceFollowsThePasControl)
{
    at.exchange("ATE0");
    EXPECT_EQ(at.exchange("AT+JPAS?"), "\r\n+JPAS: \"HSPA\",\"CS_PS\"\r\n\r\nOK\r\n");
    ASSERT_TRUE(ctl_ok({"pas", "3G", "CS_ONLY"}));
    EXPECT_EQ(at.exchange("AT+JPAS?"), "\r\n+JPAS: \"3G\",\"CS_ONLY\"\r\n\r\nOK\r\n");
    // Refused are a missing domain, an unknown domain, and a name with a quote in it, which would
    // end the quoted field of the reply early.
    for (const std::vector<std::string> &bad : std::vector<std::vector<std::string>>{
             {"pas", "3G"}, {"pas", "3G", "ANY"}, {"pas", "3\"G", "CS_PS"}})
        EXPECT_FALSE(ctl_ok(bad)) << bad[1];
    // The refused requests must have changed nothing, so the status still shows the domain of the
    // last accepted one.
    nlohmann::json st = nlohmann::json::parse(sim.ctl({"--json", "status"}).out, nullptr, false);
    EXPECT_EQ(st["status"]["network"]["pas_domain"], "CS_ONLY") << st.dump();
}

// No command is sent on the port beforehand, so there is no echo or answer that the report could
// be mixed up with.
TEST_F(AtPortTest, UnsolicitedLineArrivesFramed)
{
    ASSERT_TRUE(ctl_ok({"unsol", "+CREG: 1,\"25AF\",\"0001B2C3\""}));
    EXPECT_EQ(at.read_bytes(28), "\r\n+CREG: 1,\"25AF\",\"0001B2C3\"\r\n");
}

TEST_F(AtPortTest, SilentModemReadsButAnswersNothingUntilItSpeaks)
{
    at.exchange("ATE0");
    ASSERT_TRUE(ctl_ok({"silent"}));
    at.send_line("AT+CFUN?");
    // This read waits out the full 500 ms, as its stop condition never holds; an empty result
    // means that not even an echo came.
    EXPECT_EQ(at.read_for(500), "");
    ASSERT_TRUE(ctl_ok({"speak"}));
    // The command sent while silent is lost, not answered late.
    EXPECT_EQ(at.exchange("AT"), "\r\nOK\r\n");
    nlohmann::json log = nlohmann::json::parse(sim.ctl({"--json", "log"}).out, nullptr, false);
    ASSERT_TRUE(log.contains("log"));
    // The history records what the modem received, not what it answered, so the command sent
    // during the silence is listed too.
    EXPECT_EQ(log["log"], nlohmann::json({"ATE0", "AT+CFUN?", "AT"}));
}

// The inputs vary the form on purpose: one and two quoted values, a lower-case command, a second
// command after a semicolon, and spaces around the equals sign. The replies do not matter, only
// what is recorded.
TEST_F(AtPortTest, SecretsNeverReachTheLogOrTheCommandHistory)
{
    at.exchange("ATE0");
    at.exchange("AT+CPIN=\"73914826\"");
    at.exchange("AT+CPIN=\"58203716\",\"46190375\"");
    at.exchange("AT+clck=\"SC\",1,\"91827364\";+CPWD=\"SC\",\"63728190\",\"28461937\"");
    at.exchange("AT+CPIN2 = \"30571946\"");
    // A report injected by hand goes through the "control:" and "send" lines of the log.
    ASSERT_TRUE(ctl_ok({"unsol", "+CPIN=\"82640175\""}));
    nlohmann::json log = nlohmann::json::parse(sim.ctl({"--json", "log"}).out, nullptr, false);
    ASSERT_TRUE(log.contains("log"));
    // The mask is four stars for values of eight digits, so it does not give away their length.
    // Arguments such as "SC" and 1 stay readable.
    EXPECT_EQ(log["log"], nlohmann::json({"ATE0", "AT+CPIN=\"****\"", "AT+CPIN=\"****\",\"****\"",
                                          "AT+clck=\"SC\",1,\"****\";+CPWD=\"SC\",\"****\",\"****\"",
                                          "AT+CPIN2 =\"****\""}));
    std::string file = read_file(sim.path("sim.log"));
    EXPECT_NE(file.find("control: unsol +CPIN=\"****\""), std::string::npos) << file;
    // The file is searched for the bare digits, so a value would be found in whatever line or form
    // it was written.
    for (const char *secret : {"73914826", "58203716", "46190375", "91827364", "63728190", "28461937", "30571946",
                               "82640175"})
        EXPECT_EQ(file.find(secret), std::string::npos) << secret;
}

TEST_F(AtPortTest, LateModemAnswersAfterTheDelay)
{
    at.exchange("ATE0");
    ASSERT_TRUE(ctl_ok({"late", "400"}));
    at.send_line("AT");
    EXPECT_EQ(at.read_for(100), "");  // the delay is a lower bound, so this holds on any machine
    // The first read took nothing, so the whole answer is still to come and can be compared in
    // full.
    EXPECT_EQ(at.read_until_final(), "\r\nOK\r\n");
}

TEST_F(AtPortTest, GarbageIsSentRawAndTheNextCommandStillWorks)
{
    at.exchange("ATE0");
    ASSERT_TRUE(ctl_ok({"garbage", "hex", "41420d0a"}));
    // The hex digits become the bytes 41 42 0d 0a and arrive as they are, without the CR LF that
    // frames an unsolicited line.
    EXPECT_EQ(at.read_bytes(4), "AB\r\n");
    ASSERT_TRUE(ctl_ok({"garbage", "8192"}));
    std::string noise = at.read_bytes(8192);
    // read_bytes() may return more than asked, so the exact size also shows that nothing was added
    // around the noise.
    EXPECT_EQ(noise.size(), 8192u);
    // Without CR or LF the noise forms one unfinished line, and the CR LF that opens the next
    // answer is what ends it.
    EXPECT_EQ(noise.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(at.exchange("AT"), "\r\nOK\r\n");
    EXPECT_NE(sim.ctl({"garbage", "zz"}).exit_status, 0);
}

// The unsolicited lines of a storm, one per element, from the framed bytes read.
std::vector<std::string> storm_lines(const std::string &bytes)
{
    std::vector<std::string> lines;
    // Each line has CR LF on both sides, so between two lines there is an empty piece, which is
    // skipped: "\r\n+A\r\n\r\n+B\r\n" gives "+A" and "+B". Text after the last CR LF is dropped.
    size_t start = 0;
    for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
        if (end > start) lines.push_back(bytes.substr(start, end - start));
    return lines;
}

TEST_F(AtPortTest, StormSendsSeededMixedLinesWithAnnouncementsOnlyWhenAsked)
{
    at.exchange("ATE0");
    // Reads for a fixed 300 ms and not for a number of lines, so surplus lines would be seen as
    // well. The exact comparison of the AT answer then shows that no storm bytes were left over.
    auto storm = [&](const std::vector<std::string> &args) {
        EXPECT_TRUE(ctl_ok(args));
        std::vector<std::string> lines = storm_lines(at.read_for(300));
        // The port still answers commands at once after a storm.
        EXPECT_EQ(at.exchange("AT"), "\r\nOK\r\n");
        return lines;
    };
    const std::vector<std::string> plain = storm({"storm", "200", "7"});
    // Asserted rather than expected, since the comparisons that follow mean little with a wrong
    // count.
    ASSERT_EQ(plain.size(), 200u);
    EXPECT_EQ(storm({"storm", "200", "7"}), plain);  // the same seed, the same lines
    EXPECT_NE(storm({"storm", "200", "8"}), plain);
    std::set<std::string> kinds;
    // The kind is the text before the first colon or space, so "+CREG: 1" gives "+CREG". A line
    // with neither is taken whole, because find_first_of() then returns npos.
    for (const std::string &l : plain) kinds.insert(l.substr(0, l.find_first_of(": ")));
    EXPECT_GE(kinds.size(), 10u);
    for (const char *announcement : {"+CMTI", "+CDSI", "+CBMI"}) EXPECT_EQ(kinds.count(announcement), 0u);

    size_t announcements = 0;
    for (const std::string &l : storm({"storm", "200", "7", "sms"}))
        if (l.rfind("+CMTI:", 0) == 0 || l.rfind("+CDSI:", 0) == 0 || l.rfind("+CBMI:", 0) == 0) ++announcements;
    EXPECT_GT(announcements, 0u);

    // Covers a missing count, counts of 0 and 10001, text as a count, a negative seed, and a third
    // argument other than "sms". The first element spells out its type so that the braced list can
    // be deduced.
    for (const std::vector<std::string> &bad :
         {std::vector<std::string>{"storm"}, {"storm", "0"}, {"storm", "10001"}, {"storm", "x"}, {"storm", "5", "-1"},
          {"storm", "5", "1", "2"}, {"storm", "sms"}})
        EXPECT_NE(sim.ctl(bad).exit_status, 0) << bad.size();
}

TEST_F(AtPortTest, UnplugEndsReadsAndRemovesTheDeviceReplugBringsItBack)
{
    const fs::path bus = sim.path("sys/bus/usb/devices");
    ASSERT_TRUE(ctl_ok({"unplug"}));
    std::string end = at.read_until_end();
    EXPECT_TRUE(end == "EOF" || end == "EIO") << end;
    EXPECT_FALSE(fs::exists(bus / "1-1"));
    EXPECT_FALSE(fs::exists(bus / "1-1:1.2"));
    // is_symlink() looks at the link itself. exists() follows it and would also be false for a
    // dangling link left behind.
    EXPECT_FALSE(fs::is_symlink(sim.path("dev/ttyUSB2")));
    EXPECT_TRUE(fs::exists(bus / "usb1"));  // the bus stays
    EXPECT_FALSE(status_of(sim)["status"]["plugged"].get<bool>());
    // With the device gone there is no port to send a report on, so the request must fail and not
    // be kept for later.
    EXPECT_NE(sim.ctl({"unsol", "RING"}).exit_status, 0);

    ASSERT_TRUE(ctl_ok({"replug"}));
    EXPECT_EQ(read_file(bus / "1-1/idProduct"), "b205\n");
    EXPECT_TRUE(fs::is_directory(bus / "1-1/1-1:1.2/ttyUSB2"));
    // A new client is needed: the descriptor in the fixture stays bound to the terminal that has
    // ended, even though the path is the same.
    PortClient again(sim.path("dev/ttyUSB2"));
    ASSERT_TRUE(again.is_open());
    // A replugged modem has restarted: echo is on again.
    EXPECT_EQ(again.exchange("AT"), "AT\r\r\nOK\r\n");
}

// The fixture starts as b205 with five interfaces and b201 has three, so interface 1-1:1.4 and
// ttyUSB4 must vanish while the AT port moves from ttyUSB2 to ttyUSB1.
TEST_F(AtPortTest, ModelSwitchReplugsAsTheOtherProduct)
{
    ASSERT_TRUE(ctl_ok({"model", "b201"}));
    EXPECT_EQ(at.read_until_end() != "timeout", true);
    const fs::path bus = sim.path("sys/bus/usb/devices");
    EXPECT_EQ(read_file(bus / "1-1/idProduct"), "b201\n");
    EXPECT_FALSE(fs::exists(bus / "1-1:1.4"));
    EXPECT_FALSE(fs::is_symlink(sim.path("dev/ttyUSB4")));
    PortClient b201_at(sim.path("dev/ttyUSB1"));
    ASSERT_TRUE(b201_at.is_open());
    EXPECT_EQ(b201_at.exchange("AT+CGMM"), "AT+CGMM\r\r\nOMBRIX-K1\r\n\r\nOK\r\n");
    EXPECT_NE(sim.ctl({"model", "b299"}).exit_status, 0);
}

// Echo, function level and silence are all moved off their defaults first. After the reset, one
// query shows all three restored: it is answered at all, with its echo, and with level 1.
TEST_F(AtPortTest, ResetRestoresPowerOnDefaultsAndEndsSilence)
{
    at.exchange("ATE0");
    at.exchange("AT+CFUN=4");
    ASSERT_TRUE(ctl_ok({"silent"}));
    ASSERT_TRUE(ctl_ok({"sim", "pin"}));
    ASSERT_TRUE(ctl_ok({"reset"}));
    EXPECT_NE(at.read_until_end(), "timeout");
    PortClient again(sim.path("dev/ttyUSB2"));
    ASSERT_TRUE(again.is_open());
    EXPECT_EQ(again.exchange("AT+CFUN?"), "AT+CFUN?\r\r\n+CFUN: 1\r\n\r\nOK\r\n");
    // The card stays in its slot across the reset.
    EXPECT_EQ(again.exchange("AT+CPIN?"), "AT+CPIN?\r\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
}

// What a script with socat or nc does: plain-text and JSON lines, then the end of its input.
TEST(ControlSocket, AnswersPlainAndJsonLinesOnePerLine)
{
    // The socket is used directly, without the control tool, so the line format itself is under
    // test.
    SimProcess sim;
    ASSERT_TRUE(sim.ready());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = sim.path("run/modem-sim.sock").string();
    // The copy includes the ending NUL and relies on a short root: 22 characters of root and 19 of
    // "/run/modem-sim.sock" make 42 bytes with the NUL, within the 108 of sun_path on Linux.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // The third request is valid JSON with a number for the command: it must fail alone and not
    // stop the fourth, which has quotes and a CR before its newline.
    const std::string requests = "sim puk\n{\"cmd\":\"status\"}\n{\"cmd\": 5}\nunsol \"RING\"\r\n";
    ASSERT_EQ(write(fd, requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
    // Closing only the write side marks the end of the requests and leaves the replies readable;
    // the loop below runs until the simulator closes its side.
    shutdown(fd, SHUT_WR);
    std::string replies;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) replies.append(buf, static_cast<size_t>(n));
    close(fd);

    std::vector<nlohmann::json> lines;
    std::istringstream in(replies);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line, nullptr, false));
    ASSERT_EQ(lines.size(), 4u) << replies;
    EXPECT_EQ(lines[0]["ok"], true);
    // The status request sees the card state set by the line before it, so the lines take effect
    // in order.
    EXPECT_EQ(lines[1]["status"]["sim"], "puk");
    EXPECT_EQ(lines[2]["ok"], false);
    EXPECT_EQ(lines[3]["ok"], true);
}

TEST(SimulatorCli, RejectsUnknownProductAndBadControlCommands)
{
    // Run directly and not through SimProcess, whose destructor would report the non-zero exit as
    // a test failure.
    EXPECT_EQ(simtest::run_program(OMBRIX_MODEM_SIM_PATH, {"--root", "/tmp", "--product", "b299"}).exit_status, 2);
    SimProcess sim({"--sim", "absent"});
    ASSERT_TRUE(sim.ready());
    EXPECT_EQ(status_of(sim)["status"]["sim"], "absent");
    // "replug" is among the bad ones because the modem is still plugged in here.
    for (const std::vector<std::string> &bad :
         {std::vector<std::string>{"nosuch"}, {"sim", "maybe"}, {"power", "half"}, {"late", "-5"}, {"replug"}})
        EXPECT_NE(sim.ctl(bad).exit_status, 0) << bad[0];
}

}  // namespace

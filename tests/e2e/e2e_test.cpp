/*
 * The stack coming up, failing and recovering as on a device: the modem simulator on real ptys,
 * device init supervising rild, rild loading the library, and the client tools as the user
 * runs them. Waits end on conditions (log lines, properties, rild's status); time-outs of the
 * library are scaled with OMBRIX_CLOCK_SCALE so that recoveries take seconds.
 */
#include "stack.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace e2e {
namespace {

// Values of the platform's radio interface header, as rild prints the card status record.
constexpr int kCardAbsent = 0, kCardPresent = 1;
constexpr int kAppDetected = 1, kAppPin = 2, kAppPuk = 3, kAppReady = 5;
constexpr int kPinEnabledNotVerified = 1, kPinEnabledBlocked = 4;

json sim_status(Stack &s)
{
    json j = s.rilc_json({"GET_SIM_STATUS"});
    EXPECT_EQ(j.value("error", ""), "RIL_E_SUCCESS") << j.dump();
    return j.contains("response") ? j["response"] : json(nullptr);
}

// GET_SIM_STATUS answered from the modem: a present card with one ready application.
void expect_card_ready(Stack &s)
{
    json card = sim_status(s);
    EXPECT_EQ(card.value("card_state", -1), kCardPresent) << card.dump();
    ASSERT_EQ(card.value("num_applications", 0), 1) << card.dump();
    EXPECT_EQ(card["applications"][0].value("app_state", -1), kAppReady) << card.dump();
}

// ---- device init, rild and rilc as real processes ----

// With a long initialisation delay the radio stays unavailable while rild already serves: the
// card status is answered without the modem, gated requests are refused.
TEST(Stack, ServesRequestsWhileTheRadioIsUnavailable)
{
    StackOptions o;
    o.clock_scale = "1";
    o.ril_delay = "100";
    Stack s(o);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.wait_for_log("RIL: Will delay RIL initialization for 100 seconds"));

    json st = s.status();
    EXPECT_EQ(st.value("radio_state", ""), "RADIO_STATE_UNAVAILABLE") << st.dump();

    RunResult plain = s.rilc({"GET_SIM_STATUS"});
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_NE(plain.out.find("GET_SIM_STATUS: RIL_E_SUCCESS"), std::string::npos) << plain.out;
    json card = sim_status(s);
    EXPECT_EQ(card.value("card_state", -1), kCardPresent);
    ASSERT_EQ(card.value("num_applications", 0), 1) << card.dump();
    EXPECT_EQ(card["applications"][0].value("app_state", -1), kAppDetected);

    for (const std::vector<std::string> &gated :
         std::vector<std::vector<std::string>>{{"RADIO_POWER", "1"}, {"SIGNAL_STRENGTH"}}) {
        RunResult r = s.rilc(gated);
        EXPECT_EQ(r.exit_code, 1) << gated[0];
        EXPECT_NE(r.out.find(gated[0] + ": RIL_E_RADIO_NOT_AVAILABLE"), std::string::npos)
            << gated[0] << ": " << r.out << r.err;
    }
    // The modem has not been asked anything: the initialisation has not run yet.
    EXPECT_TRUE(s.modem().received().empty());

    RunResult status = s.rilc({"status"});
    EXPECT_EQ(status.exit_code, 0);
    EXPECT_NE(status.out.find("violations: 0"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("radio_state: RADIO_STATE_UNAVAILABLE"), std::string::npos) << status.out;
}

// ---- bring-up on the models whose ports differ ----

struct Model {
    const char *product;
    int at_interface;
    int data_interface;
};

class BringUp : public ::testing::TestWithParam<Model> {};

TEST_P(BringUp, ReachesSimReadyOnTheModelsPorts)
{
    const Model m = GetParam();
    StackOptions o;
    o.product = m.product;
    Stack s(o);
    ASSERT_TRUE(start_to_sim_ready(s));

    const std::string at = "/dev/ttyUSB" + std::to_string(m.at_interface);
    const std::string data = "/dev/ttyUSB" + std::to_string(m.data_interface);
    EXPECT_EQ(s.getprop("ril.data.device.path"), data);
    // Discovery reads the AT interface first, then the data interface.
    auto first = s.wait_for_log("RIL: Get usb-serial device driver = ");
    ASSERT_TRUE(first);
    EXPECT_NE(s.log().lines()[*first].message.find("= " + at + " "), std::string::npos)
        << s.log().lines()[*first].raw;
    auto second = s.wait_for_log("RIL: Get usb-serial device driver = ", kWait, *first + 1);
    ASSERT_TRUE(second);
    EXPECT_NE(s.log().lines()[*second].message.find("= " + data + " "), std::string::npos)
        << s.log().lines()[*second].raw;
    EXPECT_TRUE(s.wait_for_log("RIL: OMBRIX PRODUCT PID::" + std::string(m.product)));

    // The simulator answers only on its AT port: the initialisation reached it there.
    auto got = s.modem().received();
    EXPECT_NE(std::find(got.begin(), got.end(), "AT+CPIN?"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "AT+CNMI=3,1,0,2,0"), got.end());

    expect_card_ready(s);
    EXPECT_EQ(s.getprop("ril.modem.reset.rild.times"), "0");
    EXPECT_EQ(s.getprop("ril.reset.rild"), "0");
    expect_no_violations(s);
}

INSTANTIATE_TEST_SUITE_P(Models, BringUp,
                         ::testing::Values(Model{"b205", 2, 4}, Model{"b201", 1, 2}, Model{"b202", 2, 0},
                                           Model{"b206", 1, 3}),
                         [](const auto &p) { return std::string(p.param.product); });

// ---- SIM states that stop the bring-up ----

struct SimCase {
    const char *sim;
    int card_state;
    int num_applications;
    int app_state;  // of application 0, when there is one
    int pin1;
};

class LockedOrAbsent : public ::testing::TestWithParam<SimCase> {};

TEST_P(LockedOrAbsent, EndsInSimLockedOrAbsentWithTheCardStatus)
{
    const SimCase c = GetParam();
    StackOptions o;
    o.sim = c.sim;
    Stack s(o);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.wait_radio_state("RADIO_STATE_SIM_LOCKED_OR_ABSENT"));

    json card = sim_status(s);
    EXPECT_EQ(card.value("card_state", -1), c.card_state) << card.dump();
    ASSERT_EQ(card.value("num_applications", -1), c.num_applications) << card.dump();
    if (c.num_applications == 1) {
        EXPECT_EQ(card["applications"][0].value("app_state", -1), c.app_state) << card.dump();
        EXPECT_EQ(card["applications"][0].value("pin1", -1), c.pin1) << card.dump();
        EXPECT_EQ(card.value("gsm_umts_subscription_app_index", -1), 0);
    } else {
        EXPECT_EQ(card.value("gsm_umts_subscription_app_index", -1), 8);
        EXPECT_EQ(card.value("cdma_subscription_app_index", -1), 8);
    }
    // The SIM-ready steps did not run.
    auto got = s.modem().received();
    EXPECT_EQ(std::find(got.begin(), got.end(), "AT+CNMI=3,1,0,2,0"), got.end());
    expect_no_violations(s);
}

INSTANTIATE_TEST_SUITE_P(Sims, LockedOrAbsent,
                         ::testing::Values(SimCase{"pin", kCardPresent, 1, kAppPin, kPinEnabledNotVerified},
                                           SimCase{"puk", kCardPresent, 1, kAppPuk, kPinEnabledBlocked},
                                           SimCase{"absent", kCardAbsent, 0, 0, 0}),
                         [](const auto &p) { return std::string(p.param.sim); });

// ---- "ril.serial.device.path" ----

// The discovered modem asks for a PIN; the override points at the AT port of a second
// simulator whose SIM is ready. Reaching SIM ready, with every command on the second one,
// shows that the override is what was opened.
TEST(Stack, SerialDevicePathOverridesTheDiscoveredAtPort)
{
    StackOptions o;
    o.sim = "pin";
    o.properties = {{"ril.serial.device.path", "/dev/ttyOVERRIDE"}};
    Stack s(o);
    ASSERT_TRUE(s.start_modem_and_init());

    const fs::path other_root = s.root() / "other";
    fs::create_directories(other_root);
    ModemSim other;
    ASSERT_TRUE(other.start(other_root, {"--product", "b205", "--sim", "ready"}));
    fs::path other_at = fs::read_symlink(other_root / "dev/ttyUSB2");
    fs::create_symlink(other_at, s.root() / "dev/ttyOVERRIDE");

    ASSERT_TRUE(s.start_rild());
    ASSERT_TRUE(s.wait_radio_state("RADIO_STATE_SIM_READY"));

    auto got = other.received();
    EXPECT_NE(std::find(got.begin(), got.end(), "AT+CPIN?"), got.end());
    EXPECT_TRUE(s.modem().received().empty()) << "the discovered AT port was used";
    // Discovery still chose the data port of the discovered modem.
    EXPECT_EQ(s.getprop("ril.data.device.path"), "/dev/ttyUSB4");
    expect_no_violations(s);
}

// ---- a silent modem ----

// Two escalated time-outs close the channel and ask for a modem reset; init runs the hook
// (which resets the simulator, ending its silence), puts the key back, and the connection loop
// reopens and initialises the modem again.
TEST(Stack, SilentModemIsClosedResetAndInitialisedAgain)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));
    const size_t before = s.log().lines().size();
    const size_t inits_before = s.log().count("RIL: \\[init\\]Enter initializeCallback\\(\\)");

    ASSERT_EQ(s.modemctl({"silent"}).exit_code, 0);
    RunResult r = s.rilc({"RADIO_POWER", "0"});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("RIL_E_GENERIC_FAILURE"), std::string::npos) << r.out;

    auto first = s.wait_for_log("AT:  AT command TIME OUT 1, cmd: < AT\\+CFUN=4 >", kWait, before);
    ASSERT_TRUE(first);
    auto closing = s.wait_for_log("RIL: AT channel timeout; closing", kWait, *first);
    ASSERT_TRUE(closing);
    ASSERT_TRUE(s.wait_for_log("init: resetting the modem", kWait, before));
    ASSERT_TRUE(s.wait_for_log("init: modem_reset hook \\(pid \\d+\\) exited with status 0", kWait, before));
    auto runs = s.modem_reset_runs();
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs[0].substr(0, runs[0].find(' ')), "ril.reset.modem=1");
    EXPECT_TRUE(s.wait_prop("ril.reset.modem", "0"));

    auto reopen = s.wait_for_log("RIL: Re-opening after close", kWait, *closing);
    ASSERT_TRUE(reopen);
    ASSERT_TRUE(s.wait_for_log("RIL: \\[init\\]Enter initializeCallback\\(\\)", kWait, *reopen));
    ASSERT_TRUE(s.wait_radio_state("RADIO_STATE_SIM_READY"));
    EXPECT_GT(s.log().count("RIL: \\[init\\]Enter initializeCallback\\(\\)"), inits_before);
    EXPECT_EQ(s.getprop("ril.modem.reset.rild.times"), "0");
    // A request afterwards is answered by the modem again.
    expect_card_ready(s);
    expect_no_violations(s);
}

// ---- unplug and replug ----

TEST(Stack, UnplugEndsRildWhichWaitsForTheReplugAndComesUpAgain)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));
    ASSERT_EQ(s.log().count("RIL: OMBRIX PRODUCT PID::"), 1u);
    auto started = s.wait_for_log("init: starting service 'rild' \\(pid \\d+\\)");
    ASSERT_TRUE(started);
    std::smatch m;
    const std::string started_msg = s.log().lines()[*started].message;
    ASSERT_TRUE(std::regex_search(started_msg, m, std::regex("pid (\\d+)")));
    const std::string first_pid = m[1];
    const size_t before = s.log().lines().size();

    ASSERT_EQ(s.modemctl({"unplug"}).exit_code, 0);
    auto closed = s.wait_for_log("RIL: AT channel closed", kWait, before);
    ASSERT_TRUE(closed);
    auto exited = s.wait_for_log("init: service 'rild' \\(pid " + first_pid +
                                     "\\) exited with status 255",
                                 kWait, before);
    ASSERT_TRUE(exited);
    // The process ends after the library's 2 s pause (0.4 s at this clock scale), not at once.
    double pause = s.log().lines()[*exited].seconds - s.log().lines()[*closed].seconds;
    if (pause < 0) pause += 24 * 3600;  // past midnight
    EXPECT_GE(pause, 0.4 - 0.02);

    // Init starts a new rild, which waits in RIL_Init for a product of the maker.
    auto restarted = s.wait_for_log("init: starting service 'rild'", kWait, *exited);
    ASSERT_TRUE(restarted);
    ASSERT_TRUE(s.wait_rild_ready(false));
    ASSERT_TRUE(s.wait_for_log("RIL: OMBRIX test: enter ril_init", kWait, *restarted));
    // Let the probe look a few times (0.2 s pauses, scaled) before the replug.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(s.log().count("RIL: OMBRIX PRODUCT PID::"), 1u) << "RIL_Init went on without a modem";
    json waiting = s.status();
    EXPECT_TRUE(waiting.is_object() && waiting["ready"] == false) << waiting.dump();
    RunResult early = s.rilc({"GET_SIM_STATUS"});
    EXPECT_EQ(early.exit_code, 1);
    EXPECT_NE(early.err.find("DAEMON_NOT_READY"), std::string::npos) << early.out << early.err;

    const size_t before_replug = s.log().lines().size();
    ASSERT_EQ(s.modemctl({"replug"}).exit_code, 0);
    ASSERT_TRUE(s.wait_for_log("RIL: OMBRIX PRODUCT PID::b205", kWait, before_replug));
    ASSERT_TRUE(s.wait_rild_ready(true));
    ASSERT_TRUE(s.wait_radio_state("RADIO_STATE_SIM_READY"));
    expect_card_ready(s);
    expect_no_violations(s);
}

// The modem is swapped for another model: the old rild ends with the unplug, and the new one
// finds the new model's ports.
TEST(Stack, AnotherModelPluggedInIsFoundOnItsOwnPorts)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));
    const size_t before = s.log().lines().size();
    ASSERT_EQ(s.modemctl({"model", "b206"}).exit_code, 0);
    ASSERT_TRUE(s.wait_for_log("init: service 'rild' \\(pid \\d+\\) exited with status 255", kWait, before));
    ASSERT_TRUE(s.wait_for_log("RIL: OMBRIX PRODUCT PID::b206", kWait, before));
    ASSERT_TRUE(s.wait_radio_state("RADIO_STATE_SIM_READY"));
    EXPECT_EQ(s.getprop("ril.data.device.path"), "/dev/ttyUSB3");
    EXPECT_TRUE(s.wait_for_log("RIL: Get usb-serial device driver = /dev/ttyUSB1 ", kWait, before));
    expect_card_ready(s);
    expect_no_violations(s);
}

// RESET_RADIO leaves the radio unavailable and asks for a modem reset; once init has reset the
// modem, the stack comes up again by itself.
TEST(Stack, ResetRadioRecoversThroughTheModemReset)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));
    const size_t before = s.log().lines().size();
    RunResult r = s.rilc({"RESET_RADIO"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_TRUE(s.wait_for_log("init: modem_reset hook \\(pid \\d+\\) exited with status 0", kWait, before));
    auto runs = s.modem_reset_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].substr(0, runs[0].find(' ')), "ril.reset.modem=1");
    ASSERT_TRUE(s.wait_radio_state("RADIO_STATE_SIM_READY"));
    EXPECT_TRUE(s.wait_prop("ril.reset.modem", "0"));
    expect_card_ready(s);
    expect_no_violations(s);
}

// ---- a modem that never answers the handshake ----

// Each failed handshake counts and asks init to restart rild; the fourth asks for a modem reset
// instead (the hook resets the simulator, which then answers), and the next good handshake
// sets the counter back.
TEST(Stack, HandshakeFailuresRestartRildThreeTimesThenResetTheModem)
{
    // Command time-outs of 5 s leave a restarted rild no time to escalate before init ends it.
    StackOptions o;
    o.clock_scale = "0.5";
    Stack s(o);
    ASSERT_TRUE(s.start_modem_and_init());
    ASSERT_EQ(s.modemctl({"silent"}).exit_code, 0);
    ASSERT_TRUE(s.start_rild());

    std::set<int> pids;
    size_t at = 0;
    for (int n = 1; n <= 3; ++n) {
        auto counted = s.wait_for_log("RIL: str_rild_reset_times = " + std::to_string(n) + "$", kWait, at);
        ASSERT_TRUE(counted) << "count " << n << "\n" << s.log().tail(40);
        pids.insert(s.log().lines()[*counted].pid);
        auto asked = s.wait_for_log("init: restart of rild asked for \\(ril.reset.rild=1\\)", kWait, *counted);
        ASSERT_TRUE(asked) << "restart " << n;
        at = *asked + 1;
    }
    EXPECT_EQ(pids.size(), 3u) << "each count comes from a new rild";
    auto reset = s.wait_for_log("init: resetting the modem", kWait, at);
    ASSERT_TRUE(reset);
    ASSERT_TRUE(s.wait_for_log("init: modem_reset hook \\(pid \\d+\\) exited", kWait, *reset));
    EXPECT_EQ(s.log().count("RIL: str_rild_reset_times = 4"), 0u);

    auto runs = s.modem_reset_runs();
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs[0], "ril.reset.modem=1 ril.modem.reset.rild.times=3");

    // The reset modem answers again: the next handshake succeeds and clears the counter.
    ASSERT_TRUE(s.wait_radio_state("RADIO_STATE_SIM_READY", 120s));
    EXPECT_TRUE(s.wait_prop("ril.modem.reset.rild.times", "0"));
    EXPECT_EQ(s.getprop("ril.reset.rild"), "0");
    EXPECT_TRUE(s.wait_prop("ril.reset.modem", "0"));
    expect_no_violations(s);
}

// ---- reports to clients ----

// A client listening on rild sees each radio state change the library reports, in order.
TEST(Stack, RadioStateChangesReachAListeningClient)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));
    const fs::path out = s.root() / "listen.out";
    Child listener;
    ASSERT_TRUE(start_listener(s, listener, out));

    EXPECT_EQ(s.rilc({"RADIO_POWER", "0"}).exit_code, 0);
    EXPECT_EQ(s.rilc({"RADIO_POWER", "1"}).exit_code, 0);

    const std::vector<std::string> expected = {"RADIO_STATE_OFF", "RADIO_STATE_SIM_NOT_READY",
                                               "RADIO_STATE_SIM_READY"};
    std::vector<std::string> seen;
    eventually([&] {
        seen = radio_states(out);
        return seen.size() >= expected.size();
    });
    EXPECT_EQ(seen, expected);
    // Stopped, the listener ends normally (its leak check runs at exit).
    EXPECT_EQ(listener.stop(5s), 0);
    expect_no_violations(s);
}

// ---- noise on the AT port ----

TEST(Stack, GarbageAndOverlongLinesDoNotDisturbTheNextCommand)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));
    const size_t before = s.log().lines().size();

    // Noise without a line end, bytes with NULs and stray line ends, a line that just fits, and
    // one of 8192 bytes, longer than the reader keeps.
    ASSERT_EQ(s.modemctl({"garbage", "300"}).exit_code, 0);
    ASSERT_EQ(s.modemctl({"garbage", "hex", "00ff0d0a4f4b0d000a3e20"}).exit_code, 0);
    ASSERT_EQ(s.modemctl({"unsol", "+XNOISE: " + std::string(8100, 'x')}).exit_code, 0);
    ASSERT_EQ(s.modemctl({"unsol", std::string(8192, 'L')}).exit_code, 0);
    ASSERT_EQ(s.modemctl({"garbage", "9000"}).exit_code, 0);
    EXPECT_TRUE(s.wait_for_log("AT: ERROR: Input line exceeded buffer", kWait, before));

    expect_card_ready(s);

    // Commands with answers the modem must give: power off and on again.
    RunResult off = s.rilc({"RADIO_POWER", "0"});
    EXPECT_EQ(off.exit_code, 0) << off.out << off.err;
    EXPECT_TRUE(s.wait_radio_state("RADIO_STATE_OFF"));
    RunResult on = s.rilc({"RADIO_POWER", "1"});
    EXPECT_EQ(on.exit_code, 0) << on.out << on.err;
    EXPECT_TRUE(s.wait_radio_state("RADIO_STATE_SIM_READY"));
    // No command timed out and the channel stayed open.
    EXPECT_EQ(s.log().count("TIME OUT|AT channel timeout|AT channel closed", before), 0u) << s.log().tail(60);
    expect_no_violations(s);
}

}  // namespace
}  // namespace e2e

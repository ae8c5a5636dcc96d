/* The packet data call through rild, device init, the PPP service and the simulator's network
 * side: connect, see the address, lose the link, disconnect; refused credentials. */
#include "stack.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace e2e {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

std::string read_all(const fs::path &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

/* A stack whose library pauses and waits run 25 times faster (the watchdog's 190 s take under
 * 8 s), with the kernel's wake-lock files laid out, up to SIM ready. */
::testing::AssertionResult start_data_stack(Stack &s)
{
    if (auto r = s.start_modem_and_init(); !r) return r;
    fs::create_directories(s.root() / "sys/power");
    for (const char *f : {"wake_lock", "wake_unlock", "state"}) std::ofstream(s.root() / "sys/power" / f);
    if (auto r = s.start_rild(); !r) return r;
    if (auto r = s.wait_radio_state("RADIO_STATE_SIM_READY"); !r) return r;
    return wait_sim_ready_steps(s);
}

StackOptions data_options()
{
    StackOptions o;
    o.sleep_scale = "0.04";
    return o;
}

const char kListChanged[] = "rild: unsolicited DATA_CALL_LIST_CHANGED";

TEST(PacketData, ConnectShowsTheAddressALostLinkIsReportedOnceThenDisconnect)
{
    Stack s(data_options());
    ASSERT_TRUE(start_data_stack(s));
    ASSERT_EQ(s.modemctl({"credentials", "web", "s3cret"}).exit_code, 0);

    RunResult connect = s.rilc({"--json", "connect", "internet", "web", "s3cret", "1"});
    ASSERT_EQ(connect.exit_code, 0) << connect.err << s.log().tail(40);
    json c = json::parse(connect.out, nullptr, false);
    EXPECT_EQ(c.value("interface", ""), "ppp0") << connect.out;
    EXPECT_EQ(c.value("address", ""), "10.64.0.2") << connect.out;
    EXPECT_EQ(c.value("dns1", ""), "10.64.0.53") << connect.out;
    EXPECT_EQ(read_all(s.root() / "sys/class/net/ppp0/operstate"), "up\n");
    EXPECT_EQ(s.getprop("ril.lock.state"), "0");
    EXPECT_EQ(read_all(s.root() / "sys/power/wake_unlock"), "ril_command");

    RunResult list = s.rilc({"data"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    EXPECT_NE(list.out.find("1 (active)"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("internet"), std::string::npos) << list.out;

    /* The watchdog sees the link once its start-up wait is over; then the network drops it. */
    ASSERT_TRUE(s.wait_for_log("RIL: \\[checkppp\\]:ppp is up"));
    ASSERT_EQ(s.modemctl({"drop-link"}).exit_code, 0);
    ASSERT_TRUE(s.wait_for_log(kListChanged));
    ASSERT_TRUE(s.wait_prop("net.gprs.ppp-exit", "16"));
    EXPECT_FALSE(fs::exists(s.root() / "sys/class/net/ppp0/operstate"));

    RunResult after = s.rilc({"--json", "data"});
    ASSERT_EQ(after.exit_code, 0) << after.err;
    json l = json::parse(after.out, nullptr, false);
    ASSERT_TRUE(l.is_array() && l.size() == 1) << after.out;
    EXPECT_EQ(l[0].value("active", -1), 0) << after.out;

    RunResult disconnect = s.rilc({"disconnect"});
    ASSERT_EQ(disconnect.exit_code, 0) << disconnect.err;
    /* A later list request runs after the watchdog has had passes to spare: still one report. */
    ASSERT_TRUE(s.wait_for_log("RIL: \\[checkppp\\]:ppp has terminated"));
    ASSERT_EQ(s.rilc({"data"}).exit_code, 0);
    EXPECT_EQ(s.log().count(kListChanged), 1u);

    /* The password reached the network, never a log line or the client's output. */
    EXPECT_EQ(read_all(s.root() / "log.txt").find("s3cret"), std::string::npos);
    EXPECT_EQ(connect.out.find("s3cret") + connect.err.find("s3cret"), 2 * std::string::npos);
    expect_no_violations(s);
}

TEST(PacketData, RefusedCredentialsFailTheSetUpWithTheWakeLockReleased)
{
    Stack s(data_options());
    ASSERT_TRUE(start_data_stack(s));
    ASSERT_EQ(s.modemctl({"credentials", "web", "s3cret"}).exit_code, 0);

    RunResult connect = s.rilc({"connect", "internet", "web", "wrong", "1"});
    EXPECT_EQ(connect.exit_code, 1) << connect.out << connect.err;
    EXPECT_NE(connect.err.find("RIL_E_GENERIC_FAILURE"), std::string::npos) << connect.err;
    EXPECT_EQ(s.log().count("RIL: \\[DATA\\] PPPd exit with code 19"), 3u) << s.log().tail(60);
    EXPECT_EQ(s.getprop("ril.lock.state"), "0");
    EXPECT_EQ(read_all(s.root() / "sys/power/wake_lock"), "ril_command");
    EXPECT_EQ(read_all(s.root() / "sys/power/wake_unlock"), "ril_command");
    EXPECT_EQ(read_all(s.root() / "log.txt").find("wrong"), std::string::npos);
    expect_no_violations(s);
}

} // namespace
} // namespace e2e

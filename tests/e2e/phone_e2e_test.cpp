/* The phone service in the stack: what the user receives ends up in its store exactly once,
 * whoever was listening, whatever restarted, and rilc reads it back from there. */
#include "stack.h"

#include "../phone/test_pdus.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <fstream>
#include <sstream>

namespace e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using phonetest::deliver;

StackOptions with_phone()
{
    StackOptions o;
    o.phone = true;
    return o;
}

json messages(Stack &s)
{
    json a = s.phone_request(json{{"id", 1}, {"request", "LIST_MESSAGES"}});
    return a.is_object() && a.value("error", "") == "OK" ? a["response"]["messages"] : json();
}

::testing::AssertionResult wait_messages(Stack &s, size_t n)
{
    json last;
    if (eventually([&] {
            last = messages(s);
            return last.is_array() && last.size() == n;
        }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the store holds " << last.dump() << ", wanted " << n << " messages\n"
                                         << s.log().tail(40);
}

// The phone service's process under this stack's root, by its command line and environment.
pid_t phone_pid(Stack &s)
{
    const std::string marker = "OMBRIX_DEVICE_ROOT=" + s.root().string();
    pid_t found = -1;
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            // The program is the first word, or the second under a user-mode emulator
            // ("qemu-arm <program> ...") when the suite runs cross-built.
            std::ifstream cmd("/proc/" + name + "/cmdline");
            std::string argv0, argv1;
            std::getline(cmd, argv0, '\0');
            std::getline(cmd, argv1, '\0');
            if (argv0 != OMBRIX_PHONE_BIN && argv1 != OMBRIX_PHONE_BIN) continue;
            std::ifstream env("/proc/" + name + "/environ");
            for (std::string var; std::getline(env, var, '\0');)
                if (var == marker) found = static_cast<pid_t>(std::stol(name));
        }
        closedir(d);
    }
    return found;
}

// rild counts no violation once the phone service's own requests (its queries after each
// report) are answered.
void expect_no_violations_once_settled(Stack &s)
{
    EXPECT_TRUE(eventually([&] {
        json st = s.status();
        return st.is_object() && st.value("outstanding", -1) == 0;
    })) << s.status().dump();
    expect_no_violations(s);
}

::testing::AssertionResult modem_storage_empty(Stack &s)
{
    json j;
    if (eventually([&] {
            j = json::parse(s.modemctl({"--json", "sms", "list", "ME"}).out, nullptr, false);
            return j.is_object() && j.value("messages", json::array()).empty();
        }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the modem still stores " << j.dump();
}

// Messages that came while the service was stopped, and the last part of a concatenated one
// after it was killed, are each stored once and the parts joined; rilc reads them back.
TEST(PhoneService, MessagesThatCameWhileItWasStoppedOrKilledAreStoredOnceWithThePartsJoined)
{
    Stack s(with_phone());
    ASSERT_TRUE(start_to_sim_ready(s));
    ASSERT_TRUE(s.setprop("ctl.stop", "ombrix-phone"));
    ASSERT_TRUE(eventually([&] { return phone_pid(s) < 0; }));

    const std::string second = deliver("world", "20806291731408", 42, 2, 2);
    ASSERT_EQ(s.modemctl({"sms", "deliver", phonetest::kHowAreYou}).exit_code, 0);
    ASSERT_EQ(s.modemctl({"sms", "deliver", second}).exit_code, 0);
    // The library has read both and taken them off the modem; only rild holds them now.
    ASSERT_TRUE(modem_storage_empty(s));
    ASSERT_TRUE(s.wait_for_log("unsolicited RESPONSE_NEW_SMS$"));

    ASSERT_TRUE(s.setprop("ctl.start", "ombrix-phone"));
    ASSERT_TRUE(wait_messages(s, 2));

    const pid_t pid = phone_pid(s);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_EQ(s.modemctl({"sms", "deliver", deliver("hello ", "20806291731408", 42, 1, 2)}).exit_code, 0);
    // Init starts the service again; the part waits in rild until then.
    ASSERT_TRUE(eventually([&] {
        json m = messages(s);
        return m.is_array() && m.size() == 2 && m[1].value("complete", false);
    })) << messages(s).dump() << "\n" << s.log().tail(40);

    RunResult list = s.rilc({"--json", "sms", "list"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    json listed = json::parse(list.out, nullptr, false);
    ASSERT_TRUE(listed.is_array()) << list.out;
    ASSERT_EQ(listed.size(), 2u) << list.out;
    EXPECT_EQ(listed[0].value("text", ""), "How are you?");
    EXPECT_EQ(listed[1].value("text", ""), "hello world");
    EXPECT_EQ(listed[1].value("address", ""), "+31641600986");

    RunResult read = s.rilc({"sms", "read", std::to_string(listed[1].value("id", 0))});
    ASSERT_EQ(read.exit_code, 0) << read.err;
    EXPECT_NE(read.out.find("hello world"), std::string::npos) << read.out;
    RunResult unread = s.rilc({"--json", "sms", "list", "--unread"});
    EXPECT_EQ(json::parse(unread.out, nullptr, false).size(), 1u) << unread.out;

    // Its socket refuses what it does not understand, as rild's does.
    json bad = s.phone_request("{\"id\":5,\"request\":\"LIST_MESSAGES\",\"data\":{\"limit\":-1}}");
    EXPECT_EQ(bad.value("error", ""), "BAD_REQUEST") << bad.dump();
    EXPECT_EQ(s.phone_request("not json").value("message", ""), "malformed JSON");
    RunResult missing = s.rilc({"sms", "read", "999"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("no message 999"), std::string::npos) << missing.err;
    expect_no_violations_once_settled(s);
}

// A message that arrives while the service listens is stored and acknowledged; one that
// arrives while rild restarts is kept by the modem, read by the restarted library's sweep and
// stored once by the service, reconnected.
TEST(PhoneService, AMessageThatCameWhileRildWasDownIsSweptAndStoredOnce)
{
    Stack s(with_phone());
    ASSERT_TRUE(start_to_sim_ready(s));
    ASSERT_EQ(s.modemctl({"sms", "deliver", deliver("live", "20806291731408")}).exit_code, 0);
    ASSERT_TRUE(wait_messages(s, 1));
    ASSERT_TRUE(s.wait_for_log("^rild: request \\d+ SMS_ACKNOWLEDGE"));
    const size_t before = s.log().lines().size();
    ASSERT_TRUE(s.setprop("ctl.stop", "rild"));
    ASSERT_TRUE(s.wait_for_log("^ombrix-phone: lost the radio daemon", kWait, before));
    ASSERT_TRUE(s.wait_for_log("^ombrix-phone: connecting to the radio daemon, attempt 1: ", kWait, before));
    ASSERT_EQ(s.modemctl({"sms", "deliver", phonetest::kHowAreYou}).exit_code, 0);
    // The store is read while rild is down: it needs only the phone service.
    const RunResult listed = s.rilc({"sms", "list"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_NE(listed.out.find("live"), std::string::npos) << listed.out;

    ASSERT_TRUE(s.start_rild());
    ASSERT_TRUE(s.wait_radio_state("RADIO_STATE_SIM_READY"));
    ASSERT_TRUE(wait_messages(s, 2));
    ASSERT_TRUE(modem_storage_empty(s));
    EXPECT_TRUE(s.wait_for_log("^ombrix-phone: connected to the radio daemon", kWait, before));
    json m = messages(s);
    EXPECT_EQ(m[1].value("text", ""), "How are you?");
    // Nothing is left for rild to hand again: the message was acknowledged after its commit.
    EXPECT_TRUE(eventually([&] {
        json st = s.status();
        return st.is_object() && st.value("kept_reports", -1) == 0;
    })) << s.status().dump();
    EXPECT_EQ(messages(s).size(), 2u);
    expect_no_violations_once_settled(s);
}

}  // namespace
}  // namespace e2e

/* Short messages through rilc, rild, the library and the simulated modem. */
#include "stack.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// "How are you?" from +31641600986, as the network delivers it (centre field first).
const std::string kDeliver = "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07";

// Null stands for an answer that could not be read, an empty array for a store without messages;
// wait_stored depends on the difference.
json stored(Stack &s, const std::string &store = "ME")
{
    RunResult r = s.modemctl({"--json", "sms", "list", store});
    json j = json::parse(r.out, nullptr, false);
    return j.is_object() ? j.value("messages", json::array()) : json();
}

::testing::AssertionResult wait_stored(Stack &s, size_t n)
{
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
        const json messages = stored(s);
        // The array check matters for n = 0: a null value also has size 0, so a failed query would
        // otherwise pass as an empty store.
        if (messages.is_array() && messages.size() == n) return ::testing::AssertionSuccess();
        // Checked after the query, so the store is read at least once, and the failure shows the
        // last list seen.
        if (std::chrono::steady_clock::now() >= deadline)
            return ::testing::AssertionFailure() << "stored: " << messages.dump() << ", wanted " << n;
        std::this_thread::sleep_for(50ms);
    }
}

// A `rilc --json listen` running beside the test, connected once rild counts it as a client.
class Listener {
public:
    explicit Listener(Stack &s) : s_(s), out_(s.root() / "listen.out")
    {
        // The timeout of 300 seconds keeps the listener running for the length of a test; its
        // output goes to a file that wait_report reads while it is still being written.
        ok_ = child_.spawn(RILC_BIN, {"--json", "--timeout", "300", "listen"}, out_.string(),
                           (s.root() / "listen.err").string());
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (ok_ && clients() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        // The status request is made by a rilc too, so a count of one does not prove that the
        // listener is connected; two are required.
        ok_ = ok_ && clients() >= 2;
    }
    // A Listener must be declared after its Stack, so that it is destroyed first. It inherits the
    // device root in its environment, and the Stack's teardown would report it as a leftover
    // process.
    ~Listener() { child_.stop(5s); }
    bool ok() const { return ok_; }

    // The first report of that name, waiting for it.
    json wait_report(const std::string &unsol)
    {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        for (;;) {
            // Each round opens the file again and reads it from the start. A last line that is
            // only half written does not parse and is skipped, then found complete in a later
            // round.
            std::ifstream in(out_);
            for (std::string line; std::getline(in, line);) {
                json j = json::parse(line, nullptr, false);
                if (j.is_object() && j.value("unsol", "") == unsol) return j;
            }
            // Null on timeout, which the caller's is_object check turns into a failure.
            if (std::chrono::steady_clock::now() >= deadline) return nullptr;
            std::this_thread::sleep_for(50ms);
        }
    }

private:
    int clients()
    {
        json st = s_.status();
        return st.is_object() ? st.value("clients", 0) : 0;
    }
    Stack &s_;
    fs::path out_;
    Child child_;
    bool ok_ = false;
};

TEST(SmsTask, SentFromRilcReachesTheModemAndADeliveredOneReachesListenDecodedThenLeavesStorage)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));

    // The words after the number are joined with single spaces, giving "hello from rilc" in the
    // decoded PDU below.
    RunResult sent = s.rilc({"--json", "sms", "send", "+46708251358", "hello", "from", "rilc"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    json answer = json::parse(sent.out, nullptr, false);
    EXPECT_EQ(answer, (json{{"part", 1}, {"parts", 1}, {"encoding", "gsm7"}, {"reference", 0}})) << sent.out;
    json at_modem = json::parse(s.modemctl({"--json", "sms", "sent"}).out, nullptr, false);
    ASSERT_EQ(at_modem.value("sent", json::array()).size(), 1u) << at_modem.dump();
    // Decoding the PDU that the modem took shows that text and destination survived the encoding.
    RunResult readable = s.rilc({"--json", "sms", "decode", at_modem["sent"][0]["pdu"].get<std::string>()});
    json text = json::parse(readable.out, nullptr, false);
    EXPECT_EQ(text.value("text", ""), "hello from rilc") << readable.out;
    EXPECT_EQ(text.value("to", ""), "+46708251358") << readable.out;

    // Connected before the delivery, so the report cannot pass before anyone listens.
    Listener listener(s);
    ASSERT_TRUE(listener.ok());
    ASSERT_EQ(s.modemctl({"sms", "deliver", kDeliver}).exit_code, 0);
    json report = listener.wait_report("RESPONSE_NEW_SMS");
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report.value("data", ""), kDeliver);
    EXPECT_EQ(report["decoded"].value("from", ""), "+31641600986") << report.dump();
    EXPECT_EQ(report["decoded"].value("text", ""), "How are you?") << report.dump();
    // Removal from storage may follow the report, hence a wait and not a single look.
    EXPECT_TRUE(wait_stored(s, 0)) << "the delivered message stays in the modem";
    expect_no_violations(s);
}

TEST(SmsTask, ThreeUnreadMessagesStoredBeforeStartAreSweptAtSimReady)
{
    Stack s;
    // The start is split in two so that the messages are in the modem's storage before rild runs
    // for the first time.
    ASSERT_TRUE(s.start_modem_and_init());
    ASSERT_EQ(s.modemctl({"sms", "store", kDeliver, kDeliver, kDeliver}).exit_code, 0);
    ASSERT_TRUE(s.start_rild());
    ASSERT_TRUE(s.wait_radio_state("RADIO_STATE_SIM_READY"));
    ASSERT_TRUE(wait_sim_ready_steps(s));
    EXPECT_TRUE(s.wait_for_log("RIL: \\[SMS\\]unread sms count is =3"));
    EXPECT_TRUE(wait_stored(s, 0));
    // The $ ends the match at the report's name, so a longer name beginning the same way is not
    // counted. Three are expected, one for each stored message.
    EXPECT_EQ(s.log().count("unsolicited RESPONSE_NEW_SMS$"), 3u) << s.log().tail(40);
    expect_no_violations(s);
}

TEST(SmsTask, ReadThatFailsLeavesTheMessageStored)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));
    // One read is made to fail before the delivery, so the failure hits the read that the delivery
    // causes.
    ASSERT_EQ(s.modemctl({"sms", "fail-reads", "1"}).exit_code, 0);
    ASSERT_EQ(s.modemctl({"sms", "deliver", kDeliver}).exit_code, 0);
    ASSERT_TRUE(s.wait_for_log("RIL: \\[SMS\\] message 0 not read, left in storage"));
    RunResult ok = s.rilc({"OEM_HOOK_RAW", "00"}); /* the read and its aftermath are over */
    ASSERT_EQ(ok.exit_code, 0) << ok.err;
    // A message that could not be read is neither deleted nor reported.
    EXPECT_EQ(stored(s).size(), 1u);
    EXPECT_EQ(s.log().count("unsolicited RESPONSE_NEW_SMS$"), 0u);
    expect_no_violations(s);
}

} // namespace
} // namespace e2e

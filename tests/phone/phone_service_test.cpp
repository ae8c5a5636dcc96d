/* The phone service's handling of the daemon's reports and of its clients' requests, driven as
 * the program drives it: lines from the daemon in, lines to the daemon and timers out. */
#include "phone_service.h"
#include "test_pdus.h"

#include <platform/host_testing.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using json = phone::json;
using phonetest::deliver;

// Drives one PhoneService entirely in process, with the three Env callbacks standing in for the
// daemon link, the timers and the clock. Tests call make() and then connect(), push daemon lines
// in with unsol() and answer(), and push client lines in with client(). What the service sends
// collects in sent_, and what it schedules collects in timers_ until fire_timers() runs it.
// Nothing here waits on real time or a real socket, so each step's effects can be checked right
// after the call.
class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        hostplatform::log_capture_start();
        // The process id keeps test processes running side by side out of each other's database.
        // Clearing the folder first removes what an interrupted run with the same id may have
        // left.
        dir_ = fs::temp_directory_path() / ("phone_service_test." + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    // Runs while svc_ still exists, since the fixture's members are destroyed after TearDown.
    // POSIX lets files be removed while they are still open.
    void TearDown() override { fs::remove_all(dir_); }

    // Must come before connect(), unsol() or client(), which all dereference svc_. A small
    // max_pages makes the store run full after a modest number of messages.
    void make(std::int64_t max_pages = 0)
    {
        phone::PhoneService::Config c;
        c.db_path = (dir_ / "phone.db").string();
        c.store.max_pages = max_pages;
        svc_ = std::make_unique<phone::PhoneService>(
            c, phone::PhoneService::Env{[this](const std::string &l) {
                                            // A refused line is not recorded, so sent_ holds just
                                            // what went out over a live connection. The check also
                                            // comes before svc_ is used, which is still null until
                                            // make_unique returns.
                                            if (!connected_) return false;
                                            // The line gains a stored_then field with the message
                                            // count at the moment of sending, which is how a test
                                            // can tell whether a commit came before an
                                            // acknowledgement. A count that fails shows as -1,
                                            // which no real count can equal.
                                            json j = json::parse(l);
                                            // What the store held when the line went out.
                                            j["stored_then"] = svc_->store().count_messages().value_or(-1);
                                            sent_.push_back(j);
                                            return true;
                                        },
                                        [this](std::chrono::milliseconds, std::function<void()> fn) {
                                            // The requested delay is dropped. A test decides when
                                            // the time has come by calling fire_timers().
                                            timers_.push_back(std::move(fn));
                                        },
                                        [this] { return ++now_; }});
        svc_->start();
    }
    void connect()
    {
        // Set before the service is told, so that requests it sends from inside rild_connected()
        // are accepted and recorded.
        connected_ = true;
        svc_->rild_connected();
    }
    void disconnect()
    {
        // Cleared first for the same reason in reverse: a line sent while the service handles the
        // loss is refused.
        connected_ = false;
        svc_->rild_disconnected();
    }
    void unsol(const std::string &name, const json &data = nullptr, const json &extra = json::object())
    {
        json j = {{"unsol", name}, {"code", 0}, {"data", data}};
        // Merges extra at the top level of the report, next to "data" and not inside it, which is
        // where radio_state is expected. A key present in both takes the value from extra.
        j.update(extra);
        svc_->rild_line(j.dump());
    }
    // Requests of that name sent since `from`.
    std::vector<json> sent(const std::string &name, size_t from = 0)
    {
        std::vector<json> out;
        for (size_t i = from; i < sent_.size(); ++i)
            if (sent_[i].value("request", "") == name) out.push_back(sent_[i]);
        return out;
    }
    // Answers the last request of that name as the daemon would.
    void answer(const std::string &name, const json &response, const std::string &error = "RIL_E_SUCCESS")
    {
        // The last match is the one to answer, because after a reconnect sent_ still holds
        // requests of the same name from the earlier connection, with their old ids.
        std::vector<json> s = sent(name);
        // A failed ASSERT leaves this helper but not the calling test, which goes on with its next
        // line.
        ASSERT_FALSE(s.empty()) << name << " was not sent";
        svc_->rild_line(json{{"id", s.back()["id"]}, {"request", name}, {"error", error}, {"response", response}}.dump());
    }
    json client(const json &req) { return json::parse(svc_->client_line(req.dump())); }
    void fire_timers()
    {
        // The queue is taken away before any callback runs, so a retry that schedules itself again
        // lands in the emptied timers_ and waits for the next call. Looping over timers_ itself
        // would break when a callback appends to it.
        auto t = std::move(timers_);
        timers_.clear();
        for (auto &fn : t) fn();
    }

    fs::path dir_;
    std::unique_ptr<phone::PhoneService> svc_;
    bool connected_ = false;
    std::vector<json> sent_;
    std::vector<std::function<void()>> timers_;
    // Each reading of the clock is one higher than the last, starting at 1001, so two events
    // stamped by separate readings can be compared strictly.
    std::int64_t now_ = 1000;
};

TEST_F(ServiceTest, EachMessageIsAcknowledgedAfterItsCommitAndOneHandedAgainAfterAReconnectIsStoredOnce)
{
    make();
    connect();
    unsol("RESPONSE_NEW_SMS", phonetest::kHowAreYou);
    unsol("RESPONSE_NEW_SMS_STATUS_REPORT", phonetest::kStatusReport);
    std::vector<json> acks = sent("SMS_ACKNOWLEDGE");
    // Both messages are acknowledged within the unsol() calls themselves. Their stored_then values
    // of 1 and 2 show each commit preceding its own answer; answering first would have given 0 and
    // 1.
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0]["data"], json::array({1, 0}));
    EXPECT_EQ(acks[0]["stored_then"], 1);
    EXPECT_EQ(acks[1]["stored_then"], 2);

    // The daemon hands a report again that it did not see acknowledged (the service died first).
    disconnect();
    connect();
    unsol("RESPONSE_NEW_SMS", phonetest::kHowAreYou);
    EXPECT_EQ(sent("SMS_ACKNOWLEDGE").size(), 3u) << "answered again, so the daemon lets it go";
    EXPECT_EQ(svc_->store().count_messages().value_or(-1), 2);
    // A broadcast is not answered: the daemon keeps it only until a client has it.
    unsol("RESPONSE_NEW_BROADCAST_SMS", "4000" "1100" "0F" "11" + std::string(2 * 82, 'D'));
    // The count of answers stays at 3 while the store grows from 2 to 3 messages, so the broadcast
    // is kept although nothing is sent back for it.
    EXPECT_EQ(sent("SMS_ACKNOWLEDGE").size(), 3u);
    EXPECT_EQ(svc_->store().count_messages().value_or(-1), 3);
}

TEST_F(ServiceTest, AFullStoreIsLoggedNothingIsAcknowledgedInOrderAndTheMessagesAreStoredOnceThereIsRoom)
{
    make(40);
    connect();
    const std::string filler(120, 'y');
    int n = 0;
    // The message that fails to store still passes through ++n before the condition is looked at
    // again. If the 51st message is the first to fail, n ends at 51 with 50 acknowledged, hence n
    // - 1 below.
    for (; n < 2000 && svc_->waiting() == 0; ++n) {
        char scts[32];
        // Puts n into the last seven digits of the fourteen-digit centre time stamp. With equal
        // stamps the PDUs would be identical, be taken as duplicates, and the store would not
        // fill.
        std::snprintf(scts, sizeof scts, "2080629%07d", n);
        unsol("RESPONSE_NEW_SMS", deliver(filler, scts));
    }
    ASSERT_EQ(svc_->waiting(), 1u) << "the store never filled";
    const size_t acked = sent("SMS_ACKNOWLEDGE").size();
    EXPECT_EQ(acked, static_cast<size_t>(n - 1));
    bool logged = false;
    // Both phrases have to appear in one and the same error line, so two unrelated log lines
    // cannot satisfy the check together.
    for (const auto &l : hostplatform::log_captured())
        logged = logged || (l.prio == 6 && l.tag == "ombrix-phone" && l.msg.find("cannot store") != std::string::npos &&
                            l.msg.find("not acknowledged") != std::string::npos);
    EXPECT_TRUE(logged) << "no ERROR line for the failed store";
    ASSERT_FALSE(timers_.empty()) << "no retry scheduled";

    // A message after it waits behind it: the daemon takes each answer for its oldest message.
    unsol("RESPONSE_NEW_SMS", phonetest::kHowAreYou);
    // This PDU is far shorter than the filler and might fit where that did not, yet it has to
    // queue. Storing and answering it first would make the daemon drop the older, unsaved message.
    EXPECT_EQ(svc_->waiting(), 2u);
    EXPECT_EQ(sent("SMS_ACKNOWLEDGE").size(), acked);
    // Empties the timer queue and retries against a store that is still full. Both messages must
    // stay queued, in order, and unanswered.
    fire_timers();
    EXPECT_EQ(svc_->waiting(), 2u) << "still full";
    EXPECT_EQ(client({{"id", 1}, {"request", "STATE"}})["response"].value("waiting", 0), 2);

    // The user deletes messages; the next try stores both, in order, and answers both.
    for (int id = 1; id <= 10; ++id) client({{"id", 1}, {"request", "DELETE_MESSAGE"}, {"data", {{"id", id}}}});
    // Ten deleted messages have freed pages that SQLite can use again below the page limit, so
    // this round has room for both waiting messages.
    fire_timers();
    EXPECT_EQ(svc_->waiting(), 0u);
    EXPECT_EQ(sent("SMS_ACKNOWLEDGE").size(), acked + 2);
    std::vector<phone::Message> list;
    ASSERT_TRUE(svc_->store().list_messages(false, 0, 5000, list));
    // Of n messages handed over in the loop, n - 1 were stored at once and one waited. With the
    // short one added and ten deleted, n - 10 + 1 remain; for n = 51 that is 42.
    ASSERT_EQ(list.size(), static_cast<size_t>(n - 10 + 1));
    EXPECT_EQ(list[list.size() - 2].text, filler);
    EXPECT_EQ(list.back().text, "How are you?");
}

TEST_F(ServiceTest, AStoreThatCannotBeOpenedIsTriedAgainAndWhatCameMeanwhileIsStoredThen)
{
    // The store's folder is a file for now: nothing can be created there.
    const fs::path blocked = dir_ / "blocked";
    { std::ofstream(blocked) << "x"; }
    // Builds its own service instead of calling make(), because the database path has to run
    // through the blocked entry. Its sender leaves svc_ alone, which is null in this test.
    phone::PhoneService::Config c;
    c.db_path = (blocked / "phone.db").string();
    connected_ = true;
    phone::PhoneService svc(c, phone::PhoneService::Env{[this](const std::string &l) {
                                                            sent_.push_back(json::parse(l));
                                                            return true;
                                                        },
                                                        [this](std::chrono::milliseconds, std::function<void()> fn) {
                                                            timers_.push_back(std::move(fn));
                                                        },
                                                        [this] { return ++now_; }});
    // The open fails here because a component of the path is a regular file. The service has to
    // carry on regardless: it takes the daemon's message and answers clients with an error.
    svc.start();
    svc.rild_connected();
    svc.rild_line(json{{"unsol", "RESPONSE_NEW_SMS"}, {"data", phonetest::kHowAreYou}}.dump());
    EXPECT_TRUE(sent("SMS_ACKNOWLEDGE").empty());
    EXPECT_EQ(json::parse(svc.client_line(R"({"id":1,"request":"LIST_MESSAGES"})")).value("error", ""),
              "STORE_UNAVAILABLE");
    ASSERT_FALSE(timers_.empty());
    // Swapping the file for a folder removes the obstacle. The next timer round then has to open
    // the store and also save the message held in memory since the failure, after which its
    // acknowledgement goes out.
    fs::remove(blocked);
    fs::create_directories(blocked);
    fire_timers();
    EXPECT_EQ(sent("SMS_ACKNOWLEDGE").size(), 1u);
    EXPECT_EQ(svc.store().count_messages().value_or(-1), 1);
}

TEST_F(ServiceTest, TheRadioFoundOffAfterEachStartIsTurnedOnOnceAndLeftOffWhenSwitchedOffLater)
{
    make();
    connect();
    answer("STATUS", {{"radio_state", "RADIO_STATE_UNAVAILABLE"}});
    // An unavailable radio is not yet a radio found off, so nothing is sent, but the decision
    // stays open. The first OFF report afterwards still counts as the state after the start and
    // triggers the power request.
    EXPECT_TRUE(sent("RADIO_POWER").empty());
    unsol("RESPONSE_RADIO_STATE_CHANGED", nullptr, {{"radio_state", "RADIO_STATE_OFF"}});
    ASSERT_EQ(sent("RADIO_POWER").size(), 1u);
    EXPECT_EQ(sent("RADIO_POWER")[0]["data"], json::array({1}));
    unsol("RESPONSE_RADIO_STATE_CHANGED", nullptr, {{"radio_state", "RADIO_STATE_SIM_READY"}});
    // Someone turns it off: that is theirs to decide.
    unsol("RESPONSE_RADIO_STATE_CHANGED", nullptr, {{"radio_state", "RADIO_STATE_OFF"}});
    EXPECT_EQ(sent("RADIO_POWER").size(), 1u);
    // The daemon restarts and comes up with the radio off, already so before we connected.
    disconnect();
    connect();
    answer("STATUS", {{"radio_state", "RADIO_STATE_OFF"}});
    // The new connection allows one more power request, and here it is the STATUS answer, not a
    // change report, that reveals the radio is off. The total goes from 1 to 2.
    EXPECT_EQ(sent("RADIO_POWER").size(), 2u);
    // One found on after a start is left alone later too.
    disconnect();
    connect();
    answer("STATUS", {{"radio_state", "RADIO_STATE_SIM_READY"}});
    unsol("RESPONSE_RADIO_STATE_CHANGED", nullptr, {{"radio_state", "RADIO_STATE_OFF"}});
    // The SIM_READY answer settled the question for this connection, so the later OFF is respected
    // and the total stays at 2.
    EXPECT_EQ(sent("RADIO_POWER").size(), 2u);
}

// Builds one entry of a GET_CURRENT_CALLS answer; the fields not passed in are the same for all
// calls. In the scenarios below, state 4 is a call coming in, 0 one that is connected, and 2 and 3
// an outgoing one before any answer.
json call(int index, int state, const std::string &number, bool mt)
{
    return {{"state", state}, {"index", index}, {"toa", 129}, {"isMpty", 0}, {"isMT", mt ? 1 : 0},
            {"als", 0},       {"isVoice", 1},   {"number", number}};
}

// The change report carries no call data, so the service has to fetch the list each time and
// compare it with what it knew. A call that disappears from the list has ended, and its fail cause
// is then requested. All three calls use index 1, so an empty list is what separates one from the
// next.
TEST_F(ServiceTest, TheCallLogFollowsTheCallListWithHowEachCallEnded)
{
    make();
    connect();
    // An incoming call answered and hung up; a missed one; an outgoing one to a busy party.
    unsol("RESPONSE_CALL_STATE_CHANGED");
    answer("GET_CURRENT_CALLS", json::array({call(1, 4, "+4911", true)}));
    unsol("RESPONSE_CALL_STATE_CHANGED");
    answer("GET_CURRENT_CALLS", json::array({call(1, 0, "+4911", true)}));
    unsol("RESPONSE_CALL_STATE_CHANGED");
    answer("GET_CURRENT_CALLS", json::array());
    answer("LAST_CALL_FAIL_CAUSE", json::array({16}));

    unsol("RESPONSE_CALL_STATE_CHANGED");
    answer("GET_CURRENT_CALLS", json::array({call(1, 4, "+4922", true)}));
    unsol("RESPONSE_CALL_STATE_CHANGED");
    answer("GET_CURRENT_CALLS", json::array());
    // The same cause, 16, as for the answered call before. What makes this one "missed" is that it
    // vanished without having been seen in state 0.
    answer("LAST_CALL_FAIL_CAUSE", json::array({16}));

    unsol("RESPONSE_CALL_STATE_CHANGED");
    answer("GET_CURRENT_CALLS", json::array({call(1, 2, "+4933", false)}));
    unsol("RESPONSE_CALL_STATE_CHANGED");
    answer("GET_CURRENT_CALLS", json::array({call(1, 3, "+4933", false)}));
    unsol("RESPONSE_CALL_STATE_CHANGED");
    answer("GET_CURRENT_CALLS", json::array());
    answer("LAST_CALL_FAIL_CAUSE", json::array({17}));

    json log = client({{"id", 1}, {"request", "CALL_LOG"}})["response"]["calls"];
    ASSERT_EQ(log.size(), 3u) << log.dump();
    // Latest first.
    EXPECT_EQ(log[0]["number"], "+4933");
    EXPECT_EQ(log[0]["direction"], "outgoing");
    EXPECT_EQ(log[0]["ended"], "not answered (busy)");
    EXPECT_EQ(log[0]["fail_cause"], 17);
    // This call went from 2 to 3 and then disappeared without reaching state 0, so there is no
    // answer time to record.
    EXPECT_TRUE(log[0]["answered_at"].is_null());
    EXPECT_EQ(log[1]["number"], "+4922");
    EXPECT_EQ(log[1]["ended"], "missed");
    EXPECT_EQ(log[2]["number"], "+4911");
    EXPECT_EQ(log[2]["direction"], "incoming");
    EXPECT_EQ(log[2]["ended"], "ended");
    EXPECT_TRUE(log[2]["answered_at"].is_number());
    // Start and answer may share a clock reading, so equality is allowed. The hang-up is handled
    // in a later step and must be strictly later.
    EXPECT_LE(log[2]["started_at"].get<long>(), log[2]["answered_at"].get<long>());
    EXPECT_LT(log[2]["answered_at"].get<long>(), log[2]["ended_at"].get<long>());
}

TEST_F(ServiceTest, TheLastKnownStateIsKeptFromReportsAndTheQueriesTheyLeadTo)
{
    make();
    connect();
    unsol("RESPONSE_NETWORK_STATE_CHANGED");
    // More changes while the queries are out are answered by one more round, not one each.
    unsol("RESPONSE_NETWORK_STATE_CHANGED");
    unsol("RESPONSE_NETWORK_STATE_CHANGED");
    EXPECT_EQ(sent("REGISTRATION_STATE").size(), 1u);
    answer("REGISTRATION_STATE", json::array({"1", "25AF", "0001B2C3"}));
    answer("GPRS_REGISTRATION_STATE", json::array({"1"}));
    answer("OPERATOR", json::array({"Example Net", "Example", "26201"}));
    // Three reports lead to two rounds: the first starts one at once, the other two fold into a
    // single follow-up sent once the first round's three queries are answered. The second round
    // sees no new report and so leads to no third.
    EXPECT_EQ(sent("REGISTRATION_STATE").size(), 2u);
    answer("REGISTRATION_STATE", json::array({"1", "25AF", "0001B2C3"}));
    answer("GPRS_REGISTRATION_STATE", json::array({"1"}));
    answer("OPERATOR", json::array({"Example Net", "Example", "26201"}));
    EXPECT_EQ(sent("REGISTRATION_STATE").size(), 2u);
    // The library answers a signal query with a network state report: asking for it here
    // would never end.
    EXPECT_TRUE(sent("SIGNAL_STRENGTH").empty());
    unsol("SIGNAL_STRENGTH", json::array({17, 99}));
    unsol("DATA_CALL_LIST_CHANGED", json::array({{{"cid", 1}, {"active", 1}}}));
    unsol("RESPONSE_RADIO_STATE_CHANGED", nullptr, {{"radio_state", "RADIO_STATE_SIM_READY"}});
    // Also proves that the SIM_READY report made the service ask for the SIM status, since
    // answer() fails when no such request was sent.
    answer("GET_SIM_STATUS", {{"card_state", 1}});

    json st = client({{"id", "s"}, {"request", "STATE"}});
    EXPECT_EQ(st["id"], "s");
    const json &r = st["response"];
    EXPECT_EQ(r["registration"], json::array({"1", "25AF", "0001B2C3"}));
    EXPECT_EQ(r["operator"][0], "Example Net");
    EXPECT_EQ(r["signal"], json::array({17, 99}));
    EXPECT_EQ(r["data_calls"][0]["cid"], 1);
    EXPECT_EQ(r["radio"], "RADIO_STATE_SIM_READY");
    EXPECT_EQ(r["sim"]["card_state"], 1);
    EXPECT_EQ(r["rild_connected"], true);
    // Kept in the store too, for after a restart of the service.
    std::vector<std::pair<std::string, std::string>> kept;
    ASSERT_TRUE(svc_->store().state(kept));
    // A lower bound, covering the six values checked above: registration, operator, signal, data
    // calls, radio and SIM. Further entries are allowed.
    EXPECT_GE(kept.size(), 6u);
}

TEST_F(ServiceTest, ClientsReadListMarkAndDeleteMessagesInPages)
{
    make();
    connect();
    for (int i = 0; i < 3; ++i) {
        char scts[32];
        std::snprintf(scts, sizeof scts, "2080629173140%d", i);
        unsol("RESPONSE_NEW_SMS", deliver("text " + std::to_string(i), scts));
    }
    json page = client({{"id", 1}, {"request", "LIST_MESSAGES"}, {"data", {{"limit", 2}}}})["response"];
    ASSERT_EQ(page["messages"].size(), 2u);
    // Two of three messages were returned, so more is true. The id of the last one serves as the
    // cursor for the next page, which starts behind it and holds the single remaining message.
    EXPECT_EQ(page["more"], true);
    EXPECT_FALSE(page["messages"][0].contains("pdus"));
    json rest = client({{"id", 2}, {"request", "LIST_MESSAGES"}, {"data", {{"after", page["messages"][1]["id"]}}}});
    ASSERT_EQ(rest["response"]["messages"].size(), 1u);
    EXPECT_EQ(rest["response"]["more"], false);

    json one = client({{"id", 3}, {"request", "READ_MESSAGE"}, {"data", {{"id", 2}}}});
    EXPECT_EQ(one["error"], "OK");
    EXPECT_EQ(one["response"]["text"], "text 1");
    // Reading a message also marks it as read, and the reply already shows this. The unread list
    // then drops from 3 to 2 until MARK_MESSAGE puts the message back.
    EXPECT_EQ(one["response"]["read"], true);
    EXPECT_EQ(one["response"]["pdus"].size(), 1u);
    EXPECT_EQ(client({{"id", 4}, {"request", "LIST_MESSAGES"}, {"data", {{"unread", true}}}})["response"]["messages"].size(),
              2u);
    client({{"id", 5}, {"request", "MARK_MESSAGE"}, {"data", {{"id", 2}, {"read", false}}}});
    EXPECT_EQ(client({{"id", 6}, {"request", "LIST_MESSAGES"}, {"data", {{"unread", true}}}})["response"]["messages"].size(),
              3u);
    EXPECT_EQ(client({{"id", 7}, {"request", "DELETE_MESSAGE"}, {"data", {{"id", 2}}}})["error"], "OK");
    json gone = client({{"id", 8}, {"request", "DELETE_MESSAGE"}, {"data", {{"id", 2}}}});
    EXPECT_EQ(gone["error"], "NOT_FOUND");
    EXPECT_EQ(gone["message"], "no message 2");
}

TEST_F(ServiceTest, BadClientRequestsGetAClearErrorAndChangeNothing)
{
    make();
    connect();
    unsol("RESPONSE_NEW_SMS", phonetest::kHowAreYou);
    // Pairs a raw request line with a fragment expected in the error message. Where a line names
    // message 1, that message exists, so a check that was skipped would really delete or mark it.
    struct Case {
        const char *line;
        const char *message;
    } cases[] = {
        {"not json", "malformed JSON"},
        {"[1,2]", "a request is a JSON object"},
        {R"({"id":1})", "missing \"request\""},
        {R"({"id":1,"request":7})", "\"request\" is a name"},
        {R"({"id":1,"request":"FORMAT_DISK"})", "unknown request \"FORMAT_DISK\""},
        {R"({"id":1,"request":"STATE","extra":1})", "unknown field \"extra\""},
        {R"({"id":1,"request":"DELETE_MESSAGE"})", "missing \"id\""},
        {R"({"id":1,"request":"DELETE_MESSAGE","data":[1]})", "\"data\" is a JSON object"},
        {R"({"id":1,"request":"DELETE_MESSAGE","data":{"id":"1"}})", "\"id\" is a whole number"},
        {R"({"id":1,"request":"DELETE_MESSAGE","data":{"id":0}})", "\"id\" is out of range"},
        {R"({"id":1,"request":"DELETE_MESSAGE","data":{"id":1,"all":true}})", "unknown field \"all\" in \"data\""},
        {R"({"id":1,"request":"MARK_MESSAGE","data":{"id":1,"read":"no"}})", "\"read\" is true or false"},
        {R"({"id":1,"request":"LIST_MESSAGES","data":{"limit":100000}})", "\"limit\" is out of range"},
    };
    for (const Case &c : cases) {
        // Calls client_line() directly because client() takes a parsed value and could not carry
        // the line that is not JSON.
        json a = json::parse(svc_->client_line(c.line));
        EXPECT_EQ(a.value("error", ""), "BAD_REQUEST") << c.line;
        EXPECT_NE(a.value("message", "").find(c.message), std::string::npos) << c.line << " -> " << a.dump();
    }
    // Finding message 1 shows that no refused delete was carried out, and its unread flag that no
    // refused mark was.
    std::optional<phone::Message> m = svc_->store().message(1);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->read);
}

}  // namespace

/* The phone service's store: messages decoded and kept once, concatenations, the schema's
 * migration, and a store that cannot be written. */
#include "phone_store.h"
#include "test_pdus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using phone::Message;
using phone::PhoneStore;
using phonetest::deliver;
using Added = PhoneStore::Added;

constexpr const char *kNewSms = "RESPONSE_NEW_SMS";

// Gives each test an empty folder and a database path but no open store. Tests open their own
// PhoneStore on path_, and close it by leaving a scope when they want what a restart would find on
// disk. Several also open the same file through phone::Database, to plant a schema or to check
// rows without going through the store's own logic.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("phone_store_test." + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "phone.db").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Lists from the beginning with a limit of 1000, far above what its callers store. A failed
    // listing is reported here, and the test goes on with whatever out holds.
    std::vector<Message> all(PhoneStore &s, bool unread = false)
    {
        std::vector<Message> out;
        EXPECT_TRUE(s.list_messages(unread, 0, 1000, out)) << s.error();
        return out;
    }

    fs::path dir_;
    std::string path_;
};

TEST_F(StoreTest, AMessageIsKeptDecodedBesideItsPduAndReadMarksIt)
{
    PhoneStore s;
    ASSERT_TRUE(s.open(path_)) << s.error();
    EXPECT_EQ(s.schema_version(), PhoneStore::kSchemaVersion);
    PhoneStore::AddResult r = s.add_message(kNewSms, phonetest::kHowAreYou, 1234);
    ASSERT_EQ(r.added, Added::Stored) << s.error();

    std::optional<Message> m = s.message(r.id);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, "sms");
    EXPECT_EQ(m->address, "+31641600986");
    EXPECT_EQ(m->text, "How are you?");
    EXPECT_EQ(m->coding, "gsm7");
    // Checks for presence alone, leaving the format of the decoded time open.
    EXPECT_FALSE(m->sent_at.empty());
    EXPECT_TRUE(m->complete);
    EXPECT_EQ(m->received_at, 1234);
    EXPECT_EQ(m->pdus, std::vector<std::string>{phonetest::kHowAreYou});

    EXPECT_EQ(all(s, true).size(), 1u);
    bool found = false;
    ASSERT_TRUE(s.mark_read(r.id, true, found));
    EXPECT_TRUE(found);
    EXPECT_TRUE(all(s, true).empty());
    // The return value says whether the statement worked, while found says whether a message had
    // that id. An unknown id is therefore a success with found set to false.
    ASSERT_TRUE(s.mark_read(r.id + 100, true, found));
    EXPECT_FALSE(found);
}

TEST_F(StoreTest, ThePduHandedAgainIsRecognisedAcrossAReopenAndStoredOnce)
{
    std::int64_t id = 0;
    {
        PhoneStore s;
        ASSERT_TRUE(s.open(path_)) << s.error();
        PhoneStore::AddResult r = s.add_message(kNewSms, phonetest::kHowAreYou, 1);
        ASSERT_EQ(r.added, Added::Stored);
        id = r.id;
        // The receive time differs from the first call, 2 against 1, and the PDU still counts as
        // the same. When it arrived plays no part in recognising it.
        EXPECT_EQ(s.add_message(kNewSms, phonetest::kHowAreYou, 2).added, Added::Duplicate);
    }
    PhoneStore s;
    ASSERT_TRUE(s.open(path_)) << s.error();
    PhoneStore::AddResult again = s.add_message(kNewSms, phonetest::kHowAreYou, 3);
    EXPECT_EQ(again.added, Added::Duplicate);
    // A duplicate reports the id of the message already held, so the caller can still tell which
    // one it was.
    EXPECT_EQ(again.id, id);
    // The same text sent again later is another message: its centre time stamp differs.
    EXPECT_EQ(s.add_message(kNewSms, deliver("hello", "20806291731408"), 4).added, Added::Stored);
    // Time stamp digits are swapped within each pair, so 14 against 15 near the end means second
    // 41 against second 51. Ten seconds' difference is enough for a separate message.
    EXPECT_EQ(s.add_message(kNewSms, deliver("hello", "20806291731508"), 5).added, Added::Stored);
    // One from the first PDU, which was handed over three times, and two from the "hello"
    // messages.
    EXPECT_EQ(s.count_messages().value_or(-1), 3);
}

TEST_F(StoreTest, PartsOutOfOrderAndAcrossAReopenAreJoinedOnceInTheirOrder)
{
    // The last three arguments are the concatenation reference, the part's number and the number
    // of parts. All three PDUs share reference 7 and one time stamp, so they belong to the same
    // message.
    const std::string p1 = deliver("one ", "20806291731408", 7, 1, 3);
    const std::string p2 = deliver("two ", "20806291731408", 7, 2, 3);
    const std::string p3 = deliver("three", "20806291731408", 7, 3, 3);
    std::int64_t id = 0;
    {
        PhoneStore s;
        ASSERT_TRUE(s.open(path_)) << s.error();
        // Part 3 comes first and has to create the message by itself. Part 1 then joins it under
        // the same id.
        PhoneStore::AddResult r3 = s.add_message(kNewSms, p3, 10);
        PhoneStore::AddResult r1 = s.add_message(kNewSms, p1, 11);
        ASSERT_EQ(r3.added, Added::Stored);
        ASSERT_EQ(r1.added, Added::Stored);
        EXPECT_EQ(r1.id, r3.id);
        id = r1.id;
        std::optional<Message> partial = s.message(id);
        ASSERT_TRUE(partial);
        EXPECT_FALSE(partial->complete);
        EXPECT_EQ(partial->parts_have, 2);
        // The parts present are joined by part number with the gap skipped, so the text reads "one
        // three" although "three" arrived first.
        EXPECT_EQ(partial->text, "one three");
    }
    PhoneStore s;
    ASSERT_TRUE(s.open(path_)) << s.error();
    PhoneStore::AddResult r2 = s.add_message(kNewSms, p2, 12);
    ASSERT_EQ(r2.added, Added::Stored);
    EXPECT_EQ(r2.id, id);
    // A part repeated after the message is complete must neither open a new message nor raise
    // parts_have above 3.
    EXPECT_EQ(s.add_message(kNewSms, p2, 13).added, Added::Duplicate);

    std::vector<Message> list = all(s);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].complete);
    EXPECT_EQ(list[0].parts, 3);
    EXPECT_EQ(list[0].parts_have, 3);
    EXPECT_EQ(list[0].text, "one two three");
    // The message keeps the receive time of the part that arrived first, 10, and not that of part
    // 1 (11) or of the one that completed it (12).
    EXPECT_EQ(list[0].received_at, 10);
    // The PDUs come back in part order; the order of arrival was p3, p1, p2.
    EXPECT_EQ(s.message(id)->pdus, (std::vector<std::string>{p1, p2, p3}));
}

TEST_F(StoreTest, APartThatNeverComesLeavesTheOthersReadableAndTheNextMessageOfTheReferenceApart)
{
    PhoneStore s;
    ASSERT_TRUE(s.open(path_)) << s.error();
    const PhoneStore::AddResult first = s.add_message(kNewSms, deliver("alpha ", "20806291731408", 9, 1, 3), 1);
    s.add_message(kNewSms, deliver("gamma", "20806291731408", 9, 3, 3), 2);
    // The sender's next concatenated message reuses the reference; its part 1 is a new message.
    const PhoneStore::AddResult next = s.add_message(kNewSms, deliver("again ", "20806291741408", 9, 1, 2), 3);
    // The older message of reference 9 is also still missing its part 2, so this part could be put
    // in the wrong place. It has to join the newer message, which has the same time stamp and the
    // same total of 2.
    s.add_message(kNewSms, deliver("done", "20806291741408", 9, 2, 2), 4);
    EXPECT_NE(first.id, next.id);

    std::vector<Message> list = all(s);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_FALSE(list[0].complete);
    EXPECT_EQ(list[0].parts_have, 2);
    EXPECT_EQ(list[0].parts, 3);
    EXPECT_EQ(list[0].text, "alpha gamma");
    EXPECT_TRUE(list[1].complete);
    EXPECT_EQ(list[1].text, "again done");
}

TEST_F(StoreTest, StatusReportsBroadcastsAndUndecodablePdusAreKeptByKind)
{
    PhoneStore s;
    ASSERT_TRUE(s.open(path_)) << s.error();
    // Six octets of header and 82 of content, two hex digits each, make 88 octets, the fixed size
    // of a GSM cell broadcast page.
    const std::string page = "4000" "1100" "0F" "11" + std::string(2 * 82, 'D');
    struct Case {
        const char *report;
        std::string pdu;
        const char *kind;
    } cases[] = {
        {"RESPONSE_NEW_SMS_STATUS_REPORT", phonetest::kStatusReport, "status-report"},
        {"RESPONSE_NEW_SMS", page, "broadcast"},  // a page read back like a message
        {"RESPONSE_NEW_BROADCAST_SMS", page + "00", "broadcast"},
        {"RESPONSE_NEW_SMS", "0011", "unknown"},
    };
    // One store takes all cases, so each PDU has to differ from the others. The "00" added to the
    // second page keeps it from being a duplicate of the first.
    for (const Case &c : cases) {
        PhoneStore::AddResult r = s.add_message(c.report, c.pdu, 1);
        ASSERT_EQ(r.added, Added::Stored) << c.pdu << ": " << s.error();
        std::optional<Message> m = s.message(r.id);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->kind, c.kind) << c.pdu;
        EXPECT_EQ(m->pdus, std::vector<std::string>{c.pdu});
    }
    // The status report was the first message added to an empty store, so its id is 1.
    std::optional<Message> report = s.message(1);
    EXPECT_EQ(report->address, "+46708251358");
    EXPECT_EQ(report->reference, 12);
    EXPECT_EQ(report->status, 0);
}

// The first version's schema, as a store written by it is found on disk.
const char *const kVersion1 =
    "CREATE TABLE messages (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, address TEXT NOT NULL DEFAULT '',"
    " smsc TEXT NOT NULL DEFAULT '', sent_at TEXT NOT NULL DEFAULT '', body TEXT NOT NULL DEFAULT '',"
    " coding TEXT NOT NULL DEFAULT '', concat_ref INTEGER, parts INTEGER NOT NULL DEFAULT 1,"
    " parts_have INTEGER NOT NULL DEFAULT 1, complete INTEGER NOT NULL DEFAULT 1, reference INTEGER,"
    " status INTEGER, received_at INTEGER NOT NULL, read INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE pdus (id INTEGER PRIMARY KEY, message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE"
    " CASCADE, part INTEGER NOT NULL DEFAULT 1, pdu TEXT NOT NULL, centre_time TEXT NOT NULL DEFAULT '',"
    " body TEXT NOT NULL DEFAULT '', key INTEGER NOT NULL);"
    "CREATE INDEX pdus_by_message ON pdus (message_id, part);"
    "CREATE INDEX pdus_by_key ON pdus (key);"
    "INSERT INTO messages (id, kind, address, body, received_at) VALUES (1, 'sms', '+4912345', 'kept', 99);"
    "INSERT INTO pdus (message_id, pdu, centre_time, key) VALUES (1, '00AA', 't', 5);"
    "PRAGMA user_version = 1;";

TEST_F(StoreTest, AStoreOfTheFirstVersionIsMigratedWithItsMessagesAndANewerOneIsRefusedUntouched)
{
    {
        // Written through the plain database class, as opening a PhoneStore would create the
        // current schema. The scope closes the connection before the store opens the file.
        phone::Database db;
        ASSERT_TRUE(db.open(path_));
        ASSERT_TRUE(db.exec(kVersion1)) << db.error();
    }
    {
        PhoneStore s;
        ASSERT_TRUE(s.open(path_)) << s.error();
        EXPECT_EQ(s.schema_version(), PhoneStore::kSchemaVersion);
        std::optional<Message> kept = s.message(1);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->text, "kept");
        EXPECT_EQ(kept->pdus, std::vector<std::string>{"00AA"});
        // The first version's schema has tables for messages and PDUs and nothing else, so logging
        // a call and keeping a state value work only if the migration added what they need.
        EXPECT_TRUE(s.call_started("+4912345", true, 5).has_value()) << s.error();
        EXPECT_TRUE(s.put_state("radio", "\"RADIO_STATE_ON\"", 5)) << s.error();
        EXPECT_EQ(s.add_message(kNewSms, "00AA", 6).added, Added::Stored) << "no centre time: another key";
    }
    {
        phone::Database db;
        ASSERT_TRUE(db.open(path_));
        // Marks the file with a schema version above the one this code knows, as a later program
        // would leave it.
        ASSERT_TRUE(db.exec("PRAGMA user_version = 9"));
    }
    PhoneStore s;
    EXPECT_FALSE(s.open(path_));
    EXPECT_NE(s.error().find("newer"), std::string::npos) << s.error();
    phone::Database db;
    ASSERT_TRUE(db.open(path_));
    // Both values are read past the store to show that the refused open changed nothing: the
    // version is still 9, and the two messages are the migrated one and the one added after the
    // migration.
    EXPECT_EQ(db.query_int("PRAGMA user_version").value_or(-1), 9);
    EXPECT_EQ(db.query_int("SELECT count(*) FROM messages").value_or(-1), 2);
}

TEST_F(StoreTest, AFullStoreFailsTheWriteWholeAndTakesMessagesAgainOnceThereIsRoom)
{
    PhoneStore s;
    PhoneStore::Options small;
    small.max_pages = 40;
    ASSERT_TRUE(s.open(path_, small)) << s.error();
    const std::string filler(120, 'x');
    int stored = 0;
    PhoneStore::AddResult r;
    for (; stored < 10000; ++stored) {
        // The counter goes into both the time stamp and the text, so no PDU repeats and each call
        // has to write.
        char scts[32];
        std::snprintf(scts, sizeof scts, "2080629%07d", stored);
        r = s.add_message(kNewSms, deliver(filler + std::to_string(stored), scts), stored);
        // Leaves before ++stored, so stored is exactly the number of messages saved. If the call
        // with index 50 fails, indexes 0 to 49 were stored and the count is 50.
        if (r.added != Added::Stored) break;
    }
    ASSERT_EQ(r.added, Added::Failed) << "the store never filled";
    // Confirms that the page limit caused the failure and not some other error, which would make
    // the checks that follow meaningless.
    EXPECT_EQ(s.error_code(), SQLITE_FULL) << s.error();
    ASSERT_GT(stored, 2);
    // Nothing of the failed message is left: every message has its PDU, and the count is the stored ones.
    EXPECT_EQ(s.count_messages().value_or(-1), stored);
    // A second connection sees what was really committed, without relying on the state of the
    // store that has just failed.
    phone::Database check;
    ASSERT_TRUE(check.open(path_, true));
    // A message without any PDU would mean that the failed write left its first half behind.
    EXPECT_EQ(check.query_int("SELECT count(*) FROM messages WHERE id NOT IN (SELECT message_id FROM pdus)").value_or(-1), 0);

    bool found = false;
    for (int id = 1; id <= 10; ++id) ASSERT_TRUE(s.delete_message(id, found)) << s.error();
    // The store object that reported the failure is used again without reopening, so the failed
    // write must not have left a transaction open in it.
    EXPECT_EQ(s.add_message(kNewSms, phonetest::kHowAreYou, 1).added, Added::Stored) << s.error();
}

TEST_F(StoreTest, AReadOnlyStoreRefusesWritesAndStillShowsWhatItHolds)
{
    {
        // The file has to be created and filled here, because a read-only open cannot create it.
        PhoneStore s;
        ASSERT_TRUE(s.open(path_)) << s.error();
        ASSERT_EQ(s.add_message(kNewSms, phonetest::kHowAreYou, 1).added, Added::Stored);
    }
    PhoneStore s;
    PhoneStore::Options ro;
    ro.read_only = true;
    // The mode=ro in the URI makes SQLite itself refuse writes to the file, in addition to the
    // store's own option.
    ASSERT_TRUE(s.open("file:" + path_ + "?mode=ro", ro)) << s.error();
    // Uses a PDU the store does not hold yet, since a known one could be answered as a duplicate
    // without any write being tried.
    EXPECT_EQ(s.add_message(kNewSms, deliver("new"), 2).added, Added::Failed);
    EXPECT_EQ(s.error_code(), SQLITE_READONLY) << s.error();
    std::vector<Message> list;
    ASSERT_TRUE(s.list_messages(false, 0, 10, list)) << s.error();
    EXPECT_EQ(list.size(), 1u);
}

// The service killed in the middle of storing: the store opens again whole, every message it
// holds was committed with its PDUs, none half, and no message was acknowledged before its
// commit. The test plays the radio daemon, handing part after part as fast as it can.
TEST_F(StoreTest, TheServiceKilledWhileStoringLeavesNoHalfMessageAndAcknowledgedOnlyWhatItCommitted)
{
#ifdef OMBRIX_CROSS_EMULATED
    GTEST_SKIP() << "the emulator of the cross build ends this case with a fault of its own";
#endif
    const std::string rild = (dir_ / "rild").string();
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, rild.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // The socket is listening before the service is started, so its first attempt to connect can
    // already succeed.
    ASSERT_EQ(listen(listener, 4), 0);

    const std::vector<std::string> args = {OMBRIX_PHONE_BIN, "--db", path_, "--socket", (dir_ / "phone").string(),
                                           "--rild-socket", rild};
    // The pointers refer into the strings of args, which must stay alive and unchanged until
    // execv. The list is built before the fork, so the child has no memory to allocate.
    std::vector<char *> argv;
    for (const std::string &w : args) argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    // fork and exec (not posix_spawn, whose shared-memory clone an emulator may not run).
    const pid_t service = fork();
    ASSERT_GE(service, 0);
    if (service == 0) {
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit ends the child without running the exit handlers
        // inherited from the test program.
        _exit(127);
    }
    pollfd incoming{listener, POLLIN, 0};
    if (poll(&incoming, 1, 120000) != 1) kill(service, SIGKILL);
    int daemon_side = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (daemon_side < 0) waitpid(service, nullptr, 0);
    ASSERT_GE(daemon_side, 0) << "the service never connected";
    // Back to blocking mode: the writer must wait for buffer space, since it takes a short or
    // refused send as the end, and the reader must wait for data for the same reason.
    fcntl(daemon_side, F_SETFL, 0);

    // Everything the service sends, read beside the writer so that it never waits for us.
    std::string from_service;
    // The main thread polls this counter while the reader runs. The text in from_service belongs
    // to the reader alone until it has been joined.
    std::atomic<size_t> acks_seen{0};
    std::thread reader([&] {
        char b[65536];
        for (ssize_t n; (n = recv(daemon_side, b, sizeof b, 0)) > 0;) {
            from_service.append(b, static_cast<size_t>(n));
            // Counts over the whole text each time, because a request name may be split between
            // two reads and would be missed by searching the new piece alone.
            size_t acks = 0;
            for (size_t at = 0; (at = from_service.find("SMS_ACKNOWLEDGE", at)) != std::string::npos; ++at) ++acks;
            acks_seen = acks;
        }
    });
    std::thread writer([&] {
        for (int i = 0; i < 100000; ++i) {
            char scts[32];
            // Each i has its own time stamp, so no PDU repeats. This matters for the last check: a
            // duplicate could be acknowledged without adding a row, and answers could then
            // outnumber the rows without any fault.
            std::snprintf(scts, sizeof scts, "2080629%07d", i % 10000000);
            // Concatenated parts: each updates its message and adds a PDU in one transaction.
            const std::string line = "{\"unsol\":\"RESPONSE_NEW_SMS\",\"code\":1003,\"data\":\"" +
                                     deliver("part", scts, i & 0xFF, 1 + i % 2, 2) + "\"}\n";
            // Once the service is dead, MSG_NOSIGNAL turns the failing send into an error that
            // ends this thread, where SIGPIPE would kill the whole test program.
            if (send(daemon_side, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return;
        }
    });
    // Killed once it has answered a good number: the writer has always more in flight by then.
    bool going = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The assignment inside the condition keeps the reason for leaving: going is true when 100
    // answers were seen and false when the deadline passed first.
    while (!(going = acks_seen >= 100) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // SIGKILL cannot be caught, so the service gets no chance to finish or roll back a
    // transaction. Waiting for it afterwards ensures the process and its file locks are gone
    // before the database is opened.
    kill(service, SIGKILL);
    waitpid(service, nullptr, 0);
    // Wakes a thread still blocked in send or recv so that both can be joined. The descriptor is
    // closed after the joins, so neither thread can use a number that has been given out again.
    shutdown(daemon_side, SHUT_RDWR);
    writer.join();
    reader.join();
    close(daemon_side);
    close(listener);
    // Checked only now because a failed ASSERT returns at once, and destroying a thread that is
    // still joinable would terminate the program.
    ASSERT_TRUE(going) << "the service never stored";

    PhoneStore s;
    // Opening the store lets SQLite roll back or recover what the kill interrupted, so it comes
    // before the checks on the file.
    ASSERT_TRUE(s.open(path_)) << s.error();
    phone::Database check;
    ASSERT_TRUE(check.open(path_));
    phone::Statement ok(check, "PRAGMA integrity_check");
    ASSERT_TRUE(ok.step());
    EXPECT_EQ(ok.text_at(0), "ok");
    EXPECT_EQ(check.query_int("SELECT count(*) FROM messages m WHERE parts_have !="
                              " (SELECT count(*) FROM pdus WHERE message_id = m.id)")
                  .value_or(-1),
              0);
    // SQLite comparisons yield 0 or 1, so the complete flag can be compared directly with whether
    // all parts are present.
    EXPECT_EQ(check.query_int("SELECT count(*) FROM messages WHERE complete != (parts_have = parts)").value_or(-1), 0);
    // Counted afresh after the reader has finished, as more answers may have arrived between the
    // hundredth and the kill.
    size_t acks = 0;
    for (size_t at = 0; (at = from_service.find("SMS_ACKNOWLEDGE", at)) != std::string::npos; ++at) ++acks;
    // Each row is one committed PDU. A kill between commit and answer leaves a row more, so 120
    // answers with 121 rows are fine, while 121 answers with 120 rows would mean that one was
    // given too early.
    const std::int64_t committed = check.query_int("SELECT count(*) FROM pdus").value_or(-1);
    EXPECT_GT(acks, 0u);
    EXPECT_LE(static_cast<std::int64_t>(acks), committed) << "a message was acknowledged before its commit";
}

}  // namespace

/* Announced messages read back, delivered and deleted; the unread sweep at SIM ready. */
#include "sms_fixture.h"

namespace {

using Commands = std::vector<std::string>;

/* The read answer of a stored message: the "+CMGR:" header, the PDU line and OK. */
std::vector<std::string> readAnswer(const std::string &pdu)
{
    return {"+CMGR: 0,,23", pdu, "OK"};
}

// Two announcements arrive back to back, and each must keep its own kind and storage while it
// waits its turn. The storage named in the announcement is selected with AT+CPMS before the read,
// and the message is deleted only after it has been read.
TEST_F(SmsTest, MessageThenStatusReportAreReadInOrderWithTheirOwnKinds)
{
    ready();
    modem.answer("AT+CMGR=5", readAnswer(kDeliverPdu));
    modem.answer("AT+CMGR=2", readAnswer(kReportPdu));
    modem.send_line("+CMTI: \"ME\",5");
    modem.send_line("+CDSI: \"SR\",2");
    // The report is the second of the two, so waiting for it and for its deletion means the first
    // message has been handled as well; only then are the full lists compared.
    ASSERT_TRUE(daemon.wait_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS_STATUS_REPORT));
    ASSERT_TRUE(modem.wait_for("AT+CMGD=2"));
    daemon.drain();
    EXPECT_EQ(reports(RIL_UNSOL_RESPONSE_NEW_SMS), Commands{kDeliverPdu});
    // The message goes up unchanged, but the report gets the fixed centre and first octet in front
    // of its original tail.
    EXPECT_EQ(reports(RIL_UNSOL_RESPONSE_NEW_SMS_STATUS_REPORT), Commands{"0891682143658719F206" + kReportTail});
    EXPECT_EQ(modem.commands(), (Commands{"AT+CPMS=\"ME\",\"ME\",\"ME\"", "AT+CMGR=5", "AT+CMGD=5",
                                          "AT+CPMS=\"SR\",\"ME\",\"ME\"", "AT+CMGR=2", "AT+CMGD=2"}));
    // Each announcement moves both counters one step, so equal values mean nothing is left
    // waiting.
    EXPECT_EQ(in_index.load(), 2);
    EXPECT_EQ(out_index.load(), 2);
}

TEST_F(SmsTest, BroadcastIsReadFromTheModemsMemoryAndReportedAsAMessage)
{
    ready();
    const size_t delaysBefore = daemon.timed_callback_delays().size();
    modem.answer("AT+CMGR=9", readAnswer(kDeliverPdu));
    modem.send_line("+CBMI: \"ME\",9");
    ASSERT_TRUE(modem.wait_for("AT+CMGD=9"));
    EXPECT_EQ(reports(RIL_UNSOL_RESPONSE_NEW_SMS), Commands{kDeliverPdu});
    EXPECT_EQ(modem.commands(), (Commands{"AT+CPMS=\"ME\",\"ME\",\"ME\"", "AT+CMGR=9", "AT+CMGD=9"}));
    /* The modem announces a message before it can be read back: the read waits 3 s, as a
     * timed callback rather than on the event thread. */
    const auto delays = daemon.timed_callback_delays();
    ASSERT_GT(delays.size(), delaysBefore);
    EXPECT_EQ(delays[delaysBefore], std::chrono::seconds(3));
}

/* The commands of the read-out and of calls, in the order the modem received them. */
Commands readOutAndDials(const Commands &all)
{
    Commands picked;
    for (const std::string &c : all)
        if (c.rfind("AT+CPMS=", 0) == 0 || c.rfind("AT+CMGR=", 0) == 0 || c.rfind("AT+CMGD=", 0) == 0 ||
            c.rfind("ATD", 0) == 0)
            picked.push_back(c);
    return picked;
}

const std::string kMe = "AT+CPMS=\"ME\",\"ME\",\"ME\"";
const std::string kSr = "AT+CPMS=\"SR\",\"ME\",\"ME\"";

/* Messages waiting for their read leave the event thread free: an emergency dial goes out and is
 * answered before any of them is read, and they are read afterwards in the order announced. */
TEST_F(SmsTest, DialIsAnsweredWhileFiveMessagesWaitForTheirRead)
{
    ready();
    for (int location = 1; location <= 5; ++location)
        modem.answer("AT+CMGR=" + std::to_string(location), readAnswer(location == 3 ? kReportPdu : kDeliverPdu));
    daemon.hold_delayed_callbacks(); /* the 3 s pause does not end before the dial is done */
    const int announced = in_index.load();
    for (const char *line : {"+CMTI: \"ME\",1", "+CMTI: \"ME\",2", "+CDSI: \"SR\",3", "+CMTI: \"ME\",4",
                             "+CMTI: \"ME\",5"})
        modem.send_line(line);
    ASSERT_TRUE(daemon.wait_until([&] { return in_index.load() == announced + 5; }));

    RIL_Dial dial{const_cast<char *>("112"), 0, nullptr};
    EXPECT_EQ(daemon.request(RIL_REQUEST_DIAL, &dial, sizeof dial).error, RIL_E_SUCCESS);
    EXPECT_EQ(readOutAndDials(modem.commands()), Commands{"ATD112;"});

    daemon.release_delayed_callbacks();
    ASSERT_TRUE(daemon.wait_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS, 4));
    ASSERT_TRUE(modem.wait_for("AT+CMGD=5"));
    daemon.drain();
    EXPECT_EQ(readOutAndDials(modem.commands()),
              (Commands{"ATD112;", kMe, "AT+CMGR=1", "AT+CMGD=1", kMe, "AT+CMGR=2", "AT+CMGD=2", kSr, "AT+CMGR=3",
                        "AT+CMGD=3", kMe, "AT+CMGR=4", "AT+CMGD=4", kMe, "AT+CMGR=5", "AT+CMGD=5"}));
    EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS), 4u);
    EXPECT_EQ(reports(RIL_UNSOL_RESPONSE_NEW_SMS_STATUS_REPORT), Commands{"0891682143658719F206" + kReportTail});
    EXPECT_EQ(out_index.load(), in_index.load());
}

/* Announcements that come while earlier messages are read wait their own pause, and are read
 * after those, in the order of the announcements, each with its own kind. */
TEST_F(SmsTest, AnnouncementsDuringTheReadOutAreReadAfterItInTheirOrder)
{
    ready();
    daemon.hold_delayed_callbacks();
    /* The next announcements come while message 1 is being read: its final line waits. */
    modem.answer("AT+CMGR=1", {"+CMGR: 0,,23", kDeliverPdu});
    modem.answer("AT+CMGR=2", readAnswer(kReportPdu));
    modem.answer("AT+CMGR=3", readAnswer(kDeliverPdu));
    modem.send_line("+CMTI: \"ME\",1");
    ASSERT_TRUE(daemon.wait_until([] { return in_index.load() == out_index.load() + 1; }));
    daemon.release_delayed_callbacks();
    ASSERT_TRUE(modem.wait_for("AT+CMGR=1"));
    daemon.hold_delayed_callbacks();
    modem.send_line("+CDSI: \"SR\",2");
    modem.send_line("+CMTI: \"ME\",3");
    modem.send_line("OK"); /* the read of message 1 ends */
    ASSERT_TRUE(modem.wait_for("AT+CMGD=1"));
    ASSERT_TRUE(daemon.wait_until([] { return in_index.load() == out_index.load() + 2; }));
    daemon.drain();
    /* Messages 2 and 3 were announced after the pause of message 1 began: they wait their own. */
    EXPECT_EQ(modem.count("AT+CMGR=2"), 0u);
    daemon.release_delayed_callbacks();
    ASSERT_TRUE(modem.wait_for("AT+CMGD=3"));
    daemon.drain();
    EXPECT_EQ(readOutAndDials(modem.commands()),
              (Commands{kMe, "AT+CMGR=1", "AT+CMGD=1", kSr, "AT+CMGR=2", "AT+CMGD=2", kMe, "AT+CMGR=3", "AT+CMGD=3"}));
    EXPECT_EQ(reports(RIL_UNSOL_RESPONSE_NEW_SMS), (Commands{kDeliverPdu, kDeliverPdu}));
    EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS_STATUS_REPORT), 1u);
}

TEST_F(SmsTest, ThirtyFirstAnnouncementReusesSlotZero)
{
    ready();
    // Equal counters stand for an empty queue. The next announcement is number 30 counted from
    // zero and lands in slot 30 mod 30 = 0, while the counters themselves run on to 31 instead of
    // wrapping.
    in_index = 30;
    out_index = 30;
    modem.answer("AT+CMGR=1", readAnswer(kReportPdu));
    modem.send_line("+CDSI: \"SR\",1");
    ASSERT_TRUE(daemon.wait_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS_STATUS_REPORT));
    ASSERT_TRUE(modem.wait_for("AT+CMGD=1"));
    EXPECT_EQ(sms_type_array[0].load(), OMBRIX_SMS_SEND_REPORT);
    EXPECT_EQ(in_index.load(), 31);
    // This counter is polled, because seeing the deletion command at the modem does not prove that
    // the counter has already moved.
    EXPECT_TRUE(daemon.wait_until([] { return out_index.load() == 31; }));
}

/* A read that brings no message keeps it stored and uses up its own slot only. */
TEST_F(SmsTest, ReadThatFailsLeavesTheMessageAndTheNextKeepsItsKind)
{
    ready();
    hostplatform::clock_set_scale(0.005, 0.05); /* the silent read times out in 0.5 s */
    const struct {
        const char *name;
        std::vector<std::string> answer;
        bool deleted;
    } kCases[] = {
        {"modem error", {"+CMS ERROR: 500"}, false},
        {"no answer", {}, false},
        /* An empty location, or an earlier command's late final line in this read's place. */
        {"no message in the answer", {"OK"}, false},
        /* The final line right after the header is the command's, not the message's text. */
        {"header without a message", {"+CMGR: 0,,0", "OK"}, false},
        {"text that is no PDU", {"+CMGR: 0,,23", "NO MESSAGE HERE", "OK"}, false},
    };
    int location = 10;
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        modem.clear_commands();
        const size_t reportsBefore = daemon.count_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS_STATUS_REPORT);
        const std::string failing = "AT+CMGR=" + std::to_string(location);
        modem.answer(failing, c.answer);
        modem.answer("AT+CMGR=3", readAnswer(kReportPdu));
        modem.send_line("+CMTI: \"ME\"," + std::to_string(location));
        modem.send_line("+CDSI: \"SR\",3");
        ASSERT_TRUE(modem.wait_for("AT+CMGD=3"));
        ASSERT_TRUE(daemon.wait_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS_STATUS_REPORT, reportsBefore + 1));
        EXPECT_EQ(modem.count("AT+CMGD=" + std::to_string(location)), c.deleted ? 1u : 0u);
        EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS), 0u);
        ++location;
    }
    EXPECT_TRUE(logged("[SMS] message 10 not read, left in storage"));
}

/* With the selection refused, mem1 is still whatever storage was used last, where the same
 * location holds another message: neither read nor deleted, the message stays for the sweep. */
TEST_F(SmsTest, MessageWhoseStorageIsRefusedIsNeitherReadNorDeleted)
{
    ready();
    const struct {
        const char *announcement;
        const char *selection;
        int location;
    } kCases[] = {
        {"+CMTI: \"ME\",6", "AT+CPMS=\"ME\",\"ME\",\"ME\"", 6},
        {"+CDSI: \"SR\",8", "AT+CPMS=\"SR\",\"ME\",\"ME\"", 8},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.announcement);
        const std::string location = std::to_string(c.location);
        /* Whatever mem1 holds now would answer the read and take the deletion. */
        modem.answer("AT+CMGR=" + location, readAnswer(kReportPdu));
        modem.answer(c.selection, {"+CMS ERROR: 302"});
        modem.send_line(c.announcement);
        ASSERT_TRUE(daemon.wait_until(
            [&] { return logged("[SMS] message " + location + " not read, left in storage"); }));
        /* The next message, selected and read as usual, keeps its own kind. */
        modem.answer(c.selection, {"OK"});
        modem.answer("AT+CMGR=7", readAnswer(kDeliverPdu));
        modem.send_line("+CMTI: \"ME\",7");
        ASSERT_TRUE(modem.wait_for("AT+CMGD=7", c.location == 6 ? 1 : 2));
        EXPECT_EQ(modem.count("AT+CMGR=" + location), 0u);
        EXPECT_EQ(modem.count("AT+CMGD=" + location), 0u);
    }
    daemon.drain();
    EXPECT_EQ(reports(RIL_UNSOL_RESPONSE_NEW_SMS), (Commands{kDeliverPdu, kDeliverPdu}));
    EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS_STATUS_REPORT), 0u);
}

/* A flood of announcements beyond what the modem's memory holds queues no more reads: what is
 * really stored stays there for the sweep. */
TEST_F(SmsTest, AnnouncementsBeyondTheWaitingReadsBoundAreLeftInStorage)
{
    ready();
    daemon.hold_delayed_callbacks();
    const int announced = in_index.load();
    std::string flood;
    for (int location = 1; location <= 256; ++location) flood += "\r\n+CMTI: \"ME\"," + std::to_string(location) + "\r\n";
    modem.send_raw(flood);
    ASSERT_TRUE(daemon.wait_until([] { return hostplatform::log_contains("RIL", "[SMS] message 256 not read, left in storage"); }));
    EXPECT_EQ(in_index.load(), announced + 255);
    EXPECT_FALSE(logged("[SMS] message 255 not read, left in storage"));
}

TEST_F(SmsTest, UnparsableAnnouncementSchedulesNothingAndShiftsNothing)
{
    ready();
    // Neither line yields a location. If either took a slot, the status report that follows would
    // be read as an ordinary message.
    modem.send_line("+CMTI: \"ME\"");
    modem.send_line("+CMTI:");
    modem.answer("AT+CMGR=2", readAnswer(kReportPdu));
    modem.send_line("+CDSI: \"SR\",2");
    ASSERT_TRUE(daemon.wait_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS_STATUS_REPORT));
    EXPECT_TRUE(logged("[SMS]error parse location"));
    EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS), 0u);
    ASSERT_TRUE(modem.wait_for("AT+CMGD=2"));
    // The exact list also proves that no read was sent for the two broken announcements.
    EXPECT_EQ(modem.commands(), (Commands{"AT+CPMS=\"SR\",\"ME\",\"ME\"", "AT+CMGR=2", "AT+CMGD=2"}));
}

TEST_F(SmsTest, ReadAnswerBeforeAnyAnnouncementIsDropped)
{
    ready();
    modem.send_raw("\r\n+CMGR: 0,,23\r\n" + kDeliverPdu + "\r\n");
    // Waiting for the log line first gives the zero count below its meaning: by then the stray
    // answer has been processed.
    ASSERT_TRUE(daemon.wait_until([this] { return logged("[SMS]receive sms error"); }));
    EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS), 0u);
}

/* Only a read's own answer is a message: a pair once the read is over, with its slot passed,
 * is no one's. */
TEST_F(SmsTest, ReadAnswerWithNoReadRunningIsDropped)
{
    ready();
    modem.answer("AT+CMGR=5", readAnswer(kDeliverPdu));
    modem.send_line("+CMTI: \"ME\",5");
    ASSERT_TRUE(modem.wait_for("AT+CMGD=5"));
    ASSERT_TRUE(daemon.wait_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS));
    modem.send_raw("\r\n+CMGR: 0,,23\r\n" + kDeliverPdu + "\r\n");
    ASSERT_TRUE(daemon.wait_until([this] {
        return logged("[SMS]receive sms error") || daemon.count_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS) > 1;
    }));
    EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS), 1u);
}

/* The answer of a read that timed out comes when no read waits for it; the message stayed
 * stored, and the sweep brings it once. */
TEST_F(SmsTest, LateAnswerOfATimedOutReadIsLeftToTheSweep)
{
    ready();
    hostplatform::clock_set_scale(0.005, 0.05); /* the silent read times out in 0.5 s */
    modem.answer("AT+CMGR=5", {});
    modem.send_line("+CMTI: \"ME\",5");
    ASSERT_TRUE(daemon.wait_until([this] { return logged("[SMS] message 5 not read, left in storage"); }));
    modem.send_raw("\r\n+CMGR: 0,,39\r\n" + kDeliverPdu + "\r\n\r\nOK\r\n");
    ASSERT_TRUE(daemon.wait_until([this] {
        return logged("[SMS]receive sms error") || daemon.count_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS) > 0;
    }));
    EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS), 0u);
    EXPECT_EQ(modem.count("AT+CMGD=5"), 0u);

    modem.answer("AT+CMGL=0", {"+CMGL: 5,0,,39", kDeliverPdu, "OK"});
    int result = 99;
    daemon.on_event_thread([&] { result = GetUnreadSms(); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(reports(RIL_UNSOL_RESPONSE_NEW_SMS), Commands{kDeliverPdu});
    EXPECT_EQ(modem.count("AT+CMGD=5"), 1u);
}

const std::string kPdu1 = kDeliverPdu;
// The address type D0 marks an alphanumeric sender, where kPdu1 has an international number.
const std::string kPdu2 = "0791448720003023240DD0E474D81C0EBB010000111011315214000BE474D81C0EBB5DE3771B";
// Coding scheme 08 is UCS-2: the ten octets of text are five characters, "Hello".
const std::string kPdu3 = "07911326040000F0040B911346610089F60008208062917314080A00480065006C006C006F";

/* The late answer of a timed-out read ends the next read's storage selection, whose own answer
 * then ends that read before the message's answer comes: the message is not deleted unread, and
 * the sweep brings both. */
TEST_F(SmsTest, LateAnswerThatShiftsTheNextReadDeletesNothingUnread)
{
    ready();
    hostplatform::clock_set_scale(0.005, 0.05); /* the silent read times out in 0.5 s */
    modem.answer("AT+CMGR=5", {});
    modem.send_line("+CMTI: \"ME\",5");
    ASSERT_TRUE(daemon.wait_until([this] { return logged("[SMS] message 5 not read, left in storage"); }));

    modem.answer(kMe, {"+CMGR: 0,,39", kDeliverPdu, "OK"});
    modem.answer("AT+CMGR=7", {"+CPMS: 2,50,2,50,2,50", "OK"});
    modem.answer("AT+CMGD=7", {"+CMGR: 0,,36", kPdu2, "OK"});
    modem.send_line("+CMTI: \"ME\",7");
    ASSERT_TRUE(daemon.wait_until([this] { return logged("[SMS] message 7 not read, left in storage"); }));
    daemon.drain();
    EXPECT_EQ(modem.count("AT+CMGD=7"), 0u);
    EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS), 0u);

    modem.answer(kMe, {"OK"});
    modem.answer("AT+CMGD=7", {"OK"});
    modem.answer("AT+CMGL=0", {"+CMGL: 5,0,,39", kDeliverPdu, "+CMGL: 7,0,,36", kPdu2, "OK"});
    int result = 99;
    daemon.on_event_thread([&] { result = GetUnreadSms(); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(reports(RIL_UNSOL_RESPONSE_NEW_SMS), (Commands{kDeliverPdu, kPdu2}));
    EXPECT_EQ(modem.count("AT+CMGD=7"), 1u);
}

/* ---- the sweep ---- */


TEST_F(SmsTest, SweepAtSimReadyReportsAndDeletesEachUnreadMessage)
{
    // The list must be scripted before the modem comes up, because the sweep runs during bring-up;
    // for that reason ready() is not used here. The gap between locations 2 and 4 shows that
    // deletions use the index from each header, not the position in the list.
    modem.answer("AT+CMGL=0", {"+CMGL: 1,0,,39", kPdu1, "+CMGL: 2,0,,36", kPdu2, "+CMGL: 4,0,,30", kPdu3, "OK"});
    start_to_sim_ready();
    ASSERT_TRUE(modem.wait_for("AT+CMGD=4"));
    daemon.drain();
    EXPECT_EQ(reports(RIL_UNSOL_RESPONSE_NEW_SMS), (Commands{kPdu1, kPdu2, kPdu3}));
    EXPECT_EQ(commands_from("AT+CMGL=0"), (Commands{"AT+CMGL=0", "AT+CMGD=1", "AT+CMGD=2", "AT+CMGD=4"}));
    EXPECT_TRUE(logged("[SMS]unread sms count is =3"));
    /* Each deletion follows its own report. */
    EXPECT_TRUE(logged("[SMS]Index is :4"));
}

TEST_F(SmsTest, SweepWithNothingUnreadReportsNothing)
{
    ready();
    EXPECT_TRUE(logged("[SMS]unread sms count is =0"));
    EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS), 0u);
    // An empty list is a normal outcome and must not be logged as a failure.
    EXPECT_FALSE(logged("[SMS]get unread sms failed!!!"));
}

/* A status report's read leaves mem1 on "SR": the sweep lists the messages' storage whatever
 * was read last, and lists nothing when it cannot select it. */
TEST_F(SmsTest, SweepAtScreenOnListsTheMessageStorageAfterAStatusReport)
{
    ready();
    modem.answer("AT+CMGR=2", readAnswer(kReportPdu));
    modem.send_line("+CDSI: \"SR\",2");
    ASSERT_TRUE(modem.wait_for("AT+CMGD=2"));
    ASSERT_TRUE(daemon.wait_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS_STATUS_REPORT));
    modem.clear_commands();
    modem.answer("AT+CGACT?", {"+CGACT: 1,1", "OK"});
    modem.answer("AT+CMGL=0", {"+CMGL: 4,0,,39", kPdu1, "OK"});
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_SCREEN_STATE, {1}).error, RIL_E_SUCCESS);
    EXPECT_EQ(modem.commands(), (Commands{"AT+CPMS=\"ME\",\"ME\",\"ME\"", "AT+CMGL=0", "AT+CMGD=4", "AT+CGACT?"}));
    EXPECT_EQ(reports(RIL_UNSOL_RESPONSE_NEW_SMS), Commands{kPdu1});

    modem.clear_commands();
    modem.answer("AT+CPMS=\"ME\",\"ME\",\"ME\"", {"+CMS ERROR: 302"});
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_SCREEN_STATE, {1}).error, RIL_E_SUCCESS);
    EXPECT_EQ(modem.commands(), (Commands{"AT+CPMS=\"ME\",\"ME\",\"ME\"", "AT+CGACT?"}));
    EXPECT_TRUE(logged("[SMS]get unread sms failed!!!"));
    EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS), 1u);
}

TEST_F(SmsTest, SweepResults)
{
    ready();
    // Only the unparsable last header turns the result into -1. A refused list or a refused
    // deletion still returns 0, so a caller cannot tell these from success. The message ahead of
    // the bad header is reported all the same.
    const struct {
        const char *name;
        std::vector<std::string> list;
        std::vector<std::string> deletion; /* answer to AT+CMGD=1 */
        int result;
        size_t reported;
    } kCases[] = {
        {"list refused", {"+CMS ERROR: 500"}, {"OK"}, 0, 0},
        {"all deleted", {"+CMGL: 1,0,,39", kPdu1, "OK"}, {"OK"}, 0, 1},
        {"deletion refused", {"+CMGL: 1,0,,39", kPdu1, "OK"}, {"ERROR"}, 0, 1},
        {"last header unparsable", {"+CMGL: 1,0,,39", kPdu1, "+CMGL: x", kPdu2, "OK"}, {"OK"}, -1, 1},
        {"report inside the list", {"+CMGL: 1,0,,39", "+CREG: 1", kPdu1, "RING", "OK"}, {"OK"}, 0, 1},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        modem.answer("AT+CMGL=0", c.list);
        modem.answer("AT+CMGD=1", c.deletion);
        const size_t before = daemon.count_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS);
        // 99 is none of the expected results, so a call that never ran would show.
        int result = 99;
        daemon.on_event_thread([&] { result = GetUnreadSms(); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS) - before, c.reported);
    }
    // The last case had other modem lines in between, yet its PDU came through whole.
    EXPECT_EQ(reports(RIL_UNSOL_RESPONSE_NEW_SMS).back(), kPdu1);
    EXPECT_TRUE(logged("[SMS]Get unread sms failed"));
    EXPECT_TRUE(logged("[SMS]parse +CCMGL SMS Index failed"));
}

} // namespace

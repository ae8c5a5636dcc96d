/* Sending, storing and deleting messages, the service centre, memory status and cell broadcast,
 * driven as the daemon drives them, against a scripted modem. */
#include "sms_fixture.h"

#include <array>
#include <cstring>
#include <ostream>

namespace {

using Commands = std::vector<std::string>;

/* SMS-SUBMIT to +46708251358, "hellohello" in the default alphabet: 24 octets. */
const std::string kSubmit = "0011000B916407281553F80000AA0AE8329BFD4697D9EC37";

// The pointers are borrowed from literals or from the constant strings defined above the table, so
// a row must not take one from a temporary string. A null `smsc` is a case of its own: it must
// give the same text as an empty one.
struct SendCase {
    const char *name;
    const char *smsc;
    const char *sent; /* the text after the prompt, before Ctrl-Z */
    // GoogleTest finds this through argument-dependent lookup and shows a failing row by its name
    // instead of as raw bytes.
    friend void PrintTo(const SendCase &c, std::ostream *os) { *os << c.name; }
};

class SmsSend : public SmsTest, public ::testing::WithParamInterface<SendCase> {};

// The length stays 24 in each row while the text after the prompt grows with the centre field: 25
// octets with the default centre, 32 with the given one, 36 with the longest. A length that
// counted the centre field would not match the scripted command.
TEST_P(SmsSend, CentreFieldPrecedesThePduAndTheLengthCountsOnlyThePdu)
{
    const SendCase &c = GetParam();
    ready();
    // Recording has to start before the request, because the pause is looked up afterwards among
    // the recorded sleeps.
    hostplatform::clock_record_requests();
    script_submission("AT+CMGS=24", c.sent, {"+CMGS: 7", "OK"});
    // The centre comes first and the PDU second. The length passed with the request is the size of
    // the two pointers, not of the texts.
    const char *texts[2] = {c.smsc, kSubmit.c_str()};
    // Each field starts with a value the test does not expect, so a field left unset fails below:
    // -1 is not 7, and the pointer 1 is not null.
    RIL_SMS_Response response{-1, reinterpret_cast<char *>(1), -1};
    Completion done = daemon.request(RIL_REQUEST_SEND_SMS, texts, sizeof texts, false, [&](void *r, size_t len) {
        // The size is checked before the copy, which would read past a shorter response. ASSERT_EQ
        // returns from the lambda only; the starting values then fail the checks after the
        // request.
        ASSERT_EQ(len, sizeof response);
        std::memcpy(&response, r, sizeof response);
    });
    EXPECT_EQ(done.error, RIL_E_SUCCESS);
    EXPECT_EQ(response.messageRef, 7);
    EXPECT_EQ(response.ackPDU, nullptr);
    EXPECT_EQ(response.errorCode, 0);
    // The modem's record shows the Ctrl-Z that ends the text as ^Z. Comparing the whole list also
    // proves that nothing else was sent.
    EXPECT_EQ(modem.commands(), (Commands{"AT+CMGS=24", std::string(c.sent) + "^Z"}));
    bool paused = false;
    for (const auto &r : hostplatform::clock_requests())
        paused = paused || (r.kind == hostplatform::ClockKind::Sleep && r.us == 2000000);
    EXPECT_TRUE(paused) << "no 2 s pause before the send";
}

// A centre field of length zero has no type or digits, and the modem then uses the centre it has
// stored.
const std::string kWithDefaultCentre = "00" + kSubmit;
// The first octet, 07, counts the type 91 and the six octets of digits after it, so the field
// takes 8 octets, or 16 hex digits.
const std::string kWithCentre = "07911326040000F0" + kSubmit;
/* The longest centre field: its length octet, the type and ten octets of digits. */
const std::string kLongestCentre = "0B91" "13260400001032547698";
// The length octet 0B is 11: the type and ten octets of digits, 12 octets with itself. The
// 13-octet row of the refusal test lies just above this limit.
const std::string kWithLongestCentre = kLongestCentre + kSubmit;

// The row's name becomes part of the test's name, so it must be unique and hold only characters
// that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Centres, SmsSend,
                         ::testing::Values(SendCase{"DefaultCentre", nullptr, kWithDefaultCentre.c_str()},
                                           SendCase{"EmptyCentreIsTheDefault", "", kWithDefaultCentre.c_str()},
                                           SendCase{"GivenCentre", "07911326040000F0", kWithCentre.c_str()},
                                           SendCase{"LongestCentre", kLongestCentre.c_str(),
                                                    kWithLongestCentre.c_str()}),
                         [](const auto &p) { return std::string(p.param.name); });

// An OK alone is not success: the request has to return a message reference, so an answer without
// one, or with one that is not a number, must fail like a modem error.
TEST_F(SmsTest, SendFailsOnAnyAnswerButAReadableReference)
{
    ready();
    const struct {
        const char *name;
        std::vector<std::string> answer;
    } kCases[] = {
        {"unparsable reference", {"+CMGS: x", "OK"}},
        {"no reference line", {"OK"}},
        {"modem error", {"+CMS ERROR: 500"}},
    };
    const char *texts[2] = {nullptr, kSubmit.c_str()};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        script_submission("AT+CMGS=24", kWithDefaultCentre, c.answer);
        EXPECT_EQ(daemon.request(RIL_REQUEST_SEND_SMS, texts, sizeof texts).error, RIL_E_GENERIC_FAILURE);
    }
}

TEST_F(SmsTest, SendRefusesTextThatIsNoPduBeforeSendingAnything)
{
    ready();
    // 165 octets of valid hex digits, even in number, so that the length is what gets it refused.
    const std::string tooLong(2 * 165, 'A');
    // A carriage return would end the line and start another command, and Ctrl-Z would end the
    // text early, so neither may reach the modem. That literal is split because the A of AT is
    // itself a hex digit and would be read as part of the \x escape.
    const struct {
        const char *smsc;
        const char *pdu;
    } kCases[] = {
        {nullptr, "0011000B916407281553F80000AA0AE8329BFD4697D9EC3"}, /* odd length */
        {nullptr, "0011\rAT+CFUN=0"},
        {nullptr, "00\x1a" "AT"},
        {nullptr, ""},
        {nullptr, nullptr},
        {nullptr, tooLong.c_str()},
        {"0791\"", kSubmit.c_str()},
        {"07911326040000F00000000000000000", kSubmit.c_str()}, /* centre field of 16 octets */
        {"0C91132604000010325476981F", kSubmit.c_str()},       /* of 13 octets, one too many */
    };
    for (const auto &c : kCases) {
        const char *texts[2] = {c.smsc, c.pdu};
        EXPECT_EQ(daemon.request(RIL_REQUEST_SEND_SMS, texts, sizeof texts).error, RIL_E_GENERIC_FAILURE)
            << (c.pdu ? c.pdu : "(null)");
    }
    // Checked once for all the rows: a single command from one of them fails the test.
    EXPECT_EQ(modem.commands(), Commands{});
}

TEST_F(SmsTest, ReportRightBeforeThePromptDoesNotHoldUpTheSend)
{
    ready();
    // The report arrives between the command and its prompt, so the wait for the prompt must pass
    // over it. Its index 3 is the one read at the end.
    modem.answer("AT+CMGS=24", {"+CDSI: \"SR\",3", "> "});
    modem.answer(kWithDefaultCentre + "^Z", {"+CMGS: 9", "OK"});
    const char *texts[2] = {nullptr, kSubmit.c_str()};
    EXPECT_EQ(daemon.request(RIL_REQUEST_SEND_SMS, texts, sizeof texts).error, RIL_E_SUCCESS);
    /* The announcement went its own way: its read follows. */
    EXPECT_TRUE(modem.wait_for("AT+CMGR=3"));
}

TEST_F(SmsTest, WriteStoresThePduWithItsStatusAndAnswersNothing)
{
    ready();
    // 24 is again the PDU's length in octets, and 3 is the status from the arguments, passed on as
    // it stands.
    script_submission("AT+CMGW=24,3", kSubmit, {"+CMGW: 4", "OK"});
    // The arguments take writable pointers, hence the copy. The 48 digits and the terminator fit
    // into 64 bytes.
    char pdu[64];
    std::snprintf(pdu, sizeof pdu, "%s", kSubmit.c_str());
    char smsc[] = "00";
    RIL_SMS_WriteArgs args{3, pdu, smsc};
    Completion done = daemon.request(RIL_REQUEST_WRITE_SMS_TO_SIM, &args, sizeof args);
    EXPECT_EQ(done.error, RIL_E_SUCCESS);
    EXPECT_FALSE(done.has_response);
    EXPECT_EQ(modem.commands(), (Commands{"AT+CMGW=24,3", kSubmit + "^Z"}));

    char bad[] = "0011\"";
    RIL_SMS_WriteArgs refused{3, bad, smsc};
    EXPECT_EQ(daemon.request(RIL_REQUEST_WRITE_SMS_TO_SIM, &refused, sizeof refused).error, RIL_E_GENERIC_FAILURE);
    // Still the two commands of the first write: the refused PDU did not even cause a command
    // line.
    EXPECT_EQ(modem.commands().size(), 2u);
}

TEST_F(SmsTest, WriteTheModemRefusesFails)
{
    ready();
    // In the last row the PDU would be answered with success if it were sent, so the failure shows
    // that a missing prompt ends the write.
    const struct {
        const char *name;
        std::vector<std::string> prompt; /* the answer to the command line */
        std::vector<std::string> stored; /* the answer to the PDU */
    } kCases[] = {
        {"storage full", {"> "}, {"+CMS ERROR: 322"}},
        {"no storage index", {"> "}, {"OK"}},
        {"no prompt", {"+CMS ERROR: 302"}, {"+CMGW: 4", "OK"}},
    };
    char pdu[64];
    std::snprintf(pdu, sizeof pdu, "%s", kSubmit.c_str());
    RIL_SMS_WriteArgs args{2, pdu, nullptr};
    for (const auto &c : kCases) {
        modem.answer("AT+CMGW=24,2", c.prompt);
        modem.answer(kSubmit + "^Z", c.stored);
        Completion done = daemon.request(RIL_REQUEST_WRITE_SMS_TO_SIM, &args, sizeof args);
        EXPECT_EQ(done.error, RIL_E_GENERIC_FAILURE) << c.name;
        EXPECT_FALSE(done.has_response) << c.name;
    }
}

// The request counts records from 1 and the modem from 0, so record 1 is deleted as location 0 and
// record 5 as location 4.
TEST_F(SmsTest, DeletionOnTheSimIsBetweenTheTwoStorageCommands)
{
    ready();
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_DELETE_SMS_ON_SIM, {1}).error, RIL_E_SUCCESS);
    EXPECT_EQ(modem.commands(), (Commands{"AT+CPMS=\"SM\"", "AT+CMGD=0", "AT+CPMS=\"ME\""}));

    modem.clear_commands();
    modem.answer("AT+CMGD=4", {"+CMS ERROR: 321"});
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_DELETE_SMS_ON_SIM, {5}).error, RIL_E_GENERIC_FAILURE);
    // The modem's own memory is selected again even after a failed deletion; otherwise later
    // commands would work on the SIM.
    EXPECT_EQ(modem.commands(), (Commands{"AT+CPMS=\"SM\"", "AT+CMGD=4", "AT+CPMS=\"ME\""}));
}

TEST_F(SmsTest, DeletionOnTheSimDeletesNothingWhenTheSimCannotBeSelected)
{
    ready();
    // mem1 stays the modem's memory, whose location 0 holds another message.
    modem.answer("AT+CPMS=\"SM\"", {"+CMS ERROR: 310"});
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_DELETE_SMS_ON_SIM, {1}).error, RIL_E_GENERIC_FAILURE);
    // There is no command to switch back either, since the selection never changed.
    EXPECT_EQ(modem.commands(), (Commands{"AT+CPMS=\"SM\""}));
}

TEST_F(SmsTest, AcknowledgementAlwaysSucceedsAndSendsNothing)
{
    ready();
    const struct {
        int value;
        const char *log;
    } kCases[] = {
        {1, "[SMS] SMS received correct"},
        {0, "[SMS] SMS received error "},
        {7, "[SMS] unsupported arg to RIL_REQUEST_SMS_ACKNOWLEDGE "},
    };
    // The three texts differ, so the log line of an earlier pass cannot satisfy a later one. The
    // unsupported 7 is logged but still answered with success.
    for (const auto &c : kCases) {
        EXPECT_EQ(daemon.request_ints(RIL_REQUEST_SMS_ACKNOWLEDGE, {c.value, 0}).error, RIL_E_SUCCESS);
        EXPECT_TRUE(logged(c.log)) << c.value;
    }
    EXPECT_EQ(modem.commands(), Commands{});
}

TEST_F(SmsTest, ServiceCentreIsReadFromTheQuotedAddress)
{
    ready();
    modem.answer("AT+CSCA?", {"+CSCA: \"+8613800100500\",145", "OK"});
    Completion done = daemon.request(RIL_REQUEST_GET_SMSC_ADDRESS);
    EXPECT_EQ(done.error, RIL_E_SUCCESS);
    // The response is the 14 characters between the quotes; the type 145 after them is not part of
    // it.
    EXPECT_EQ(std::string(done.bytes.begin(), done.bytes.end()), "+8613800100500");

    // The first element names its type because the loop cannot deduce one from bare braces. An OK
    // without a +CSCA line is a failure too.
    for (std::vector<std::string> answer : {std::vector<std::string>{"ERROR"}, {"OK"}}) {
        modem.answer("AT+CSCA?", answer);
        EXPECT_EQ(daemon.request(RIL_REQUEST_GET_SMSC_ADDRESS).error, RIL_E_GENERIC_FAILURE) << answer[0];
    }
}

TEST_F(SmsTest, ServiceCentreTypeFollowsTheLeadingPlus)
{
    ready();
    // The plus selects type 145 and is not counted as a digit: 20 digits pass with or without it,
    // 21 are refused. A quote would close the string early and a semicolon would append a second
    // command to the line, so both are refused.
    const struct {
        const char *address;
        const char *command; /* null: refused, nothing sent */
    } kCases[] = {
        {"+8613800100500", "AT+CSCA=\"+8613800100500\",145"},
        {"13800100500", "AT+CSCA=\"13800100500\",161"},
        /* Ten octets of semi-octets hold 20 digits. */
        {"+12345678901234567890", "AT+CSCA=\"+12345678901234567890\",145"},
        {"12345678901234567890", "AT+CSCA=\"12345678901234567890\",161"},
        {"+123456789012345678901", nullptr},
        {"", nullptr}, /* no address to set */
        {"+", nullptr},
        {"+86\",145\r\nAT+CFUN=0", nullptr},
        {"123;D112", nullptr},
    };
    for (const auto &c : kCases) {
        modem.clear_commands();
        // A writable copy, passed with its length and without the terminator.
        std::string text = c.address;
        Completion done = daemon.request(RIL_REQUEST_SET_SMSC_ADDRESS, text.data(), text.size());
        EXPECT_EQ(done.error, c.command ? RIL_E_SUCCESS : RIL_E_GENERIC_FAILURE) << c.address;
        EXPECT_EQ(modem.commands(), c.command ? Commands{c.command} : Commands{}) << c.address;
    }
    modem.answer("AT+CSCA=\"123\",161", {"ERROR"});
    std::string text = "123";
    EXPECT_EQ(daemon.request(RIL_REQUEST_SET_SMSC_ADDRESS, text.data(), text.size()).error, RIL_E_GENERIC_FAILURE);
}

TEST_F(SmsTest, MemoryStatusSwitchesIndications)
{
    ready();
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_REPORT_SMS_MEMORY_STATUS, {1}).error, RIL_E_SUCCESS);
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_REPORT_SMS_MEMORY_STATUS, {0}).error, RIL_E_SUCCESS);
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_REPORT_SMS_MEMORY_STATUS, {2}).error, RIL_E_GENERIC_FAILURE);
    // Two commands for three requests: the value 2 is refused before anything is sent.
    EXPECT_EQ(modem.commands(), (Commands{"AT+CNMI=3,1", "AT+CNMI=0,0"}));
    modem.answer("AT+CNMI=3,1", {"+CMS ERROR: 500"});
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_REPORT_SMS_MEMORY_STATUS, {1}).error, RIL_E_GENERIC_FAILURE);
}

/* ---- cell broadcast ---- */

/* The records of a query the modem answers with `line`, each as its four range fields and
 * `selected`; none when the query failed. */
using Record = std::array<int, 5>;
std::vector<Record> queryBroadcast(ScriptedModem &modem, FakeDaemon &daemon, const std::string &line)
{
    modem.answer("AT+CSCB?", {line, "OK"});
    std::vector<Record> records;
    auto collect = [&](void *r, size_t len) {
        auto **p = static_cast<RIL_GSM_BroadcastSmsConfigInfo **>(r);
        // The response is an array of pointers to records, so its length divided by the size of a
        // pointer gives their number.
        for (size_t i = 0; i < len / sizeof(*p); ++i)
            records.push_back({p[i]->fromServiceId, p[i]->toServiceId, p[i]->fromCodeScheme, p[i]->toCodeScheme,
                               p[i]->selected});
    };
    Completion done = daemon.request(RIL_REQUEST_GSM_GET_BROADCAST_SMS_CONFIG, nullptr, 0, false, collect);
    // A success without records fails here, so callers can read an empty result as a refused
    // query.
    EXPECT_EQ(done.error, records.empty() ? RIL_E_GENERIC_FAILURE : RIL_E_SUCCESS) << line;
    return records;
}

TEST_F(SmsTest, BroadcastQueryGivesOneRecordPerEntry)
{
    ready();
    // The lists are paired by position: 1 goes with 0-3, and the entries with no partner get -1
    // for both scheme fields. A single number becomes a range with equal ends, and mode 0 gives
    // `selected` 1.
    EXPECT_EQ(queryBroadcast(modem, daemon, "+CSCB: 0,\"1,5,10-20\",\"0-3\""),
              (std::vector<Record>{{1, 1, 0, 3, 1}, {5, 5, -1, -1, 1}, {10, 20, -1, -1, 1}}));
    EXPECT_EQ(queryBroadcast(modem, daemon, "+CSCB: x,\"1\",\"\""), std::vector<Record>{});
}

/* The longer of the two lists gives the records; the identifiers end before the schemes do. */
TEST_F(SmsTest, BroadcastQueryWithMoreCodingSchemesThanIdentifiers)
{
    ready();
    /* Mode 1: the listed messages are not accepted. */
    EXPECT_EQ(queryBroadcast(modem, daemon, "+CSCB: 1,\"4352\",\"0-3,5,7-9\""),
              (std::vector<Record>{{4352, 4352, 0, 3, 0}, {-1, -1, 5, 5, 0}, {-1, -1, 7, 9, 0}}));
}

// The records are taken by value and stay unchanged once their addresses are collected, so the
// pointers hold until the request returns.
Completion setBroadcast(FakeDaemon &daemon, std::vector<RIL_GSM_BroadcastSmsConfigInfo> records)
{
    std::vector<RIL_GSM_BroadcastSmsConfigInfo *> pointers;
    for (auto &r : records) pointers.push_back(&r);
    return daemon.request(RIL_REQUEST_GSM_SET_BROADCAST_SMS_CONFIG, pointers.data(),
                          pointers.size() * sizeof(pointers[0]));
}

TEST_F(SmsTest, BroadcastChangeEditsTheModemsLists)
{
    ready();
    modem.answer("AT+CSCB?", {"+CSCB: 0,\"1,5,10-20\",\"\"", "OK"});
    EXPECT_EQ(setBroadcast(daemon, {{5, 5, 0, 255, 1}}).error, RIL_E_SUCCESS);
    // Adding 5 takes the old entry out and appends it at the end. The modem's setting is reset
    // before the full new list is written.
    EXPECT_EQ(modem.commands(), (Commands{"AT+CSCB?", "AT+CSCB=1", "AT+CSCB=0,\"1,10-20,5\",\"0-255\""}));

    modem.clear_commands();
    // Removal compares whole entries: taking out 2 leaves both 12 and the range 2-5. Likewise 7-7
    // does not match 0-255, so the second change keeps the schemes. Both changes start from this
    // same scripted answer.
    modem.answer("AT+CSCB?", {"+CSCB: 0,\"12,2-5\",\"0-255\"", "OK"});
    EXPECT_EQ(setBroadcast(daemon, {{2, 2, 0, 255, 0}}).error, RIL_E_SUCCESS);
    EXPECT_EQ(setBroadcast(daemon, {{12, 12, 7, 7, 0}}).error, RIL_E_SUCCESS);
    /* A record's coding schemes are edited too: removing 2 with 0-255 empties the scheme list. */
    EXPECT_EQ(modem.commands(), (Commands{"AT+CSCB?", "AT+CSCB=1", "AT+CSCB=0,\"12,2-5\",\"\"", "AT+CSCB?",
                                          "AT+CSCB=1", "AT+CSCB=0,\"2-5\",\"0-255\""}));
}

TEST_F(SmsTest, BroadcastChangeThatLeavesNoIdentifierOrIsOutOfRangeSendsNothing)
{
    ready();
    modem.answer("AT+CSCB?", {"+CSCB: 0,\"50\",\"0-255\"", "OK"});
    EXPECT_EQ(setBroadcast(daemon, {{50, 50, 0, 255, 0}}).error, RIL_E_GENERIC_FAILURE);
    // The empty result is noticed after the query but before the reset, so the modem keeps its old
    // list.
    EXPECT_EQ(modem.commands(), Commands{"AT+CSCB?"});

    modem.clear_commands();
    // One record out of range refuses the whole request, the valid first one included, before the
    // query.
    EXPECT_EQ(setBroadcast(daemon, {{4352, 4356, 0, 255, 1}, {70000, 70000, 0, 255, 1}}).error,
              RIL_E_GENERIC_FAILURE);
    // The -1 that a query gives for a missing entry is not accepted in a change.
    EXPECT_EQ(setBroadcast(daemon, {{5, 5, -1, -1, 1}}).error, RIL_E_GENERIC_FAILURE);
    /* More records than one change takes: every one rewrites the list, all into one line. */
    std::vector<RIL_GSM_BroadcastSmsConfigInfo> many;
    for (int id = 0; id < 101; ++id) many.push_back({id, id, 0, 255, 1});
    EXPECT_EQ(setBroadcast(daemon, many).error, RIL_E_GENERIC_FAILURE);
    EXPECT_EQ(modem.commands(), Commands{});
    many.pop_back();
    EXPECT_EQ(setBroadcast(daemon, many).error, RIL_E_SUCCESS) << "a hundred records are taken";
    // The accepted change sent commands of its own, which must not count in the last comparison.
    modem.clear_commands();

    /* A failed query changes nothing either; a failed reset fails the request. */
    modem.answer("AT+CSCB?", {"ERROR"});
    EXPECT_EQ(setBroadcast(daemon, {{5, 5, 0, 255, 1}}).error, RIL_E_GENERIC_FAILURE);
    modem.answer("AT+CSCB?", {"+CSCB: 0,\"50\",\"\"", "OK"});
    modem.answer("AT+CSCB=1", {"ERROR"});
    EXPECT_EQ(setBroadcast(daemon, {{5, 5, 0, 255, 1}}).error, RIL_E_GENERIC_FAILURE);
    // The first query belongs to the request that failed on it, the second query and the reset to
    // the next one.
    EXPECT_EQ(modem.commands(), (Commands{"AT+CSCB?", "AT+CSCB?", "AT+CSCB=1"}));
}

TEST_F(SmsTest, BroadcastChangeTheModemRefusesFails)
{
    ready();
    modem.answer("AT+CSCB?", {"+CSCB: 0,\"50\",\"\"", "OK"});
    const char *kList = "AT+CSCB=0,\"50,5\",\"0-255\"";
    for (std::vector<std::string> refusal : {std::vector<std::string>{"ERROR"}, {"+CMS ERROR: 500"}}) {
        modem.clear_commands();
        modem.answer(kList, refusal);
        EXPECT_EQ(setBroadcast(daemon, {{5, 5, 0, 255, 1}}).error, RIL_E_GENERIC_FAILURE) << refusal[0];
        // The refusal comes on the last command, after the reset has already gone out.
        EXPECT_EQ(modem.commands(), (Commands{"AT+CSCB?", "AT+CSCB=1", kList}));
    }
    // An empty script means the modem stays silent, so the request can end only by its time-out.
    modem.answer(kList, {});
    hostplatform::clock_set_scale(0.005, 0.05); /* the unanswered list times out in 0.5 s */
    EXPECT_EQ(setBroadcast(daemon, {{5, 5, 0, 255, 1}}).error, RIL_E_GENERIC_FAILURE) << "no answer";
}

// The values run against intuition: 0 turns the broadcast indications on (2 in the third field)
// and 1 turns them off (0 there).
TEST_F(SmsTest, BroadcastActivationSetsTheIndicationMode)
{
    ready();
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_GSM_SMS_BROADCAST_ACTIVATION, {0}).error, RIL_E_SUCCESS);
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_GSM_SMS_BROADCAST_ACTIVATION, {1}).error, RIL_E_SUCCESS);
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_GSM_SMS_BROADCAST_ACTIVATION, {2}).error, RIL_E_GENERIC_FAILURE);
    EXPECT_EQ(modem.commands(), (Commands{"AT+CNMI=,,2,,", "AT+CNMI=,,0,,"}));
    modem.answer("AT+CNMI=,,2,,", {"+CMS ERROR: 303"});
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_GSM_SMS_BROADCAST_ACTIVATION, {0}).error, RIL_E_GENERIC_FAILURE);
}

} // namespace

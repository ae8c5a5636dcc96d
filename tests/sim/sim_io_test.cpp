/* SIM file access: "AT+CRSM" pass-through and EF_ADN served from the modem's phonebook. */
#include "sim_fixture.h"

#include "sim.h"

#include <platform/host_testing.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using SimIoTest = SimRequests;

// SIM command numbers in decimal, as AT+CRSM takes them. For EF_ADN, the first three are answered
// from the phonebook commands instead, while STATUS on the same file still goes to the card.
constexpr int kGetResponse = 192;
constexpr int kReadRecord = 178;
constexpr int kUpdateRecord = 220;
constexpr int kStatus = 242;
constexpr int kReadBinary = 176;
// One record is 28 bytes, so 56 hex digits; all F marks a free location.
const std::string kEmpty(56, 'F');

// The head must not exceed 56 characters: the subtraction is unsigned and would wrap to a huge
// count.
std::string padded(const std::string &head)
{
    return head + std::string(56 - head.size(), 'F');
}

/* The library reads this many phonebook locations at once. */
constexpr int kBlock = 25;

/* The range read that a read of `location` not read ahead sends, up to `last`. */
std::string block(int location, int last = 65535)
{
    return "AT+CPBR=" + std::to_string(location) + "," + std::to_string(std::min(location + kBlock - 1, last));
}

/* The phonebook reads among the commands received. */
std::vector<std::string> phonebook_reads(const std::vector<std::string> &commands)
{
    std::vector<std::string> reads;
    for (const auto &c : commands)
        if (c.rfind("AT+CPBR=", 0) == 0 && c != "AT+CPBR=?") reads.push_back(c);
    return reads;
}

TEST_F(SimIoTest, GetResponseDescribesThePhonebookAsAnEf)
{
    const struct {
        const char *range;
        const char *header;
    } kCases[] = {
        {"+CPBR: (1-250),40,14", "00001b586F3A040011F0220102011C"},
        {"+CPBR: (1-100),20,14", "00000af06F3A040011F0220102011C"},
    };
    for (const auto &c : kCases) {
        modem.answer("AT+CPBR=?", {c.range, "OK"});
        modem.clear_commands();
        SimIo r = sim_io(kGetResponse, EF_ADN_FILE_ID, 0, 0, 15);
        EXPECT_EQ(r.error, RIL_E_SUCCESS);
        EXPECT_EQ(r.sw1, 144);
        EXPECT_EQ(r.sw2, 0);
        EXPECT_EQ(r.response, c.header);
        EXPECT_EQ(modem.commands(), (std::vector<std::string>{"AT+CPBR=?"})) << "no character set left behind";
    }
    EXPECT_TRUE(hostplatform::log_contains("RIL", "index1 = 1, index2 = 100"));
}

// The pauses are checked from the recorded clock requests, not from elapsed time. Three tries come
// with three sleeps of 2000000 microseconds, so there is one for each try rather than just one
// between tries.
TEST_F(SimIoTest, GetResponseGivesUpAfterThreeTriesTwoSecondsApart)
{
    hostplatform::clock_set_scale(0, 1);
    hostplatform::clock_record_requests();
    modem.answer("AT+CPBR=?", {"+CME ERROR: 14"});
    SimIo r = sim_io(kGetResponse, EF_ADN_FILE_ID, 0, 0, 15);
    EXPECT_EQ(r.error, RIL_E_GENERIC_FAILURE);
    EXPECT_FALSE(r.has_response);
    EXPECT_EQ(modem.count("AT+CPBR=?"), 3u);
    auto sleeps = hostplatform::clock_requests();
    EXPECT_EQ(std::count_if(sleeps.begin(), sleeps.end(),
                            [](const auto &s) { return s.kind == hostplatform::ClockKind::Sleep && s.us == 2000000; }),
              3);

    // The scripted modem fails once and then answers, which shows that a success ends the retries.
    modem.answer("AT+CPBR=?", {"+CME ERROR: 14"});
    modem.then("AT+CPBR=?", {"+CPBR: (1-250),40,14", "OK"});
    EXPECT_EQ(sim_io(kGetResponse, EF_ADN_FILE_ID, 0, 0, 15).error, RIL_E_SUCCESS) << "the second try succeeds";
}

// The parser itself accepts (0-0), so that refusal comes after parsing. In the last case 5000
// locations of 28 bytes make 140000, more than the two size bytes can hold.
TEST_F(SimIoTest, GetResponseRefusesRangesThatDescribeNoFile)
{
    for (const char *range : {"+CPBR: (0-0),0,0", "+CPBR: 1-250,40,14", "+CPBR: (250-1),40,14", "+CPBR: (1-5000),40,14"}) {
        modem.answer("AT+CPBR=?", {range, "OK"});
        SimIo r = sim_io(kGetResponse, EF_ADN_FILE_ID, 0, 0, 15);
        EXPECT_EQ(r.error, RIL_E_GENERIC_FAILURE) << range;
        EXPECT_FALSE(r.has_response) << range;
    }
}

TEST_F(SimIoTest, ReadRecordBuildsTheAdnRecord)
{
    hostplatform::clock_set_scale(1, 10); /* the block read stays current however slow the machine */
    modem.answer("AT+JCPBR=?", {"ERROR"});
    modem.answer(block(1), {"+CPBR: 1,\"+123456789\",145,\"0041004200430044\"", "+CPBR: 2,\"12345\",129,\"00410416\"",
                            "+CPBR: 3,\"12345\",129,\"\"", "OK"});
    modem.answer(block(101), {"OK"});
    modem.answer(block(201), {"+CME ERROR: 22"});
    const struct {
        int location;
        std::string record;
    } kCases[] = {
        {1, padded("41424344FFFFFFFFFFFFFFFFFFFF069121436587F9")},
        {2, padded("8000410416FFFFFFFFFFFFFFFFFF04812143F5")},
        {3, padded("80FFFFFFFFFFFFFFFFFFFFFFFFFF04812143F5")},
        {4, kEmpty},  /* not listed in its range */
        {101, kEmpty}, /* a range without entries */
        {201, kEmpty}, /* "not found" */
    };
    for (const auto &c : kCases) {
        SimIo r = sim_io(kReadRecord, EF_ADN_FILE_ID, c.location, 4, 28);
        EXPECT_EQ(r.error, RIL_E_SUCCESS) << c.location;
        EXPECT_EQ(r.sw1, 144);
        EXPECT_EQ(r.sw2, 0);
        EXPECT_EQ(r.response, c.record) << c.location;
    }
    EXPECT_EQ(phonebook_reads(modem.commands()), (std::vector<std::string>{block(1), block(101), block(201)}));
    EXPECT_EQ(modem.count("AT+JCPBR=?"), 1u) << "asked once";
    EXPECT_TRUE(hostplatform::log_contains("RIL", "judgeSupportJcpbr() AT+JCPBR=? Failed"));
    EXPECT_TRUE(hostplatform::log_contains("RIL", "CPBR,contact_number_final = 069121436587F9"));
}

TEST_F(SimIoTest, ReadRecordTakesAlphaCodedNamesUnchangedWhenTheModemHasJcpbr)
{
    modem.answer("AT+JCPBR=?", {"+JCPBR: (1-250),40,14", "OK"});
    modem.answer(block(9), {"+CPBR: 9,\"12345\",129,\"41424344\"", "OK"});
    SimIo r = sim_io(kReadRecord, EF_ADN_FILE_ID, 9, 4, 28);
    EXPECT_EQ(r.response, padded("41424344FFFFFFFFFFFFFFFFFFFF04812143F5"));
}

/* Only the modem's word makes a location free: the platform writes new contacts into free ones. */
TEST_F(SimIoTest, ReadRecordThatFailsIsNotAFreeLocation)
{
    hostplatform::clock_set_scale(1, 0.02);
    modem.answer("AT+JCPBR=?", {"ERROR"});
    modem.answer("AT+CPBR=?", {"+CPBR: (1-500),40,14", "OK"});
    ASSERT_EQ(sim_io(kGetResponse, EF_ADN_FILE_ID, 0, 0, 15).error, RIL_E_SUCCESS);
    const struct {
        int location;
        std::vector<std::string> answer;
    } kCases[] = {
        {6, {}},                      /* no answer: time-out */
        {7, {"ERROR"}},                /* the modem failed */
        {8, {"+CME ERROR: 14"}},       /* SIM busy */
        {9, {"+CPBR: 9,\"123\"", "OK"}}, /* does not parse */
        {100, {"+CPBR: 100,\"1234567890123456789012345\",129,\"0041\"", "OK"}}, /* does not fit */
        {200, {"+CPBR: 200,\"123456789012345678901\",129,\"0041\"", "OK"}},     /* nor 21 digits */
        {300, {"+CPBR: 300,\"+123456789012345678901234\",145,\"0041\"", "OK"}},
        {400, {"+CPBR: 400,\"123\",129,\"Bob\"", "OK"}},                      /* names not hex */
    };
    for (const auto &c : kCases) {
        modem.answer(block(c.location), c.answer);
        SimIo r = sim_io(kReadRecord, EF_ADN_FILE_ID, c.location, 4, 28);
        EXPECT_EQ(r.error, RIL_E_GENERIC_FAILURE) << c.location;
        EXPECT_FALSE(r.has_response) << c.location;
    }
    EXPECT_EQ(daemon.violations(), 0u);
}

TEST_F(SimIoTest, UpdateRecordWritesSingleByteNamesInIra)
{
    modem.answer("AT+CSCS?", {"+CSCS: \"UCS2\"", "OK"});
    SimIo r = sim_io(kUpdateRecord, EF_ADN_FILE_ID, 5, 4, 28, padded("4142ffffffffffffffffffffffff0481214365").c_str());
    EXPECT_EQ(r.error, RIL_E_SUCCESS);
    EXPECT_EQ(r.sw1, 144);
    EXPECT_FALSE(r.response.has_value());
    EXPECT_EQ(modem.commands(), (std::vector<std::string>{"AT+CSCS?", "AT+CSCS=\"IRA\"", "AT+CPBW=5,\"123456\",129,\"AB\"",
                                                          "AT+CSCS=\"UCS2\""}));

    /* "A;B": a semicolon goes as UCS2 hex, never as itself. */
    modem.clear_commands();
    r = sim_io(kUpdateRecord, EF_ADN_FILE_ID, 6, 4, 28, padded("413b42ffffffffffffffffffffff0481214365").c_str());
    EXPECT_EQ(r.error, RIL_E_SUCCESS);
    EXPECT_EQ(modem.commands(), (std::vector<std::string>{"AT+CPBW=6,\"123456\",129,\"0041003B0042\""}))
        << "UCS2 in use already";
}

TEST_F(SimIoTest, UpdateRecordWritesUcs2NamesAndLetsTheModemPickALocation)
{
    modem.answer("AT+CSCS?", {"+CSCS: \"IRA\"", "OK"});
    SimIo r = sim_io(kUpdateRecord, EF_ADN_FILE_ID, -1, 4, 28, padded("80004f0416ffffffffffffffffff069121436587F9").c_str());
    EXPECT_EQ(r.error, RIL_E_SUCCESS);
    EXPECT_EQ(modem.commands(), (std::vector<std::string>{"AT+CSCS?", "AT+CSCS=\"UCS2\"",
                                                          "AT+CPBW=,\"123456789\",145,\"004F0416\"", "AT+CSCS=\"IRA\""}));
}

/* 27.007 §5.5 makes the character set apply to every later text parameter: the USSD strings,
 * the service centre and the operator names would all be read and written as UCS2 hex text. So
 * the phonebook selects UCS2 for its own commands only, and then the set that was in use, read
 * once. */
TEST_F(SimIoTest, PhonebookRestoresTheCharacterSetInUseAfterEachCommand)
{
    using V = std::vector<std::string>;
    hostplatform::clock_set_scale(1, 10); /* the block read stays current however slow the machine */
    modem.answer("AT+CSCS?", {"+CSCS: \"GSM\"", "OK"});
    modem.answer("AT+CPBR=?", {"+CPBR: (1-250),40,14", "OK"});
    modem.answer("AT+JCPBR=?", {"ERROR"});
    modem.answer(block(1), {"+CPBR: 1,\"12345\",129,\"00410416\"", "OK"});
    modem.answer(block(101), {"+CME ERROR: 22"});
    modem.answer("AT+CPBW=4,\"123456\",129,\"AB\"", {"+CME ERROR: 20"});
    const struct {
        const char *op;
        int command, p1;
        std::string data;
        RIL_Errno error;
        V sent;
    } kSteps[] = {
        {"GET RESPONSE", kGetResponse, 0, "", RIL_E_SUCCESS, {"AT+CPBR=?"}},
        {"READ RECORD", kReadRecord, 1, "", RIL_E_SUCCESS,
         {"AT+CSCS?", "AT+CSCS=\"UCS2\"", block(1), "AT+CSCS=\"GSM\"", "AT+JCPBR=?"}},
        {"READ RECORD read ahead", kReadRecord, 2, "", RIL_E_SUCCESS, {}},
        {"READ RECORD of a free location", kReadRecord, 101, "", RIL_E_SUCCESS,
         {"AT+CSCS=\"UCS2\"", block(101), "AT+CSCS=\"GSM\""}},
        {"UPDATE RECORD in UCS2", kUpdateRecord, 3, padded("80004f0416ffffffffffffffffff0481214365"), RIL_E_SUCCESS,
         {"AT+CSCS=\"UCS2\"", "AT+CPBW=3,\"123456\",129,\"004F0416\"", "AT+CSCS=\"GSM\""}},
        {"UPDATE RECORD in IRA, refused", kUpdateRecord, 4, padded("4142ffffffffffffffffffffffff0481214365"),
         RIL_E_GENERIC_FAILURE, {"AT+CSCS=\"IRA\"", "AT+CPBW=4,\"123456\",129,\"AB\"", "AT+CSCS=\"GSM\""}},
        {"UPDATE RECORD without a name", kUpdateRecord, 5, padded("ffffffffffffffffffffffffffff0481214365"),
         RIL_E_SUCCESS, {"AT+CPBW=5,\"123456\",129,\"\""}},
        {"erase", kUpdateRecord, 6, kEmpty, RIL_E_SUCCESS, {"AT+CPBW=6"}},
    };
    for (const auto &step : kSteps) {
        modem.clear_commands();
        SimIo r = sim_io(step.command, EF_ADN_FILE_ID, step.p1, 4, 28, step.data.empty() ? nullptr : step.data.c_str());
        EXPECT_EQ(r.error, step.error) << step.op;
        EXPECT_EQ(modem.commands(), step.sent) << step.op;
    }
}

/* A modem that cannot say which set it uses gets IRA back, the set it starts with; one that did
 * not answer at all is asked again. A set name that would not go back into the command as it is
 * counts as none. */
TEST_F(SimIoTest, PhonebookRestoresIraWhenTheSetInUseIsUnknown)
{
    using V = std::vector<std::string>;
    hostplatform::clock_set_scale(1, 0.02);
    modem.answer("AT+CSCS?", {});
    EXPECT_EQ(sim_io(kReadRecord, EF_ADN_FILE_ID, 1, 4, 28).error, RIL_E_SUCCESS);
    EXPECT_EQ(modem.commands(), (V{"AT+CSCS?", "AT", "AT+CSCS=\"UCS2\"", block(1), "AT+CSCS=\"IRA\""}))
        << "after the channel's probe";

    /* Locations of other blocks: each read goes to the modem. */
    modem.answer("AT+CSCS?", {"+CSCS: \"IRA;+CFUN=0\"", "OK"});
    modem.clear_commands();
    EXPECT_EQ(sim_io(kReadRecord, EF_ADN_FILE_ID, 101, 4, 28).error, RIL_E_SUCCESS);
    EXPECT_EQ(modem.commands(), (V{"AT+CSCS?", "AT+CSCS=\"UCS2\"", block(101), "AT+CSCS=\"IRA\""}));

    modem.clear_commands();
    EXPECT_EQ(sim_io(kReadRecord, EF_ADN_FILE_ID, 201, 4, 28).error, RIL_E_SUCCESS);
    EXPECT_EQ(modem.commands(), (V{"AT+CSCS=\"UCS2\"", block(201), "AT+CSCS=\"IRA\""})) << "asked once";
}

/* The platform reads the file record after record; each record costs the modem three commands
 * (the character set, the read, the set again), so the records are read a block at a time. */
TEST_F(SimIoTest, PhonebookIsReadABlockOfLocationsAtATime)
{
    hostplatform::clock_set_scale(1, 10); /* the blocks stay current however slow the machine */
    modem.answer("AT+CSCS?", {"+CSCS: \"IRA\"", "OK"});
    modem.answer("AT+JCPBR=?", {"ERROR"});
    modem.answer("AT+CPBR=?", {"+CPBR: (1-45),40,14", "OK"});
    /* Odd locations filled, even ones free; the numbers and names tell the location. */
    auto entry = [](int i) {
        const std::string n = std::to_string(100 + i);
        return "+CPBR: " + std::to_string(i) + ",\"+49" + n + "\",145,\"0041003" + n.substr(1, 1) + "003" + n.substr(2) + "\"";
    };
    auto record = [](int i) {
        const std::string n = std::to_string(100 + i);
        /* "A" and the two digits in the GSM alphabet; +49 1nn in swapped BCD */
        return i % 2 == 0 ? kEmpty
                          : padded("413" + n.substr(1, 1) + "3" + n.substr(2) + std::string(22, 'F') + "0491" + "94" + n.substr(1, 1) + "1" +
                                   "F" + n.substr(2, 1));
    };
    for (int first = 1; first <= 45; first += kBlock) {
        std::vector<std::string> lines;
        for (int i = first; i <= std::min(first + kBlock - 1, 45); ++i)
            if (i % 2 == 1) lines.push_back(entry(i));
        lines.push_back("OK");
        modem.answer(block(first, 45), lines);
    }
    ASSERT_EQ(sim_io(kGetResponse, EF_ADN_FILE_ID, 0, 0, 15).error, RIL_E_SUCCESS);
    for (int i = 1; i <= 45; ++i) {
        SimIo r = sim_io(kReadRecord, EF_ADN_FILE_ID, i, 4, 28);
        EXPECT_EQ(r.error, RIL_E_SUCCESS) << i;
        EXPECT_EQ(r.sw1, 144) << i;
        EXPECT_EQ(r.response, record(i)) << i;
    }
    EXPECT_EQ(phonebook_reads(modem.commands()), (std::vector<std::string>{"AT+CPBR=1,25", "AT+CPBR=26,45"}))
        << "the last block ends with the phonebook";
    EXPECT_EQ(modem.count("AT+CSCS=\"UCS2\""), 2u);
    EXPECT_TRUE(hostplatform::log_contains("RIL", "CPBR p1= 45," + record(45)));

    /* Read again from the start: a new GET RESPONSE reads the modem again. */
    modem.clear_commands();
    ASSERT_EQ(sim_io(kGetResponse, EF_ADN_FILE_ID, 0, 0, 15).error, RIL_E_SUCCESS);
    EXPECT_EQ(sim_io(kReadRecord, EF_ADN_FILE_ID, 1, 4, 28).response, record(1));
    EXPECT_EQ(sim_io(kReadRecord, EF_ADN_FILE_ID, 2, 4, 28).response, kEmpty);
    EXPECT_EQ(phonebook_reads(modem.commands()), (std::vector<std::string>{block(1)}));
}

/* Nothing the modem may have changed since is served: a write or erase of a location (even a
 * refused one), and any OEM command, which may write the phonebook itself. */
TEST_F(SimIoTest, PhonebookReadAheadIsDroppedByWritesAndOemCommands)
{
    hostplatform::clock_set_scale(1, 10);
    modem.answer("AT+CSCS?", {"+CSCS: \"IRA\"", "OK"});
    modem.answer("AT+JCPBR=?", {"ERROR"});
    const std::string bob = padded("426F62FFFFFFFFFFFFFFFFFFFFFF04812143F5");
    const struct {
        const char *what;
        std::function<void()> change;
    } kChanges[] = {
        {"a write", [&] { sim_io(kUpdateRecord, EF_ADN_FILE_ID, 3, 4, 28, bob.c_str()); }},
        {"a refused write", [&] {
             modem.answer("AT+CPBW=3,\"12345\",129,\"Bob\"", {"+CME ERROR: 20"});
             sim_io(kUpdateRecord, EF_ADN_FILE_ID, 3, 4, 28, bob.c_str());
         }},
        {"an erase", [&] { sim_io(kUpdateRecord, EF_ADN_FILE_ID, 3, 4, 28, kEmpty.c_str()); }},
        {"a write refused before sending", [&] { sim_io(kUpdateRecord, EF_ADN_FILE_ID, 0, 4, 28, bob.c_str()); }},
        {"an OEM command", [&] { strings_request(RIL_REQUEST_OEM_HOOK_STRINGS, {"no_result", "AT+CPBW=3"}); }},
    };
    int first = 1;
    for (const auto &c : kChanges) {
        modem.answer(block(first), {"+CPBR: " + std::to_string(first + 2) + ",\"12345\",129,\"0041\"", "OK"});
        modem.answer(block(first + 2), {"+CPBR: " + std::to_string(first + 2) + ",\"12345\",129,\"0042\"", "OK"});
        EXPECT_EQ(sim_io(kReadRecord, EF_ADN_FILE_ID, first, 4, 28).response, kEmpty) << c.what;
        modem.clear_commands();
        EXPECT_EQ(sim_io(kReadRecord, EF_ADN_FILE_ID, first + 1, 4, 28).response, kEmpty) << c.what;
        EXPECT_TRUE(modem.commands().empty()) << c.what << ": read ahead";
        c.change();
        modem.clear_commands();
        SimIo r = sim_io(kReadRecord, EF_ADN_FILE_ID, first + 2, 4, 28);
        EXPECT_EQ(r.response, padded("42FFFFFFFFFFFFFFFFFFFFFFFFFF04812143F5")) << c.what << ": the modem's entry now";
        EXPECT_EQ(phonebook_reads(modem.commands()), (std::vector<std::string>{block(first + 2)})) << c.what;
        first += 100;
    }
}

/* A block the modem fails, refuses or leaves unanswered is a read of one location that failed:
 * nothing of it is kept. */
TEST_F(SimIoTest, FailedBlockReadsAreSingleFailedReadsAndKeepNothing)
{
    modem.answer("AT+CSCS?", {"+CSCS: \"IRA\"", "OK"});
    modem.answer("AT+JCPBR=?", {"ERROR"});
    modem.answer("AT+CPBR=?", {"+CPBR: (1-500),40,14", "OK"});
    ASSERT_EQ(sim_io(kGetResponse, EF_ADN_FILE_ID, 0, 0, 15).error, RIL_E_SUCCESS);
    const struct {
        int location;
        std::vector<std::string> answer;
        RIL_Errno error;
        std::optional<std::string> record;
    } kCases[] = {
        {1, {"ERROR"}, RIL_E_GENERIC_FAILURE, std::nullopt},
        {101, {"+CME ERROR: 14"}, RIL_E_GENERIC_FAILURE, std::nullopt}, /* SIM busy */
        {201, {"+CME ERROR: 22"}, RIL_E_SUCCESS, kEmpty},              /* the modem's word: free */
        {301, {}, RIL_E_GENERIC_FAILURE, std::nullopt},                  /* no answer */
    };
    for (const auto &c : kCases) {
        hostplatform::clock_set_scale(1, c.answer.empty() ? 0.02 : 10);
        modem.answer(block(c.location), c.answer);
        modem.answer(block(c.location + 1), {"+CPBR: " + std::to_string(c.location + 1) + ",\"12345\",129,\"0041\"", "OK"});
        modem.clear_commands();
        SimIo r = sim_io(kReadRecord, EF_ADN_FILE_ID, c.location, 4, 28);
        EXPECT_EQ(r.error, c.error) << c.location;
        EXPECT_EQ(r.response, c.record) << c.location;
        EXPECT_EQ(phonebook_reads(modem.commands()), (std::vector<std::string>{block(c.location)})) << c.location;
        hostplatform::clock_set_scale(1, 10);
        modem.clear_commands();
        EXPECT_EQ(sim_io(kReadRecord, EF_ADN_FILE_ID, c.location + 1, 4, 28).response,
                  padded("41FFFFFFFFFFFFFFFFFFFFFFFFFF04812143F5"))
            << c.location;
        EXPECT_EQ(phonebook_reads(modem.commands()), (std::vector<std::string>{block(c.location + 1)})) << c.location;
    }
    EXPECT_TRUE(hostplatform::log_contains("RIL", "CPBR failed"));
    EXPECT_EQ(daemon.violations(), 0u);
}

/* A line that does not parse fails its own location and is not kept; a line whose location
 * cannot be read leaves no unlisted location shown free; a line outside the range is ignored. */
TEST_F(SimIoTest, BlockLinesThatDoNotParseAreNotServed)
{
    hostplatform::clock_set_scale(1, 10);
    modem.answer("AT+CSCS?", {"+CSCS: \"IRA\"", "OK"});
    modem.answer("AT+JCPBR=?", {"ERROR"});
    modem.answer(block(1), {"+CPBR: 1,\"123\"", "+CPBR: 2,\"12345\",129,\"0041\"", "+CPBR: 3,\"12\",129",
                            "+CPBR: 30,\"12345\",129,\"0041\"", "OK"});
    modem.answer(block(3), {"+CPBR: 3,\"12345\",129,\"0042\"", "OK"});
    modem.answer(block(30), {"OK"});
    const std::string a = padded("41FFFFFFFFFFFFFFFFFFFFFFFFFF04812143F5");
    const std::string b = padded("42FFFFFFFFFFFFFFFFFFFFFFFFFF04812143F5");

    SimIo r = sim_io(kReadRecord, EF_ADN_FILE_ID, 1, 4, 28);
    EXPECT_EQ(r.error, RIL_E_GENERIC_FAILURE);
    EXPECT_FALSE(r.has_response);
    EXPECT_TRUE(hostplatform::log_contains("RIL", "CPBR parse failed!!!"));
    EXPECT_EQ(sim_io(kReadRecord, EF_ADN_FILE_ID, 2, 4, 28).response, a);
    EXPECT_EQ(sim_io(kReadRecord, EF_ADN_FILE_ID, 3, 4, 28).response, b) << "read again";
    EXPECT_EQ(sim_io(kReadRecord, EF_ADN_FILE_ID, 30, 4, 28).response, kEmpty) << "read on its own";
    EXPECT_EQ(phonebook_reads(modem.commands()), (std::vector<std::string>{block(1), block(3), block(30)}));

    modem.answer(block(100), {"+CPBR: 100,\"12345\",129,\"0041\"", "+CPBR: ,\"1\",129,\"0041\"", "OK"});
    modem.answer(block(101), {"+CPBR: 101,\"12345\",129,\"0042\"", "OK"});
    modem.clear_commands();
    EXPECT_EQ(sim_io(kReadRecord, EF_ADN_FILE_ID, 100, 4, 28).response, a);
    EXPECT_EQ(sim_io(kReadRecord, EF_ADN_FILE_ID, 101, 4, 28).response, b) << "not shown free";
    EXPECT_EQ(phonebook_reads(modem.commands()), (std::vector<std::string>{block(100), block(101)}));
}

/* Records read ahead are served only for a few seconds of the platform's clock. */
TEST_F(SimIoTest, PhonebookReadAheadExpires)
{
    hostplatform::clock_set_scale(1, 0.1); /* 0.3 s; commands still get a second */
    hostplatform::clock_record_requests();
    modem.answer("AT+CSCS?", {"+CSCS: \"IRA\"", "OK"});
    modem.answer(block(1), {"OK"});
    modem.answer(block(2), {"+CPBR: 2,\"12345\",129,\"0041\"", "OK"});
    EXPECT_EQ(sim_io(kReadRecord, EF_ADN_FILE_ID, 1, 4, 28).response, kEmpty);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    modem.clear_commands();
    EXPECT_EQ(sim_io(kReadRecord, EF_ADN_FILE_ID, 2, 4, 28).response, padded("41FFFFFFFFFFFFFFFFFFFFFFFFFF04812143F5"));
    EXPECT_EQ(phonebook_reads(modem.commands()), (std::vector<std::string>{block(2)}));
    const auto asked = hostplatform::clock_requests();
    EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [](const hostplatform::ClockRequest &q) {
        return q.kind == hostplatform::ClockKind::Timeout && q.us == 3000000;
    })) << "the age is measured against 3 s";
}

/* Without GET RESPONSE the phonebook's end is unknown: a block the modem refuses as reaching past
 * it leaves the location to be read on its own. */
TEST_F(SimIoTest, BlockPastAnUnknownEndFallsBackToTheLocationAlone)
{
    hostplatform::clock_set_scale(1, 10);
    modem.answer("AT+CSCS?", {"+CSCS: \"IRA\"", "OK"});
    modem.answer("AT+JCPBR=?", {"ERROR"});
    modem.answer(block(245), {"+CME ERROR: 21"});
    modem.answer("AT+CPBR=245", {"+CPBR: 245,\"12345\",129,\"0041\"", "OK"});
    modem.answer(block(246), {"+CME ERROR: 21"});
    modem.answer("AT+CPBR=246", {"+CME ERROR: 21"});
    EXPECT_EQ(sim_io(kReadRecord, EF_ADN_FILE_ID, 245, 4, 28).response, padded("41FFFFFFFFFFFFFFFFFFFFFFFFFF04812143F5"));
    SimIo past = sim_io(kReadRecord, EF_ADN_FILE_ID, 246, 4, 28);
    EXPECT_EQ(past.error, RIL_E_GENERIC_FAILURE);
    EXPECT_EQ(modem.commands(),
              (std::vector<std::string>{"AT+CSCS?", "AT+CSCS=\"UCS2\"", block(245), "AT+CPBR=245", "AT+CSCS=\"IRA\"",
                                        "AT+JCPBR=?", "AT+CSCS=\"UCS2\"", block(246), "AT+CPBR=246", "AT+CSCS=\"IRA\""}));
}

/* The platform writes a contact without a name with an empty alpha identifier: only a record
 * with neither name nor number frees the location. */
TEST_F(SimIoTest, UpdateRecordErasesOnlyWithoutNameAndNumber)
{
    SimIo r = sim_io(kUpdateRecord, EF_ADN_FILE_ID, 12, 4, 28, padded("ffffffffffffffffffffffffffff0481214365").c_str());
    EXPECT_EQ(r.error, RIL_E_SUCCESS);
    EXPECT_EQ(modem.count("AT+CPBW=12"), 0u) << "a number-only contact was erased";
    EXPECT_EQ(modem.count("AT+CPBW=12,\"123456\",129,\"\""), 1u);

    modem.clear_commands();
    r = sim_io(kUpdateRecord, EF_ADN_FILE_ID, 14, 4, 28, padded("4142ffffffffffffffffffffffff").c_str());
    EXPECT_EQ(r.error, RIL_E_SUCCESS);
    EXPECT_EQ(modem.count("AT+CPBW=14,\"\",129,\"AB\""), 1u) << "a name without a number";

    modem.clear_commands();
    r = sim_io(kUpdateRecord, EF_ADN_FILE_ID, 12, 4, 28, kEmpty.c_str());
    EXPECT_EQ(r.error, RIL_E_SUCCESS);
    EXPECT_EQ(modem.count("AT+CPBW=12"), 1u);

    modem.clear_commands();
    modem.answer("AT+CPBW=13", {"+CME ERROR: 21"});
    r = sim_io(kUpdateRecord, EF_ADN_FILE_ID, 13, 4, 28, kEmpty.c_str());
    EXPECT_EQ(r.error, RIL_E_GENERIC_FAILURE);
    EXPECT_EQ(modem.count("AT+CPBW=13"), 1u);
}

TEST_F(SimIoTest, UpdateRecordRefusesWhatTheModemCannotTakeAsItIs)
{
    const struct {
        int location;
        std::string data;
    } kCases[] = {
        {5, padded("41224142ffffffffffffffffffff0481214365")},   /* a quote in the name */
        {5, padded("410d0a41ffffffffffffffffffff0481214365")},   /* a line end */
        {5, padded("41ffffffffffffffffffffffffff03812C")},         /* a nibble no dial string has */
        {5, "41ffffffffffffffffffffffffff0d81214365870921436587092143"}, /* past the number field */
        {5, "4142"},                                                  /* short */
        {5, padded("41\"ffffffffffffffffffffffffff0481214365").substr(0, 56)}, /* not hex */
        {0, padded("41ffffffffffffffffffffffffff0481214365")},   /* no such location */
        {-1, kEmpty},                                                /* erase needs a location */
        {70000, padded("41ffffffffffffffffffffffffff0481214365")},
    };
    for (const auto &c : kCases) {
        SimIo r = sim_io(kUpdateRecord, EF_ADN_FILE_ID, c.location, 4, 28, c.data.c_str());
        EXPECT_EQ(r.error, RIL_E_GENERIC_FAILURE) << c.data;
    }
    EXPECT_EQ(sim_io(kUpdateRecord, EF_ADN_FILE_ID, 5, 4, 28, nullptr).error, RIL_E_GENERIC_FAILURE);
    EXPECT_TRUE(modem.commands().empty()) << modem.commands().front();
}

TEST_F(SimIoTest, OtherFilesAndCommandsPassThroughCrsm)
{
    // The script answers this exact line, so the reply proves that the parameters were passed on
    // in decimal and in order, with 0x6F3A sent as 28474.
    modem.answer("AT+CRSM=242,28474,0,0,0", {"+CRSM: 144,0", "OK"});
    SimIo r = sim_io(kStatus, EF_ADN_FILE_ID, 0, 0, 0);
    EXPECT_EQ(r.error, RIL_E_SUCCESS);
    EXPECT_EQ(r.sw1, 144);
    EXPECT_FALSE(r.response.has_value()) << "two status words only: no response text";

    modem.answer("AT+CRSM=176,12258,0,0,10", {"+CRSM: 144,0,\"98101430121181157002\"", "OK"});
    r = sim_io(kReadBinary, 0x2FE2, 0, 0, 10);
    EXPECT_EQ(r.response, "98101430121181157002");

    // A refusal by the card, 105,130, is handed up as a successful request with those words. Only
    // an error from the modem or a line that does not parse, as in the last two cases, becomes a
    // failure.
    modem.answer("AT+CRSM=214,28486,0,0,17,01FFFF", {"+CRSM: 105,130", "OK"});
    r = sim_io(214, 0x6F46, 0, 0, 17, "01FFFF");
    EXPECT_EQ(r.error, RIL_E_SUCCESS) << "a SIM error in the status words is still an answer";
    EXPECT_EQ(r.sw1, 105);
    EXPECT_EQ(r.sw2, 130);

    /* Empty data is no data: no empty parameter after P3. */
    modem.answer("AT+CRSM=176,28589,0,0,17", {"+CRSM: 144,0,\"00\"", "OK"});
    EXPECT_EQ(sim_io(kReadBinary, 0x6FAD, 0, 0, 17, "").response, "00");

    modem.answer("AT+CRSM=176,28590,0,0,17", {"+CME ERROR: 10"});
    EXPECT_EQ(sim_io(kReadBinary, 0x6FAE, 0, 0, 17).error, RIL_E_GENERIC_FAILURE);
    modem.answer("AT+CRSM=176,28591,0,0,17", {"+CRSM: x", "OK"});
    EXPECT_EQ(sim_io(kReadBinary, 0x6FAF, 0, 0, 17).error, RIL_E_GENERIC_FAILURE);
}

// P1, P2 and P3 are single bytes, so 256, -1 and 1000 are refused, and a file number has to fit
// two bytes. Data must be whole bytes of hex: a line end inside it would otherwise begin a second
// command on the modem.
TEST_F(SimIoTest, CrsmParametersOutOfRangeAreRefused)
{
    const struct {
        int command, fileid, p1, p2, p3;
        const char *data;
    } kCases[] = {
        {176, 0x6F46, 0, 0, 17, "01FF\r\nAT+CFUN=0"},
        {176, 0x6F46, 0, 0, 17, "01,2"},
        {214, 0x6F46, 0, 0, 2, "01F"}, /* half a byte */
        {176, 0x6F46, 256, 0, 17, nullptr},
        {176, 0x6F46, 0, -1, 17, nullptr},
        {176, 0x6F46, 0, 0, 1000, nullptr},
        {176, 0x10000, 0, 0, 17, nullptr},
        {-5, 0x6F46, 0, 0, 17, nullptr},
    };
    // The message shows just P1, which several cases share, so finding the failing row may need
    // the table.
    for (const auto &c : kCases)
        EXPECT_EQ(sim_io(c.command, c.fileid, c.p1, c.p2, c.p3, c.data).error, RIL_E_GENERIC_FAILURE) << c.p1;
    EXPECT_EQ(daemon.request(RIL_REQUEST_SIM_IO, nullptr, 0).error, RIL_E_GENERIC_FAILURE);
    EXPECT_TRUE(modem.commands().empty()) << modem.commands().front();
}

} // namespace

/* The message module's parsers of modem text and its list editing, on captured lines. */
#include "sms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SmsParsers, HexCharToIntReadsEitherCaseAndSubtractsZeroOtherwise)
{
    // The function does not validate: 'G' gives 71 - 48 = 23 and a space gives 32 - 48 = -16.
    // Callers have to make sure that the character is a hex digit.
    const struct {
        char c;
        int value;
    } kCases[] = {{'0', 0}, {'9', 9}, {'A', 10}, {'F', 15}, {'a', 10}, {'f', 15}, {'G', 'G' - '0'}, {' ', ' ' - '0'}};
    for (const auto &c : kCases) EXPECT_EQ(HexCharToInt(c.c), c.value) << c.c;
}

TEST(SmsParsers, PdusAreEvenRunsOfHexWithinTheMaximum)
{
    // The second argument counts octets, not digits: a limit of 164 admits 328 digits and refuses
    // 330.
    EXPECT_TRUE(isHexPdu("0011000B916407281553F80000AA0AE8329BFD4697D9EC37", 164));
    EXPECT_TRUE(isHexPdu("00ff", 2));
    EXPECT_TRUE(isHexPdu(std::string(328, 'A').c_str(), 164));
    EXPECT_FALSE(isHexPdu(std::string(330, 'A').c_str(), 164));
    EXPECT_FALSE(isHexPdu("001", 164));                /* odd length */
    EXPECT_FALSE(isHexPdu("", 164));
    EXPECT_FALSE(isHexPdu(nullptr, 164));
    EXPECT_FALSE(isHexPdu("0011\r\nAT+CFUN=0", 164)); /* a second command smuggled in */
    // 1A is Ctrl-Z, which ends the text at the modem's prompt. The literal is split because
    // "\x1aA" would read the A as another hex digit of the escape.
    EXPECT_FALSE(isHexPdu("00\x1a" "AT", 164));
}

TEST(SmsParsers, ServiceCentresAreDiallingNumbers)
{
    // Up to 20 characters pass, and a star or hash is allowed as in dialled codes.
    for (const char *ok : {"+8613800100500", "13800100500", "1", "*123#", "12345678901234567890"})
        EXPECT_TRUE(isSmscAddress(ok)) << ok;
    // A plus is valid only in front and needs digits after it. A quote or line break must be
    // refused because the centre is sent inside a quoted command argument: it would close the
    // argument and let the rest run as a command of its own.
    for (const char *bad : {"+86\",145\r\nAT+CFUN=0", "123;", "12 34", "1+2", "123456789012345678901", "abc", "",
                            "+"})
        EXPECT_FALSE(isSmscAddress(bad)) << bad;
    EXPECT_FALSE(isSmscAddress(nullptr));
}

TEST(SmsParsers, AnswerLines)
{
    int ref = -1;
    EXPECT_EQ(parseMessageReference("+CMGS: 12", &ref), 0);
    EXPECT_EQ(ref, 12);
    // The number ends at the comma, and whatever follows it is ignored. 255 is the largest
    // reference, as the field is one octet.
    EXPECT_EQ(parseMessageReference("+CMGS: 255,\"0791\"", &ref), 0);
    EXPECT_EQ(ref, 255);
    EXPECT_EQ(parseMessageReference("+CMGS: x", &ref), -1);
    EXPECT_EQ(parseMessageReference("+CMGS", &ref), -1);

    std::string sca;
    EXPECT_EQ(parseSmscAnswer("+CSCA: \"+8613800100500\",145", sca), 0);
    EXPECT_EQ(sca, "+8613800100500");
    // An empty centre is a valid answer and overwrites the earlier value; only a line without a
    // colon is an error.
    EXPECT_EQ(parseSmscAnswer("+CSCA: \"\",129", sca), 0);
    EXPECT_EQ(sca, "");
    EXPECT_EQ(parseSmscAnswer("+CSCA", sca), -1);
}

TEST(SmsParsers, AnnouncementsGiveKindAndLocation)
{
    // The location result tells two failures apart: -1 when the line has no colon, -2 when the
    // second field is absent or not a number. The kind depends on the prefix including its colon,
    // so a bare "+CMTI" has none. The last row shows that the location parser accepts other
    // prefixes too, so the kind has to be checked separately.
    const struct {
        const char *line;
        SMS_Type kind;
        int result;
        int location;
    } kCases[] = {
        {"+CMTI: \"ME\",5", OMBRIX_SMS_GENERAL, 0, 5},
        {"+CMTI: \"SM\",0", OMBRIX_SMS_GENERAL, 0, 0},
        {"+CDSI: \"SR\",2", OMBRIX_SMS_SEND_REPORT, 0, 2},
        {"+CBMI: \"ME\",17", OMBRIX_SMS_BROADCAST, 0, 17},
        {"+CMTI: \"ME\"", OMBRIX_SMS_GENERAL, -2, 0},
        {"+CMTI: \"ME\",x", OMBRIX_SMS_GENERAL, -2, 0},
        {"+CMTI:", OMBRIX_SMS_GENERAL, -2, 0},
        {"+CMTI", OMBRIX_SMS_NON, -1, 0},
        {"+CMGR: \"ME\",1", OMBRIX_SMS_NON, 0, 1},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(smsTypeOfAnnouncement(c.line), c.kind);
        int location = -99;
        EXPECT_EQ(parseNewSmsLocation(c.line, &location), c.result);
        // The location counts only on success; nothing is promised about it after a failure.
        if (c.result == 0) {
            EXPECT_EQ(location, c.location);
        }
    }
}

TEST(SmsParsers, StatusReportGetsTheFixedCentreAndFirstOctet)
{
    /* Seven octets of centre address ("07" + 14 digits) and the first octet 06 are replaced. */
    const std::string tail = "0C0B916407281553F8211190227094402111902270954000";
    // The length octet 07 covers 7 octets, so 2 + 14 digits of centre and 2 of first octet, 18 in
    // all, are cut before the tail.
    EXPECT_EQ(statusReportForPlatform("0791448720003023" "06" + tail), "0891682143658719F206" + tail);
    // With length 00 only 4 digits are cut, and the first octet 02 becomes 06 like any other.
    EXPECT_EQ(statusReportForPlatform("00" "02" + tail), "0891682143658719F206" + tail);
    /* Shorter than the part to skip, or no length octet at all: nothing follows the head. */
    EXPECT_EQ(statusReportForPlatform("0791448720003023"), "0891682143658719F206");
    EXPECT_EQ(statusReportForPlatform("0791448720003023" "06"), "0891682143658719F206");
    EXPECT_EQ(statusReportForPlatform("0"), "0891682143658719F206");
    EXPECT_EQ(statusReportForPlatform(""), "0891682143658719F206");
    /* A length from non-hex digits that points before the text gives nothing either. */
    EXPECT_EQ(statusReportForPlatform("!!0011"), "0891682143658719F206");
}

TEST(SmsParsers, ListHeaders)
{
    int index = -1;
    EXPECT_EQ(parseUnreadSmsIndex("+CMGL: 3,0,,23", &index), 0);
    EXPECT_EQ(index, 3);
    // An empty index field gives -2, while a line without a colon, such as a PDU, gives -1.
    EXPECT_EQ(parseUnreadSmsIndex("+CMGL: ,0,,23", &index), -2);
    EXPECT_EQ(parseUnreadSmsIndex("0791448720003023", &index), -1);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the result into string pairs so that EXPECT_EQ compares contents.
Pairs pairs(const std::vector<const char *> &lines)
{
    Pairs out;
    for (const UnreadSmsPair &p : pairUnreadSmsLines(lines)) out.emplace_back(p.header, p.pdu);
    return out;
}

TEST(SmsParsers, SweepPairsEachHeaderWithItsPdu)
{
    EXPECT_EQ(pairs({}), Pairs{});
    EXPECT_EQ(pairs({"+CMGL: 1,0,,5", "0000AABB", "+CMGL: 4,0,,5", "0000CCDD"}),
              (Pairs{{"+CMGL: 1,0,,5", "0000AABB"}, {"+CMGL: 4,0,,5", "0000CCDD"}}));
    /* A final header without its PDU is dropped. */
    EXPECT_EQ(pairs({"+CMGL: 1,0,,5", "0000AABB", "+CMGL: 2,0,,5"}), (Pairs{{"+CMGL: 1,0,,5", "0000AABB"}}));
    /* Reports the list command took in belong to no message and shift nothing. */
    EXPECT_EQ(pairs({"+CREG: 1", "+CMGL: 1,0,,5", "RING", "0000AABB", "%CTZV: \"x\"", "+CMGL: 4,0,,5", "0000CCDD"}),
              (Pairs{{"+CMGL: 1,0,,5", "0000AABB"}, {"+CMGL: 4,0,,5", "0000CCDD"}}));
    /* A header followed at once by another header has lost its PDU. */
    EXPECT_EQ(pairs({"+CMGL: 1,0,,5", "+CMGL: 4,0,,5", "0000CCDD"}), (Pairs{{"+CMGL: 4,0,,5", "0000CCDD"}}));
    /* An unparsable header still pairs: the sweep reports the failure. */
    EXPECT_EQ(pairs({"+CMGL: x", "0000AABB"}), (Pairs{{"+CMGL: x", "0000AABB"}}));
}

TEST(BroadcastLists, EntriesCountCommasFollowedByMore)
{
    // The count is one plus the commas that have something behind them. A trailing comma adds
    // nothing, an empty entry in the middle does count, and the empty list still gives 1, so an
    // array sized by it is never empty.
    const struct {
        const char *list;
        int count;
    } kCases[] = {{"", 1}, {"5", 1}, {"1,5,10-20", 3}, {"1,5,", 2}, {",", 1}, {"1,,5", 3}};
    for (const auto &c : kCases) EXPECT_EQ(numbercaculatebycomma(c.list), c.count) << c.list;
}

TEST(BroadcastLists, TokensAreQuotedOrEndAtAComma)
{
    // The leading space is skipped and the quotes protect the inner comma. Each call moves the
    // cursor past the token and its comma, until nothing is left and the call returns false.
    std::string_view cursor = " \"1,5\",0-3";
    std::string token;
    ASSERT_TRUE(Ombrix_nextTok(cursor, token));
    EXPECT_EQ(token, "1,5");
    ASSERT_TRUE(Ombrix_nextTok(cursor, token));
    EXPECT_EQ(token, "0-3");
    EXPECT_FALSE(Ombrix_nextTok(cursor, token));
    cursor = "\"unterminated";
    // Without a closing quote the token runs to the end of the text.
    ASSERT_TRUE(Ombrix_nextTok(cursor, token));
    EXPECT_EQ(token, "unterminated");
    EXPECT_FALSE(Ombrix_nextTok(cursor, token));
}

struct Record {
    int fromService, toService, fromScheme, toScheme, selected;
    bool operator==(const Record &) const = default;
};

std::vector<Record> query(const char *answer)
{
    int mode = -1;
    std::string mids, dcss;
    EXPECT_EQ(parseBroadcastConfig(answer, &mode, mids, dcss), 0) << answer;
    // The longer list sets the number of records, since identifiers and schemes are paired by
    // position and either list may run out first.
    const int n = std::max(numbercaculatebycomma(mids), numbercaculatebycomma(dcss));
    // The starting values show what makeBSC wrote: a field still at -1 had no entry, and a
    // selected flag of 0xff would mean the record was never visited.
    std::vector<RIL_GSM_BroadcastSmsConfigInfo> records(static_cast<size_t>(n), {-1, -1, -1, -1, 0xff});
    makeBSC(records.data(), n, mids, dcss, mode);
    std::vector<Record> out;
    for (const auto &r : records)
        out.push_back({r.fromServiceId, r.toServiceId, r.fromCodeScheme, r.toCodeScheme, r.selected});
    return out;
}

TEST(BroadcastLists, QueryAnswerBecomesRangeRecords)
{
    // Three identifiers against one scheme range give three records; the second and third have no
    // scheme left and keep -1. A single number fills both ends of its range, and mode 0 sets the
    // selected flag to 1.
    EXPECT_EQ(query("+CSCB: 0,\"1,5,10-20\",\"0-3\""),
              (std::vector<Record>{{1, 1, 0, 3, 1}, {5, 5, -1, -1, 1}, {10, 20, -1, -1, 1}}));
    EXPECT_EQ(query("+CSCB: 0,\"\",\"\""), (std::vector<Record>{{-1, -1, -1, -1, 1}}));
    // Mode 1 gives the flag 0, and here the identifiers run out first.
    EXPECT_EQ(query("+CSCB: 1,\"50\",\"0,1,5\""),
              (std::vector<Record>{{50, 50, 0, 0, 0}, {-1, -1, 1, 1, 0}, {-1, -1, 5, 5, 0}}));
    /* An entry that is no number leaves its record unset. */
    EXPECT_EQ(query("+CSCB: 0,\"x,7\",\"\""), (std::vector<Record>{{-1, -1, -1, -1, 1}, {7, 7, -1, -1, 1}}));
    int mode;
    std::string mids, dcss;
    EXPECT_EQ(parseBroadcastConfig("+CSCB: x,\"1\",\"\"", &mode, mids, dcss), -1);
    EXPECT_EQ(parseBroadcastConfig("+CSCB:", &mode, mids, dcss), -1);
}

TEST(BroadcastLists, EditingWorksOnWholeEntries)
{
    // Every entry carries its own trailing comma, and a match must cover a whole entry: "2," is
    // not found inside "12,", nor "2-5," inside "2-50,". Removal takes out all copies. Adding
    // removes the entry first and then appends it, so it ends up last and appears once.
    const struct {
        const char *list;
        const char *entry;
        const char *removed;
        const char *added;
    } kCases[] = {
        {"1,5,10-20,", "5,", "1,10-20,", "1,10-20,5,"},
        {"12,2-5,", "2,", "12,2-5,", "12,2-5,2,"},
        {"12,2-5,", "12,", "2-5,", "2-5,12,"},
        {"2,12,2,", "2,", "12,", "12,2,"},
        {"", "7,", "", "7,"},
        {"2-5,", "2-5,", "", "2-5,"},
        {"2-50,", "2-5,", "2-50,", "2-50,2-5,"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.entry);
        EXPECT_EQ(removefromstr(c.entry, c.list), c.removed);
        EXPECT_EQ(addtostr(c.entry, c.list), c.added);
    }
    // The call returns what stands before the match and moves the cursor past it. With no match it
    // returns the rest and empties the cursor.
    std::string_view cursor = "12,2,5,";
    EXPECT_EQ(substrsep(cursor, "2,"), "12,");
    EXPECT_EQ(cursor, "5,");
    EXPECT_EQ(substrsep(cursor, "2,"), "5,");
    EXPECT_TRUE(cursor.empty());
}

TEST(BroadcastLists, RecordsEditBothListsAndAnEmptyIdentifierListIsRefused)
{
    // The last field selects the edit: 1 adds the entry, 0 removes it, and other values such as 7
    // leave the lists alone.
    RIL_GSM_BroadcastSmsConfigInfo add5 = {5, 5, 0, 255, 1};
    RIL_GSM_BroadcastSmsConfigInfo drop1 = {1, 1, 0, 255, 0};
    RIL_GSM_BroadcastSmsConfigInfo untouched = {1, 1, 0, 255, 7};
    const RIL_GSM_BroadcastSmsConfigInfo *records[] = {&add5, &untouched};
    std::string mids, dcss;
    // The range 5 to 5 is written as the single entry "5,", and since adding moves an entry to the
    // end, it now follows "10-20,".
    EXPECT_EQ(createnewMIDSS(records, 2, "1,5,10-20,", mids), 0);
    EXPECT_EQ(mids, "1,10-20,5,");
    createnewDICSS(records, 2, "", dcss);
    EXPECT_EQ(dcss, "0-255,");

    const RIL_GSM_BroadcastSmsConfigInfo *onlyRemoval[] = {&drop1};
    // Removing the only identifier empties the list, which is reported as -1.
    EXPECT_EQ(createnewMIDSS(onlyRemoval, 1, "1,", mids), -1);
    EXPECT_EQ(mids, "");
    createnewDICSS(onlyRemoval, 1, "0-255,", dcss);
    EXPECT_EQ(dcss, "");
}

TEST(BroadcastLists, RecordsOutOfRangeAreRefused)
{
    const struct {
        RIL_GSM_BroadcastSmsConfigInfo r;
        // Identifiers run from 0 to 65535 and schemes from 0 to 255, with the start no higher than
        // the end. Removals are checked as strictly as additions, but a record whose flag is
        // neither 0 nor 1 is not checked.
        bool valid;
    } kCases[] = {
        {{0, 65535, 0, 255, 1}, true},
        {{4352, 4356, 0, 15, 0}, true},
        {{-1, -1, -1, -1, 9}, true}, /* edits nothing */
        {{-1, 5, 0, 255, 1}, false},
        {{20, 10, 0, 255, 1}, false},
        {{0, 65536, 0, 255, 1}, false},
        {{1, 1, 0, 256, 1}, false},
        {{1, 1, -1, -1, 0}, false},
    };
    for (const auto &c : kCases) {
        const RIL_GSM_BroadcastSmsConfigInfo *records[] = {&c.r};
        EXPECT_EQ(broadcastRecordsValid(records, 1), c.valid) << c.r.fromServiceId << "-" << c.r.toServiceId << " "
                                                              << c.r.fromCodeScheme << "-" << c.r.toCodeScheme;
    }
    // A null record pointer is refused rather than followed.
    const RIL_GSM_BroadcastSmsConfigInfo *missing[] = {nullptr};
    EXPECT_FALSE(broadcastRecordsValid(missing, 1));
}

} // namespace

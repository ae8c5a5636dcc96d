/* The SIM module's parsers and record converters, fed with captured modem lines and with the
 * records the platform writes. */
#include "sim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Fills a hex string with "F" up to a whole record, so a table row spells out only the bytes that
// matter. The subtraction is unsigned, so head must not be longer than size. A full record is 56
// characters, 28 bytes: 14 for the name, then the number part, which the 28-character calls build
// on its own.
std::string padded(const std::string &head, size_t size = ADN_RECORD_CHARS)
{
    return head + std::string(size - head.size(), 'F');
}

TEST(SimParsers, RetryCountersPinFirst)
{
    // Both counters have to be present: a line with the PIN count alone is refused rather than
    // read with a missing PUK count.
    PinPukRetries r{};
    ASSERT_TRUE(parsePinPukRetries("+JPINPUK: 2,10", &r));
    EXPECT_EQ(r.pin, 2);
    EXPECT_EQ(r.puk, 10);
    EXPECT_FALSE(parsePinPukRetries("+JPINPUK: 3", &r));
    EXPECT_FALSE(parsePinPukRetries("+JPINPUK", &r));
    EXPECT_FALSE(parsePinPukRetries("", &r));
}

TEST(SimParsers, FacilityLockStatus)
{
    int status = -1;
    ASSERT_TRUE(parseClckStatus("+CLCK: 1", &status));
    EXPECT_EQ(status, 1);
    // status still holds 1 from the line before, so reading 0 here proves that the parser wrote
    // it. The second value, 7, is accepted and ignored.
    ASSERT_TRUE(parseClckStatus("+CLCK: 0,7", &status));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(parseClckStatus("+CLCK:", &status));
    EXPECT_FALSE(parseClckStatus("+CLCK: x", &status));
}

TEST(SimParsers, CrsmAnswers)
{
    CrsmAnswer a{};
    ASSERT_TRUE(parseCrsmLine("+CRSM: 144,0,\"98101430121181157002\"", &a));
    EXPECT_EQ(a.sw1, 144);
    EXPECT_EQ(a.sw2, 0);
    EXPECT_TRUE(a.hasResponse);
    EXPECT_EQ(a.response, "98101430121181157002");
    // The same struct is reused on purpose. hasResponse is still true from the first line, so the
    // parser has to clear it for an answer that carries only the two status words.
    ASSERT_TRUE(parseCrsmLine("+CRSM: 106,130", &a));
    EXPECT_EQ(a.sw1, 106);
    EXPECT_EQ(a.sw2, 130);
    EXPECT_FALSE(a.hasResponse);
    // Both status words are required. A missing second one and an empty first one each fail the
    // line, so neither is taken as 0.
    EXPECT_FALSE(parseCrsmLine("+CRSM: 144", &a));
    EXPECT_FALSE(parseCrsmLine("+CRSM: ,0", &a));
}

TEST(SimParsers, PhonebookIndexRange)
{
    // Only the parenthesised range matters: the fields after it may be absent, but both
    // parentheses, both bounds and the dash must be there. "(0-0)" parses as a valid range, while
    // a bound such as 99999999999, too large for an int, fails the line. In the failing rows first
    // and last are mere fillers.
    const struct {
        const char *line;
        bool ok;
        int first, last;
    } kCases[] = {
        {"+CPBR: (1-250),40,14", true, 1, 250},
        {"+CPBR: (1-100),20,14", true, 1, 100},
        {"+CPBR: (0-0),0,0", true, 0, 0},
        {"+CPBR: (1-250)", true, 1, 250},
        {"+CPBR: 1-250),40,14", false, 0, 0},
        {"+CPBR: (1250),40,14", false, 0, 0},
        {"+CPBR: (1-250,40,14", false, 0, 0},
        {"+CPBR: (-250),40,14", false, 0, 0},
        {"+CPBR: (1-99999999999),40,14", false, 0, 0},
    };
    for (const auto &c : kCases) {
        // Starting from -1 lets the "(0-0)" row show that the zeros were really stored.
        PbIndexRange r{-1, -1};
        EXPECT_EQ(parseCpbrRange(c.line, &r), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(r.first, c.first) << c.line;
            EXPECT_EQ(r.last, c.last) << c.line;
        }
    }
}

TEST(SimParsers, CharacterSetInUse)
{
    // The name is accepted with or without quotes, but only if it is plain: a semicolon, plus
    // sign, equals sign or space inside it rejects the whole answer, as do an empty name and the
    // 17-character one.
    const struct {
        const char *line;
        const char *charset; /* null: none usable */
    } kCases[] = {
        {"+CSCS: \"IRA\"", "IRA"},
        {"+CSCS: \"UCS2\"", "UCS2"},
        {"+CSCS: \"8859-1\"", "8859-1"},
        {"+CSCS: \"UTF-8\"", "UTF-8"},
        {"+CSCS: GSM", "GSM"},
        {"+CSCS: \"\"", nullptr},
        {"+CSCS:", nullptr},
        {"+CSCS: \"IRA;+CFUN=0\"", nullptr},
        {"+CSCS: \"IR A\"", nullptr},
        {"+CSCS: \"ABCDEFGHIJKLMNOPQ\"", nullptr},
    };
    for (const auto &c : kCases) {
        // The preset value shows that a rejected answer leaves the caller's string alone, so a
        // previously known character set survives.
        std::string charset = "kept";
        EXPECT_EQ(parseCscsAnswer(c.line, &charset), c.charset != nullptr) << c.line;
        EXPECT_EQ(charset, c.charset != nullptr ? c.charset : "kept") << c.line;
    }
}

TEST(SimParsers, GetResponseHeaderCarriesTheFileSize)
{
    // The size is the entry count times the 28 bytes of a record, put as four lowercase hex digits
    // after the leading "0000". 250 entries give 7000, which is 1b58; 2340 give 65520, fff0, the
    // last count that fits; 2341 would need 65548, so the result is empty, as it is for zero or
    // negative counts.
    EXPECT_EQ(adnFileHeader(250), "00001b586F3A040011F0220102011C");
    EXPECT_EQ(adnFileHeader(100), "00000af06F3A040011F0220102011C");
    EXPECT_EQ(adnFileHeader(1), "0000001c6F3A040011F0220102011C");
    EXPECT_EQ(adnFileHeader(2340), "0000fff06F3A040011F0220102011C");
    EXPECT_EQ(adnFileHeader(2341), "") << "a size beyond two bytes cannot be described";
    EXPECT_EQ(adnFileHeader(0), "");
    EXPECT_EQ(adnFileHeader(-3), "");
}

TEST(SimParsers, PhonebookEntries)
{
    PbEntry e{};
    ASSERT_TRUE(parseCpbrEntry("+CPBR: 7,\"+123456789\",145,\"0041004200430044\"", &e));
    EXPECT_EQ(e.index, 7);
    EXPECT_EQ(e.number, "+123456789");
    EXPECT_EQ(e.type, 145);
    EXPECT_EQ(e.name, "0041004200430044");
    // e still carries the name of the first entry, so the empty result shows that an empty quoted
    // name overwrites it. Leaving the name field out altogether, as in the next line, is a failure
    // instead.
    ASSERT_TRUE(parseCpbrEntry("+CPBR: 1,\"12345\",129,\"\"", &e));
    EXPECT_EQ(e.name, "");
    EXPECT_FALSE(parseCpbrEntry("+CPBR: 1,\"12345\",129", &e));
    EXPECT_FALSE(parseCpbrEntry("+CPBR: 1,\"12345\"", &e));
    EXPECT_FALSE(parseCpbrEntry("+CPBR: x", &e));
}

/* The states of locations first..last after a range read's answer lines: E empty, F filled,
 * U unreadable. */
std::string blockStates(const std::vector<std::string> &lines, int first, int last)
{
    // The lines are copied because the chain needs writable character pointers. Both vectors have
    // their final size before any address is taken; growing either one afterwards could leave the
    // links or text pointers dangling.
    std::vector<std::string> copies = lines;
    std::vector<ATLine> chain(copies.size());
    // Each node points to the next and the last one to null. With no lines the chain is empty, and
    // the parser is handed null instead of a first node.
    for (size_t i = 0; i < copies.size(); ++i) chain[i] = {i + 1 < copies.size() ? &chain[i + 1] : nullptr, copies[i].data()};
    std::string states;
    for (const PbSlot &slot : parseCpbrBlock(chain.empty() ? nullptr : chain.data(), first, last))
        states += slot.state == PbSlot::Empty ? 'E' : slot.state == PbSlot::Filled ? 'F' : 'U';
    return states;
}

TEST(SimParsers, PhonebookRangeReadAnswers)
{
    // The result has one slot per location, in order from first, whatever the order of the lines:
    // with lines for 5 and 7 in the range 5 to 8, it reads "FEFE". A line whose location cannot be
    // read might belong to any unlisted location, so those turn from E to U while listed ones stay
    // F. An impossible range yields no slots at all.
    const struct {
        const char *shows;
        std::vector<std::string> lines;
        int first, last;
        const char *states;
    } kCases[] = {
        {"no lines: every location free", {}, 5, 8, "EEEE"},
        {"listed locations filled, unlisted free",
         {"+CPBR: 5,\"12345\",129,\"0041\"", "+CPBR: 7,\"+4930123\",145,\"\""}, 5, 8, "FEFE"},
        {"a line that does not parse fails its location only", {"+CPBR: 6,\"123\"", "+CPBR: 8,\"1\",129,\"0041\""}, 5, 8,
         "EUEF"},
        {"a location listed twice is not trusted", {"+CPBR: 6,\"1\",129,\"0041\"", "+CPBR: 6,\"2\",129,\"0042\""}, 5, 8,
         "EUEE"},
        {"lines outside the range are ignored", {"+CPBR: 4,\"1\",129,\"0041\"", "+CPBR: 9,\"1\",129,\"0041\""}, 5, 8,
         "EEEE"},
        {"a line without a readable location leaves no location free",
         {"+CPBR: 5,\"1\",129,\"0041\"", "+CPBR: ,\"1\",129,\"0041\""}, 5, 8, "FUUU"},
        {"+CPBR: x", {"+CPBR: x"}, 1, 2, "UU"},
        {"a range that is none", {}, 8, 5, ""},
        {"location 0 is none", {}, 0, 3, ""},
    };
    for (const auto &c : kCases) EXPECT_EQ(blockStates(c.lines, c.first, c.last), c.states) << c.shows;

    std::vector<std::string> one = {"+CPBR: 250,\"+123456789\",145,\"0041004200430044\""};
    ATLine line{nullptr, one[0].data()};
    // A range of one location gives one slot, so slot 0 stands for location 250, not for location
    // 0.
    const std::vector<PbSlot> slots = parseCpbrBlock(&line, 250, 250);
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].entry.index, 250);
    EXPECT_EQ(slots[0].entry.number, "+123456789");
    EXPECT_EQ(slots[0].entry.type, 145);
    EXPECT_EQ(slots[0].entry.name, "0041004200430044");
}

TEST(SimParsers, NumberPartFromPhonebookNumber)
{
    // The part is a length byte, a type byte and the digits two to a byte with the nibbles
    // swapped. "12345" with type 129 (0x81) becomes 21 43 F5, F filling the odd half, and the
    // length 04 counts the type byte plus these three. "*" is coded as A and "#" as B, separators
    // are dropped, and a leading "+" is left to the type. A type outside 0 to 255 does not fit its
    // byte.
    const struct {
        const char *number;
        int type;
        const char *part; /* null: does not fit */
    } kCases[] = {
        {"+123456789", 145, "069121436587F9"},
        {"12345", 129, "04812143F5"},
        {"123456", 129, "0481214365"},
        {"", 129, "0181"},
        {"*31#", 129, "03813AB1"},
        {"12-34 56", 129, "0481214365"},
        /* the record's dialling number holds 10 bytes: 20 digits, the length byte at most 11 */
        {"12345678901234567890", 129, "0b8121436587092143658709"},
        {"+12345678901234567890", 145, "0b9121436587092143658709"},
        {"123456789012345678901", 129, nullptr},
        {"123456789012345678901234", 129, nullptr},
        {"1234567890123456789012345", 129, nullptr},
        {"123", 256, nullptr},
        {"123", -1, nullptr},
    };
    for (const auto &c : kCases) {
        // A refused number must leave the output string as it was, which the preset text makes
        // visible.
        std::string out = "untouched";
        EXPECT_EQ(number_CpbrToCrsm(c.number, c.type, out), c.part != nullptr) << c.number;
        EXPECT_EQ(out, c.part != nullptr ? c.part : "untouched") << c.number;
    }
}

TEST(SimParsers, PhonebookNumberFromNumberPart)
{
    // Reading is more lenient than writing: a length of 0d, type byte plus 12, gives 24 digits,
    // although the opposite conversion refuses more than 20. The length is a bound, not a promise,
    // so F padding or the end of the text ends the digits earlier, and "0681" yields an empty
    // number. The "+" does not come back as a character; type 145 carries it.
    const struct {
        std::string part;
        const char *digits;
        int type;
    } kCases[] = {
        {padded("0481214365", 28), "123456", 129},
        {padded("069121436587F9", 28), "123456789", 145},
        {padded("04812143F5", 28), "12345", 129},
        {padded("03813AB1", 28), "*31#", 129},
        {"0d81214365870921436587092143", "123456789012345678901234", 129},
        {"ff81214365870921436587092143", "123456789012345678901234", 129}, /* read no further than the text */
        {"0681", "", 129},
    };
    for (const auto &c : kCases) {
        // The digits start non-empty so that a converter that appended instead of replacing would
        // be caught.
        std::string digits = "x";
        int type = -1;
        number_CrsmToCpbr(c.part.c_str(), digits, &type);
        EXPECT_EQ(digits, c.digits) << c.part;
        EXPECT_EQ(type, c.type) << c.part;
    }
    // A null part leaves both outputs untouched, so the caller's defaults stay in force.
    std::string digits = "kept";
    int type = 7;
    number_CrsmToCpbr(nullptr, digits, &type);
    EXPECT_EQ(digits, "kept");
    EXPECT_EQ(type, 7);
}

/* Reduced only where the single byte reads the same in the GSM default alphabet of the alpha
 * identifier: "Zoë" or "a@b" keep their UCS2 coding. */
TEST(SimParsers, Ucs2ReducedOnlyToCharactersTheGsmAlphabetShares)
{
    // The reduction drops the high byte of each four-digit group, 00410042 becoming 4142, and is
    // all or nothing: one character outside the shared set leaves the whole text as it was and
    // returns 0. Empty text and a length that is no multiple of four also return 0.
    const struct {
        const char *in;
        int ok;
        const char *out;
    } kCases[] = {
        {"0041004200430044", 1, "41424344"},
        {"0041002D0020003F007A", 1, "412D203F7A"},
        {"004100E9", 0, "004100E9"},
        {"00610040", 0, "00610040"},
        {"0061005F", 0, "0061005F"},
        {"00610024", 0, "00610024"},
        {"0061007B", 0, "0061007B"},
        {"0061007C", 0, "0061007C"},
        {"0061007D", 0, "0061007D"},
        {"0061007E", 0, "0061007E"},
        {"0061005B", 0, "0061005B"},
        {"00610060", 0, "00610060"},
        {"00200021007A", 1, "20217A"},
        {"00410416", 0, "00410416"},
        {"", 0, ""},
        {"00410", 0, "00410"},
    };
    for (const auto &c : kCases) {
        std::string text = c.in;
        EXPECT_EQ(UCS2_To_ASCII(text), c.ok) << c.in;
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(SimParsers, AdnRecordFromPhonebookEntry)
{
    // With nameIsAlpha false the name is UCS2 hex, stored as single bytes if all its characters
    // reduce and otherwise behind an 80 marker; an empty name becomes 80 alone. With true the hex
    // is stored as given. The marker leaves 13 bytes, so a seven-character UCS2 name keeps six
    // characters and the first byte, 04, of the seventh.
    const struct {
        PbEntry entry;
        bool nameIsAlpha;
        std::string record; /* empty: not representable */
    } kCases[] = {
        {{1, "+123456789", 145, "0041004200430044"}, false,
         padded("41424344FFFFFFFFFFFFFFFFFFFF069121436587F9")},
        {{2, "12345", 129, "00410416"}, false, padded("8000410416FFFFFFFFFFFFFFFFFF04812143F5")},
        {{3, "12345", 129, ""}, false, padded("80FFFFFFFFFFFFFFFFFFFFFFFFFF04812143F5")},
        {{4, "12345", 129, "41424344"}, true, padded("41424344FFFFFFFFFFFFFFFFFFFF04812143F5")},
        /* a long UCS2 name is cut at the alpha field's 14 bytes */
        {{5, "1", 129, "0430043104320433043404350436"}, false,
         padded("80043004310432043304340435040281F1")},
        {{6, "12345678901234567890", 129, "0041"}, false,
         "41FFFFFFFFFFFFFFFFFFFFFFFFFF0b8121436587092143658709FFFF"},
        {{9, "123456789012345678901", 129, "0041"}, false, ""},
        {{10, "123456789012345678901234", 129, "0041"}, false, ""},
        {{7, "1234567890123456789012345", 129, "0041"}, false, ""},
        {{8, "12345", 129, "Bob"}, false, ""},
        /* half a byte of name */
        {{11, "12345", 129, "00410"}, false, ""},
        {{12, "12345", 129, "414"}, true, ""},
    };
    for (const auto &c : kCases) {
        // The extra character is for the terminating null, which the comparison through
        // std::string relies on.
        char record[ADN_RECORD_CHARS + 1] = "unchanged";
        EXPECT_EQ(buildAdnRecord(c.entry, c.nameIsAlpha, record), !c.record.empty()) << c.entry.index;
        if (!c.record.empty()) {
            EXPECT_EQ(std::string(record), c.record) << c.entry.index;
        }
    }
}

TEST(SimParsers, PhonebookWriteFromAdnRecord)
{
    // erase is set only when both name and number come out empty, whether the record is all
    // padding, has a bare 80 marker or holds a number part with nothing but the type. Without a
    // usable length byte the type falls back to 129. Hex digits are accepted in either case.
    const struct {
        const char *shows;
        std::string record;
        bool erase, ucs2;
        const char *name, *number;
        int type;
    } kCases[] = {
        {"single-byte name", padded("4142ffffffffffffffffffffffff0481214365"), false, false, "AB", "123456", 129},
        /* U+004F ends in "F": the name is taken by characters, not cut at the first "FF" */
        {"UCS2 name", padded("80004f0416ffffffffffffffffff069121436587F9"), false, true, "004F0416", "123456789", 145},
        {"14 single bytes fill the alpha field", padded("4142434445464748494a4b4c4d4e0481214365"), false, false,
         "ABCDEFGHIJKLMN", "123456", 129},
        {"6 UCS2 characters fill it", padded("80004100420043004400450416ff0481214365"), false, true,
         "004100420043004400450416", "123456", 129},
        {"star and hash", padded("41ffffffffffffffffffffffffff03813AB1"), false, false, "A", "*31#", 129},
        {"20 digits, the longest number a record holds",
         "41ffffffffffffffffffffffffff0b9121436587092143658709FFFF", false, false, "A", "12345678901234567890", 145},
        {"a name without a number: the length byte left 0xFF", padded("4142ffffffffffffffffffffffff"), false, false,
         "AB", "", 129},
        {"a number without a name", padded("ffffffffffffffffffffffffffff0481214365"), false, false, "", "123456", 129},
        {"bytes after the padding are no name", padded("ff41ffffffffffffffffffffffff0481214365"), false, false, "",
         "123456", 129},
        {"a number with an empty UCS2 name", padded("80ffffffffffffffffffffffffff0481214365"), false, true, "",
         "123456", 129},
        {"an unused record", padded(""), true, false, "", "", 129},
        {"an empty UCS2 name and no number", padded("80"), true, true, "", "", 129},
        {"the type alone", padded("ffffffffffffffffffffffffffff0181"), true, false, "", "", 129},
        /* A semicolon would end the command on a modem that does not honour quotes: UCS2 instead. */
        {"a semicolon", padded("413b42ffffffffffffffffffffff0481214365"), false, true, "0041003B0042", "123456", 129},
    };
    for (const auto &c : kCases) {
        // A fresh, zeroed result for each row keeps one record's fields from hiding something the
        // parser failed to set for the next.
        PbWrite w{};
        ASSERT_TRUE(parseAdnRecordForWrite(c.record.c_str(), &w)) << c.shows;
        EXPECT_EQ(w.erase, c.erase) << c.shows;
        EXPECT_EQ(w.ucs2, c.ucs2) << c.shows;
        EXPECT_EQ(w.name, c.name) << c.shows;
        EXPECT_EQ(w.number, c.number) << c.shows;
        EXPECT_EQ(w.type, c.type) << c.shows;
    }

    PbWrite w{};
    // A refusal covers the whole record, never just the offending field. The last three rows are
    // about form: one byte short of 56 characters, one byte over, and a character that is not a
    // hex digit.
    const std::string kRefused[] = {
        padded("4122ffffffffffffffffffffffff0481214365"), /* a quote in the name */
        padded("415cffffffffffffffffffffffff0481214365"), /* a backslash */
        padded("4100ffffffffffffffffffffffff0481214365"), /* a control character */
        padded("4102ffffffffffffffffffffffff0481214365"), /* "$" in the GSM alphabet */
        padded("417bffffffffffffffffffffffff0481214365"), /* "{|}~" are escapes there */
        padded("417effffffffffffffffffffffff0481214365"),
        padded("415fffffffffffffffffffffffff0481214365"),
        padded("41E9ffffffffffffffffffffffff0481214365"), /* not in the GSM alphabet */
        padded("41ffffffffffffffffffffffffff0381C1"),     /* a nibble no dial string has */
        /* a length byte past the dialling number's 10 bytes reads the capability and extension
         * bytes as digits */
        "41ffffffffffffffffffffffffff0c812143658709214365870921F3",
        "41ffffffffffffffffffffffffff0d81214365870921436587092143",
        padded("41ffffffffffffffffffffffffff0481214365").substr(0, 54),
        padded("41ffffffffffffffffffffffffff0481214365") + "FF",
        padded("4GffffffffffffffffffffffffffF0481214365"),
    };
    for (const std::string &r : kRefused) EXPECT_FALSE(parseAdnRecordForWrite(r.c_str(), &w)) << r;
    EXPECT_FALSE(parseAdnRecordForWrite(nullptr, &w));
}

/* A contact read from the phonebook and written back unchanged, as the platform does when it
 * edits another field, reaches the modem with the same name: single bytes in IRA, UCS2 hex else. */
TEST(SimParsers, WrittenRecordReadsBackAsTheSameEntry)
{
    // "O" is a boundary case: its byte 4F followed by padding reads 4FFF, where a plain text
    // search for "FF" would match half a byte too early. The row with 14 letters and 20 digits
    // fills both fields completely. In the eight-character row, the half character left in the
    // fourteenth byte is dropped on reading, so six come back.
    const struct {
        PbEntry entry;
        const char *name; /* as the write's text parameter */
        bool ucs2;
    } kCases[] = {
        {{1, "+4915112345678", 145, "0041006C006900630065"}, "Alice", false},
        {{2, "*100#", 129, "0042006F0062"}, "Bob", false},
        {{3, "0", 129, "004F"}, "O", false},
        {{4, "12345678901234567890", 129, "0041004200430044004500460047004800490030003100320033005A"},
         "ABCDEFGHI0123Z", false},
        {{5, "+12", 145, "041704300440044F0020041C"}, "041704300440044F0020041C", true},
        /* eight characters beyond single bytes: the alpha field holds six */
        {{6, "12", 129, "04100411041204130414041504160417"}, "041004110412041304140415", true},
        {{7, "112", 129, ""}, "", true},
    };
    for (const auto &c : kCases) {
        char record[ADN_RECORD_CHARS + 1];
        // The names in the table are UCS2 hex as the phonebook returns them, hence false for
        // nameIsAlpha.
        ASSERT_TRUE(buildAdnRecord(c.entry, false, record)) << c.entry.index;
        PbWrite w{};
        ASSERT_TRUE(parseAdnRecordForWrite(record, &w)) << record;
        std::string digits;
        // The parser returns the number without its "+", so the expected text is stripped to
        // match; the type check below makes sure that the international marking is not lost.
        for (char ch : c.entry.number)
            if (ch != '+') digits.push_back(ch);
        EXPECT_FALSE(w.erase) << record;
        EXPECT_EQ(w.name, c.name) << record;
        EXPECT_EQ(w.ucs2, c.ucs2) << record;
        EXPECT_EQ(w.number, digits) << record;
        EXPECT_EQ(w.type, c.entry.type) << record;
    }
}

} // namespace

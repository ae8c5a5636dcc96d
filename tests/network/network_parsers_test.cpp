/* The network module's parsers fed the lines the modem sends. */
#include "network.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Literal modem lines go through the parsers and converters of the network module, mostly from
// tables with one row per line or value. A parser returns 0 and fills its output, or returns -1;
// the loops check that result first and look at the output only after a 0, so a failing row says
// nothing about what the output then holds. Several outputs start with values that no row expects,
// which shows that the parser really wrote them. This row type serves both the registration and
// the serving cell tests.
struct RegistrationCase {
    const char *line;
    int result;
    RegistrationInfo want;
};

TEST(RegistrationLine, ReadByCommaCount)
{
    // The number of commas decides what each value means. With none or two, the first value is the
    // status; with one, three or four, a mode comes first and the status second. So
    // 5,"25AF","0001B2C3" has status 5, and 2,5,"25AF","0001B2C3" has it too. Five commas are
    // refused. The cell FFFFFFFF fills all 32 bits and reads as -1 in the int.
    const RegistrationCase kCases[] = {
        {"+CREG: 1", 0, {1, false, 0, 0}},
        {"+CREG: 2,1", 0, {1, false, 0, 0}},
        {"+CREG: 5,\"25AF\",\"0001B2C3\"", 0, {5, true, 0x25af, 0x1b2c3}},
        {"+CREG: 2,5,\"25AF\",\"0001B2C3\"", 0, {5, true, 0x25af, 0x1b2c3}},
        {"+CREG: 2,1,25af,1b2c3", 0, {1, true, 0x25af, 0x1b2c3}},
        {"+CREG: 2,1,\"25AF\",\"0001B2C3\",2", 0, {1, true, 0x25af, 0x1b2c3}},
        /* The fifth value is not read, so anything may stand there. */
        {"+CREG: 2,1,\"25AF\",\"0001B2C3\",UTRAN", 0, {1, true, 0x25af, 0x1b2c3}},
        {"+CGREG: 1,1", 0, {1, false, 0, 0}},
        {"+CGREG: 2,0,\"0000\",\"00000000\"", 0, {0, true, 0, 0}},
        {"+CREG: 2,1,\"FFFF\",\"FFFFFFFF\"", 0, {1, true, 0xffff, -1}},
        {"+CREG: 2,1,\"25AF\",\"0001B2C3\",2,9", -1, {}},
        {"+CREG: 2,x", -1, {}},
        {"+CREG: roaming", -1, {}},
        {"+CREG: 2,1,\"ZZ\",\"0001B2C3\"", -1, {}},
        {"+CREG: 2,1,\"25AF\",", -1, {}},
        {"+CREG:", -1, {}},
        {"no colon", -1, {}},
    };
    for (const auto &c : kCases) {
        // Starts with a location and sevens, so a line without a location must actively clear the
        // flag and set both numbers to 0.
        RegistrationInfo got{7, true, 7, 7};
        ASSERT_EQ(parseRegistrationLine(c.line, &got), c.result) << c.line;
        // The expected values of a failing row are only placeholders.
        if (c.result < 0) continue;
        EXPECT_EQ(got.status, c.want.status) << c.line;
        EXPECT_EQ(got.hasLocation, c.want.hasLocation) << c.line;
        EXPECT_EQ(got.lac, c.want.lac) << c.line;
        EXPECT_EQ(got.cid, c.want.cid) << c.line;
    }
}

TEST(ServingCellLine, NeedsLocationAndAReadableFifthValue)
{
    // Stricter than parseRegistrationLine on the same input: a line without area and cell fails,
    // and a fifth value that is not a number, such as UTRAN, fails the whole line.
    const RegistrationCase kCases[] = {
        {"+CREG: 1,\"1A2B\",\"0001C3D4\"", 0, {1, true, 0x1a2b, 0x1c3d4}},
        {"+CREG: 2,1,\"1A2B\",\"0001C3D4\"", 0, {1, true, 0x1a2b, 0x1c3d4}},
        {"+CREG: 2,1,\"1A2B\",\"0001C3D4\",2", 0, {1, true, 0x1a2b, 0x1c3d4}},
        {"+CREG: 2,1,\"1A2B\",\"0001C3D4\",UTRAN", -1, {}},
        {"+CREG: 2,1", -1, {}},
        {"+CREG: 1", -1, {}},
        {"+CREG: 2,1,\"1A2B\",\"0001C3D4\",2,0", -1, {}},
    };
    for (const auto &c : kCases) {
        RegistrationInfo got;
        ASSERT_EQ(parseServingCellLine(c.line, &got), c.result) << c.line;
        if (c.result == 0) {
            EXPECT_EQ(got.cid, c.want.cid) << c.line;
        }
    }
}

TEST(RegistrationStatus, PacketAnswersMayHaveFiveCommas)
{
    // maxCommas is the largest number of commas accepted. The same shape with five commas fails
    // under a limit of 4 and passes under 5, and a sixth comma fails under 5 as well. The status
    // is found as in the registration line: first in 3,"25AF","0001B2C3", second in 2,0.
    const struct {
        const char *line;
        int maxCommas;
        int result;
        int status;
    } kCases[] = {
        {"+CREG: 2,0", 4, 0, 0},
        {"+CREG: 0", 4, 0, 0},
        {"+CREG: 3,\"25AF\",\"0001B2C3\"", 4, 0, 3},
        {"+CREG: 2,1,\"25AF\",\"0001B2C3\",2", 4, 0, 1},
        {"+CREG: 2,1,\"25AF\",\"0001B2C3\",2,1", 4, -1, 0},
        {"+CGREG: 2,1,\"25AF\",\"0001B2C3\",2,\"01\"", 5, 0, 1},
        {"+CGREG: 2,1,\"25AF\",\"0001B2C3\",2,\"01\",7", 5, -1, 0},
        {"+CGREG: 1,x", 5, -1, 0},
    };
    for (const auto &c : kCases) {
        // No row expects -9, so a parser that returned 0 without storing a status would be
        // noticed.
        int status = -9;
        ASSERT_EQ(parseRegistrationStatus(c.line, c.maxCommas, &status), c.result) << c.line;
        if (c.result == 0) {
            EXPECT_EQ(status, c.status) << c.line;
        }
    }
}

TEST(NetworkTypeLine, TypeAndDomain)
{
    NetworkTypeInfo info;
    ASSERT_EQ(parseNetworkTypeLine("+JPAS: \"HSPA\",\"CS_PS\"", &info), 0);
    EXPECT_EQ(info.networkType, "HSPA");
    EXPECT_EQ(info.serviceDomain, "CS_PS");
    // The same object is parsed into again: a line without a domain must clear the "CS_PS" left
    // from the line before.
    ASSERT_EQ(parseNetworkTypeLine("+JPAS: GSM", &info), 0);
    EXPECT_EQ(info.networkType, "GSM");
    EXPECT_EQ(info.serviceDomain, "");
    // Without a colon there is no value to read.
    EXPECT_EQ(parseNetworkTypeLine("JPAS", &info), -1);
}

TEST(NetworkTypeLine, TechnologyByWholeCaseSensitiveName)
{
    // Names must match in full and in case: "HSPA" gives 11, while "HSPA+", "HSP" and "hspa" give
    // 0, the answer for anything unknown. Some names share a number, as GSM and GPRS do.
    const struct {
        const char *type;
        int technology;
    } kCases[] = {
        {"GSM", 1},  {"GPRS", 1},  {"EDGE", 2},  {"UMTS", 3},  {"3G", 3},    {"HSDPA", 9}, {"HSUPA", 10},
        {"HSPA", 11}, {"hspa", 0}, {"umts", 0},  {"HSPA+", 0}, {"HSP", 0},   {"", 0},      {"NONE", 0},
    };
    for (const auto &c : kCases) EXPECT_EQ(radioTechnologyOf(c.type), c.technology) << c.type;
    // Null counts as an unknown name.
    EXPECT_EQ(radioTechnologyOf(nullptr), 0);
}

TEST(SignalLine, PassedOnUnchanged)
{
    SignalInfo s;
    // 99 is handed on as it stands rather than being turned into an error or a zero.
    ASSERT_EQ(parseSignalLine("+CSQ: 99,99", &s), 0);
    EXPECT_EQ(s.rssi, 99);
    EXPECT_EQ(s.ber, 99);
    ASSERT_EQ(parseSignalLine("+CSQ: 17,0", &s), 0);
    EXPECT_EQ(s.rssi, 17);
    EXPECT_EQ(s.ber, 0);
    // Both values are required, and an empty one does not read as 0.
    EXPECT_EQ(parseSignalLine("+CSQ: 17", &s), -1);
    EXPECT_EQ(parseSignalLine("+CSQ: ,", &s), -1);
}

TEST(OperatorLine, NameOnlyWhenFormatAndNameFollow)
{
    // A missing name is no error: "0" and "0,0" succeed with no name. A mode or format that is not
    // a number fails even when a name follows. Commas inside quotes belong to the name and do not
    // separate fields.
    const struct {
        const char *line;
        int result;
        std::optional<std::string> name;
    } kCases[] = {
        {"+COPS: 0,0,\"Ombrix Telecom\",2", 0, "Ombrix Telecom"},
        {"+COPS: 0,1,\"OMBX\"", 0, "OMBX"},
        {"+COPS: 1,2,\"26201\",2", 0, "26201"},
        {"+COPS: 0", 0, std::nullopt},
        {"+COPS: 0,0", 0, std::nullopt},
        {"+COPS: 0,0,\"Name, with comma\"", 0, "Name, with comma"},
        {"+COPS: x,0,\"A\"", -1, std::nullopt},
        {"+COPS: 0,x,\"A\"", -1, std::nullopt},
        {"+COPS:", -1, std::nullopt},
    };
    for (const auto &c : kCases) {
        // Preset so that the rows without a name prove that the parser empties the optional.
        std::optional<std::string> name = "stale";
        ASSERT_EQ(parseOperatorLine(c.line, &name), c.result) << c.line;
        if (c.result == 0) {
            EXPECT_EQ(name, c.name) << c.line;
        }
    }
}

TEST(SelectionModeLine, FirstValue)
{
    int mode = -1;
    ASSERT_EQ(parseSelectionModeLine("+COPS: 1,2,\"26201\"", &mode), 0);
    EXPECT_EQ(mode, 1);
    ASSERT_EQ(parseSelectionModeLine("+COPS: 0", &mode), 0);
    EXPECT_EQ(mode, 0);
    // A quoted text in the first place is not a number, so the line fails.
    EXPECT_EQ(parseSelectionModeLine("+COPS: \"A\"", &mode), -1);
}

// The status is written as its text, so a row checks both the parsed number and its conversion.
struct ScanCase {
    const char *name;
    const char *line;
    int result;
    std::vector<std::vector<std::string>> networks; /* long, short, numeric, status text */
};

// Flattens the parsed networks into rows that can be compared with a table in one step.
std::vector<std::vector<std::string>> asRows(const std::vector<AvailableNetwork> &nets)
{
    std::vector<std::vector<std::string>> rows;
    for (const auto &n : nets) {
        const char *text = networkStatusToRilString(n.status);
        // A status without a text converts to null, and building a std::string from null is
        // undefined, so a visible marker takes its place.
        rows.push_back({n.longName, n.shortName, n.numeric, text != nullptr ? text : "(null)"});
    }
    return rows;
}

TEST(ScanLine, NetworksUpToTheEmptyField)
{
    const ScanCase kCases[] = {
        {"two networks and the trailing lists",
         "+COPS: (2,\"Ombrix Telecom\",\"OMBX\",\"26201\",2),(1,\"Other Net\",\"OTHR\",\"26202\",0),,(0,1,2,3,4),(0,1,2)",
         0,
         {{"Ombrix Telecom", "OMBX", "26201", "current"}, {"Other Net", "OTHR", "26202", "available"}}},
        {"one network", "+COPS: (3,\"Barred\",\"BAR\",\"26203\",0),,(0,1,2,3,4),(0,1,2)", 0,
         {{"Barred", "BAR", "26203", "forbidden"}}},
        {"no network", "+COPS: ,,(0,1,2,3,4),(0,1,2)", 0, {}},
        {"nothing at all", "+COPS: ", 0, {}},
        {"odd statuses", "+COPS: (0,\"A\",\"a\",\"00101\",0),(7,\"B\",\"b\",\"00102\",2),,(0,1),(0,2)", 0,
         {{"A", "a", "00101", "unknown"}, {"B", "b", "00102", "(null)"}}},
        {"no trailing lists", "+COPS: (1,\"A\",\"a\",\"00101\",2)", 0, {{"A", "a", "00101", "available"}}},
        {"entries without the optional access technology, quoted or not",
         "+COPS: (2,\"Home Net\",\"Home\",\"26201\"),(1,\"Other Net\",\"Other\",\"26202\",2),(1,\"C\",\"c\",26203),,(0-4),(0-2)", 0,
         {{"Home Net", "Home", "26201", "current"}, {"Other Net", "Other", "26202", "available"}, {"C", "c", "26203", "available"}}},
        {"entry cut short", "+COPS: (1,\"A\")", -1, {}},
        {"no colon", "COPS (1,\"A\",\"a\",\"00101\",2)", -1, {}},
    };
    for (const auto &c : kCases) {
        std::vector<AvailableNetwork> nets;
        ASSERT_EQ(parseAvailableNetworksLine(c.line, &nets), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(asRows(nets), c.networks) << c.name;
        }
    }
}

TEST(StatusText, KnownStatusesOnly)
{
    EXPECT_STREQ(networkStatusToRilString(0), "unknown");
    EXPECT_STREQ(networkStatusToRilString(1), "available");
    EXPECT_STREQ(networkStatusToRilString(2), "current");
    EXPECT_STREQ(networkStatusToRilString(3), "forbidden");
    // Outside 0 to 3 the result is null, so a caller has to check it before using it as a string.
    EXPECT_EQ(networkStatusToRilString(4), nullptr);
    EXPECT_EQ(networkStatusToRilString(-1), nullptr);
}

TEST(JsntLine, ReadAsPreferredType)
{
    // A first value of 1 or 2 is the type itself, whatever the last value is. With a first value
    // of 0 the last one decides: 0 or 1 gives type 3, while 2 or 5 gives type 0. A first value of
    // 3 also gives 3.
    const struct {
        const char *line;
        int type;
    } kCases[] = {
        {"+JSNT: 0,0,2", 0}, {"+JSNT: 0,0,0", 3}, {"+JSNT: 0,0,1", 3}, {"+JSNT: 1,0,0", 1},
        {"+JSNT: 2,0,0", 2}, {"+JSNT: 1,0,2", 1}, {"+JSNT: 0,0,5", 0}, {"+JSNT: 3,1,1", 3},
    };
    for (const auto &c : kCases) {
        JsntSetting s;
        ASSERT_EQ(parseJsntLine(c.line, &s), 0) << c.line;
        EXPECT_EQ(preferredTypeOfJsnt(s), c.type) << c.line;
    }
    JsntSetting s;
    // All three values are needed, and each must be a number.
    EXPECT_EQ(parseJsntLine("+JSNT: 0,0", &s), -1);
    EXPECT_EQ(parseJsntLine("+JSNT: a,0,2", &s), -1);
}

/* What is set reads back as the same type; anything above 3 reads back as 3. */
TEST(JsntLine, SetTypesReadBack)
{
    // Types 0 and 3 share the first value 0 and differ only in the last: "0,0,2" reads back as 0
    // and "0,0,0" as 3. Both 7 and -1 are sent with the argument of type 3.
    const struct {
        int set;
        const char *argument;
        int readBack;
    } kCases[] = {{0, "0,0,2", 0}, {1, "1,0,0", 1}, {2, "2,0,0", 2}, {3, "0,0,0", 3}, {7, "0,0,0", 3}, {-1, "0,0,0", 3}};
    for (const auto &c : kCases) {
        EXPECT_STREQ(jsntArgumentOfType(c.set), c.argument) << c.set;
        JsntSetting s;
        // The argument is put behind the modem's prefix to form the answer line. The temporary
        // string lives until the end of the statement, long enough for the parser to read it.
        ASSERT_EQ(parseJsntLine((std::string("+JSNT: ") + c.argument).c_str(), &s), 0);
        EXPECT_EQ(preferredTypeOfJsnt(s), c.readBack) << c.set;
    }
}

TEST(OperatorCode, OnlyFiveOrSixDigits)
{
    // Leading zeros count as digits, so the code has to be handled as text: 00101 would lose its
    // length as a number.
    for (const char *good : {"26201", "310410", "00101"}) EXPECT_TRUE(isNumericOperatorCode(good)) << good;
    // Besides wrong lengths, these hold characters that would change an AT command if the code
    // were placed in one: a quote ends the quoted value, and a semicolon starts another command,
    // as in 26201;+CFUN=0. Signs and spaces, which number parsers often accept, are refused too.
    for (const char *bad : {"", "2620", "3104100", "2620a", "26201\"", "262\"01", "26201;+CFUN=0", " 26201", "-2620",
                            "26 01"})
        EXPECT_FALSE(isNumericOperatorCode(bad)) << bad;
    EXPECT_FALSE(isNumericOperatorCode(nullptr));
}

} // namespace

/* The packet data module's parsers and rules, over captured modem lines. */
#include "network_data.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each row feeds one modem line to the parser and pairs the expected verdict with the values it
// must yield. The space after the colon is optional, while a missing or non-numeric field refuses
// the whole line.
TEST(DataParsers, ContextActivationLines)
{
    const struct {
        const char *line;
        bool ok;
        int cid, state;
    } kCases[] = {
        {"+CGACT: 1,1", true, 1, 1},
        {"+CGACT: 2,0", true, 2, 0},
        {"+CGACT:1,0", true, 1, 0},
        {"+CGACT: 1", false, 0, 0},
        {"+CGACT: 1,x", false, 0, 0},
        {"+CGACT: ,1", false, 0, 0},
        {"+CGACT", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto &c : kCases) {
        // The seed -7 matches no expected value, so a parser that returns true without filling an
        // output fails below.
        int cid = -7, state = -7;
        ASSERT_EQ(parseCgactLine(c.line, &cid, &state), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(cid, c.cid) << c.line;
            EXPECT_EQ(state, c.state) << c.line;
        }
    }
    // The null line must be refused before either output is written, since both outputs are null
    // too.
    EXPECT_FALSE(parseCgactLine(nullptr, nullptr, nullptr));
}

TEST(DataParsers, ContextDefinitionLines)
{
    const struct {
        const char *line;
        // Checked even for refused rows: the line cut off inside its quoted type still yields 1,
        // while an unreadable number yields -1.
        int cid;
        bool ok;
        const char *type, *apn, *address;
    } kCases[] = {
        {"+CGDCONT: 1,\"IP\",\"internet\",\"10.64.0.2\",0,0", 1, true, "IP", "internet", "10.64.0.2"},
        {"+CGDCONT: 2,\"IP\",\"\",\"\",0,0", 2, true, "IP", "", ""},
        {"+CGDCONT: 3,\"PPP\",\"mms.example\",\"0.0.0.0\"", 3, true, "PPP", "mms.example", "0.0.0.0"},
        /* The tokenizer reads what is missing at the end of the line as empty. */
        {"+CGDCONT: 1,\"IP\",\"internet\"", 1, true, "IP", "internet", ""},
        {"+CGDCONT: 1,\"IP", 1, false, "", "", ""},
        {"+CGDCONT: x,\"IP\",\"a\",\"b\"", -1, false, "", "", ""},
        {"+CGDCONT", -1, false, "", "", ""},
    };
    for (const auto &c : kCases) {
        EXPECT_EQ(parseCgdcontCid(c.line), c.cid) << c.line;
        // A fresh record for each row keeps fields of an earlier line from satisfying the checks.
        PdpContextLine ctx;
        ASSERT_EQ(parseCgdcontLine(c.line, &ctx), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(ctx.cid, c.cid);
        EXPECT_EQ(ctx.type, c.type);
        EXPECT_EQ(ctx.apn, c.apn);
        EXPECT_EQ(ctx.address, c.address);
    }
}

TEST(DataParsers, ServiceDomainsWithPacketService)
{
    for (const char *d : {"CS_PS", "PS_ONLY", "cs_ps", "ps_only"}) EXPECT_TRUE(domainAllowsPacketService(d)) << d;
    // The whole word must match in one case throughout, so mixed case and a trailing space are
    // refused.
    for (const char *d : {"CS_ONLY", "NO_SERVICE", "", "Cs_Ps", "CS_PS "}) EXPECT_FALSE(domainAllowsPacketService(d)) << d;
}

TEST(DataParsers, PhoneNumberPositionNeedsTwoLeadingDigits)
{
    // Just the first two characters count, read as decimal: "123" gives 12 and "05" gives 5.
    const struct {
        const char *value;
        int position;
    } kCases[] = {{"07", 7}, {"99", 99}, {"05", 5}, {"123", 12}, {"7", -1}, {"ab", -1}, {"", -1}, {"0x", -1}, {" 7", -1}};
    for (const auto &c : kCases) EXPECT_EQ(phoneNumberPosition(c.value), c.position) << c.value;
    EXPECT_EQ(phoneNumberPosition(nullptr), -1);
}

TEST(DataParsers, TextSplicedIntoAtCommands)
{
    for (const char *ok : {"internet", "", "mms.example.com", "*99#", "*99***1#", "apn-with_dash"})
        EXPECT_TRUE(isSafeAtText(ok)) << ok;
    EXPECT_TRUE(isSafeAtText(nullptr));
    // A quote would end the quoted argument, a semicolon would chain another command, and a
    // carriage return would end the command line.
    for (const char *bad : {"inter\"net", "internet;+CFUN=0", "a\rAT+CFUN=0", "a\n", "tab\tbed", "del\x7f", "*99#;"})
        EXPECT_FALSE(isSafeAtText(bad)) << bad;
}

TEST(DataParsers, LinkStates)
{
    // The match is by prefix, which makes the newline harmless and lets "upper" pass; "unknown"
    // counts as up but must be complete.
    for (const char *up : {"up", "up\n", "unknown\n", "upper"}) EXPECT_TRUE(operstateIsUp(up)) << up;
    for (const char *down : {"down\n", "dormant\n", "", "unknow", "u"}) EXPECT_FALSE(operstateIsUp(down)) << down;
}

TEST(DataParsers, LinkAcceptance)
{
    const struct {
        // With mms set, a local address is enough; otherwise the DNS server must also be present
        // and not be one of the two refused values ending in .13 and .14.
        bool mms;
        const char *local, *dns;
        bool accepted;
    } kCases[] = {
        {true, "10.64.0.2", "10.11.12.13", true},
        {true, "10.64.0.2", "", true},
        {true, "", "8.8.8.8", false},
        {false, "10.64.0.2", "8.8.8.8", true},
        {false, "10.64.0.2", "10.11.12.13", false},
        {false, "10.64.0.2", "10.11.12.14", false},
        {false, "10.64.0.2", "", false},
        {false, "", "8.8.8.8", false},
    };
    for (const auto &c : kCases)
        EXPECT_EQ(linkAccepted(c.mms, c.local, c.dns), c.accepted) << c.mms << " " << c.local << " " << c.dns;
}

} // namespace

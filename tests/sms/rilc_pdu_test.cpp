/* The client's message PDUs: what it builds, read back by an independent decoder, and what it
 * reads out of the messages the modem stores. */
#include "pdu_decoder.h"
#include "sms.h"
#include "sms_fixture_pdus.h"
#include "sms_pdu.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using rilc::decode_pdu;
using rilc::encode_submit;

std::string joined(const std::vector<DecodedPdu> &parts)
{
    std::string text;
    for (const DecodedPdu &p : parts) text += p.text;
    return text;
}

// Encodes with concatenation reference 0x42 and decodes each part again. A refused text fails the
// expectation and returns an empty list, leaving `encoding` untouched, so the caller's check on
// the number of parts fails too.
std::vector<DecodedPdu> sent(const std::string &number, const std::string &text, std::string &encoding)
{
    std::string error;
    auto parts = encode_submit(number, text, false, 0x42, error);
    EXPECT_TRUE(parts) << error;
    if (!parts) return {};
    encoding = parts->encoding;
    std::vector<DecodedPdu> out;
    for (const std::string &tpdu : parts->tpdus) {
        // The TPDU is hex, two digits per octet, so 164 octets make 328 characters.
        EXPECT_LE(tpdu.size(), 2u * 164) << "longer than an SMS-SUBMIT TPDU";
        out.push_back(decodePdu("00" + tpdu, true));  /* as the library sends it: default centre */
        EXPECT_TRUE(out.back().ok) << tpdu;
        EXPECT_EQ(out.back().type, "submit");
        EXPECT_EQ(out.back().number, number);
    }
    return out;
}

TEST(ClientPdus, TextsReadBackWhole)
{
    // A single message holds 160 septets or 70 UCS-2 units; the concatenation header cuts that to
    // 153 or 67 per part. The euro sign takes two septets, an escape and a code: after 152 letters
    // only one septet is free in the first part, so the whole pair has to move to the second. The
    // long Japanese text has 4 x 22 = 88 units, hence two parts.
    const struct {
        const char *name;
        std::string text;
        const char *encoding;
        size_t parts;
    } kCases[] = {
        {"plain", "hello from rilc", "gsm7", 1},
        {"default alphabet with extension characters", "Price: 5€ [ok] {x} ~^|\\ @£$¥èé", "gsm7", 1},
        {"exactly one message", std::string(160, 'a'), "gsm7", 1},
        {"one more than fits", std::string(161, 'b'), "gsm7", 2},
        {"escapes are not split across parts", std::string(152, 'c') + "€" + std::string(10, 'c'), "gsm7", 2},
        {"not in the default alphabet", "Привет, мир", "ucs2", 1},
        {"seventy ucs2 characters", std::string(70 * 2, '\0'), "ucs2", 1},
        {"long ucs2 in parts", "日本語のテキスト、とても長いメッセージです。" + std::string("日本語のテキスト、とても長いメッセージです。") +
                                   "日本語のテキスト、とても長いメッセージです。" + "日本語のテキスト、とても長いメッセージです。",
         "ucs2", 2},
        {"outside the basic plane", "smile 😀 again 😀", "ucs2", 1},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        // The 140 zero bytes only mark this case. The real text is 70 Cyrillic letters, each two
        // bytes in UTF-8 and one UCS-2 unit, which exactly fills a message.
        if (text.size() == 140 && text[0] == '\0') {
            text.clear();
            for (int i = 0; i < 70; ++i) text += "ж";
        }
        std::string encoding;
        std::vector<DecodedPdu> parts = sent("+46708251358", text, encoding);
        EXPECT_EQ(encoding, c.encoding);
        ASSERT_EQ(parts.size(), c.parts);
        EXPECT_EQ(joined(parts), text);
        // The second condition skips single messages, which carry no concatenation header and so
        // have no part numbers to compare.
        for (size_t i = 0; i < parts.size() && parts.size() > 1; ++i) {
            EXPECT_EQ(parts[i].udhParts, static_cast<int>(parts.size()));
            EXPECT_EQ(parts[i].udhPart, static_cast<int>(i + 1));
        }
    }
}

TEST(ClientPdus, NationalNumbersAndRefusals)
{
    std::string encoding;
    EXPECT_EQ(sent("0612345678", "hi", encoding).at(0).number, "0612345678");
    std::string error;
    // The long number has 21 digits, one more than the 20 that are accepted.
    for (const char *number : {"", "+", "12ab", "+123456789012345678901", "123;"})
        EXPECT_FALSE(encode_submit(number, "hi", false, 0, error)) << number;
    // The bytes FF and FE occur nowhere in valid UTF-8.
    EXPECT_FALSE(encode_submit("123", "\xff\xfe", false, 0, error));
    // At 153 septets per part this needs 256 parts, but the header counts parts in one octet, so
    // 255 is the limit.
    EXPECT_FALSE(encode_submit("123", std::string(256 * 153, 'a'), false, 0, error));
    auto report = encode_submit("123", "hi", true, 0, error);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->tpdus[0].substr(0, 2), "31"); /* SUBMIT, relative validity, status report requested */
}

TEST(ClientPdus, ReceivedMessagesAndReportsAreReadOut)
{
    auto deliver = decode_pdu(kDeliverPdu);
    ASSERT_TRUE(deliver);
    EXPECT_EQ(deliver->type, "deliver");
    EXPECT_EQ(deliver->smsc, "+31624000000");
    EXPECT_EQ(deliver->address, "+31641600986");
    EXPECT_EQ(deliver->text, "How are you?");
    // The stamp is stored with swapped digits: 20 80 62 91 73 14 reads as 02-08-26 19:37:41. The
    // cut at 19 characters leaves out whatever follows the seconds.
    EXPECT_EQ(deliver->time.substr(0, 19), "2002-08-26 19:37:41");

    auto report = decode_pdu(statusReportForPlatform(kReportPdu));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->type, "status-report");
    EXPECT_EQ(report->smsc, "+8612345678912");
    EXPECT_EQ(report->address, "+46708251358");
    EXPECT_EQ(report->reference, 12);
    EXPECT_EQ(report->status, 0);

    // In order: nothing at all, an odd digit count, a centre field with no TPDU behind it, non-hex
    // digits, and a first octet with nothing after it.
    for (const char *bad : {"", "0", "07911326040000F0", "zz", "0004"}) EXPECT_FALSE(decode_pdu(bad)) << bad;
}

TEST(ClientPdus, EveryPartOfALongTextDecodesToItsPiece)
{
    std::string error;
    const std::string text(400, 'x');
    auto parts = encode_submit("+1", text, false, 7, error);
    ASSERT_TRUE(parts);
    // 400 septets split as 153 + 153 + 94.
    ASSERT_EQ(parts->tpdus.size(), 3u);
    std::string back;
    for (const std::string &tpdu : parts->tpdus) {
        auto d = decode_pdu("00" + tpdu);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->concat_reference, 7);
        EXPECT_EQ(d->parts, 3);
        back += d->text;
    }
    EXPECT_EQ(back, text);
}

} // namespace

/* The hex and UCS2 text helpers: values, sizes and the room they need. */
#include "ril_common.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Checks the helpers that turn hex into bytes, UCS2 into UTF-8 and text into quoted hex, with the
// stress on how much room each one needs. The size function and the converter must agree: the size
// includes the terminating NUL, and converting into exactly that room returns the same number.
// Most conversions run through utf8(), which puts a guard byte behind the output. Calls that lack
// a buffer or a size give 0 and leave the output as it was.
TEST(SemiByteCharsToByte, ReadsBothCasesOfHexLetters)
{
    const struct {
        char high, low;
        std::uint8_t byte;
    } kCases[] = {
        {'4', '1', 0x41}, {'F', 'F', 0xFF}, {'0', 'A', 0x0A}, {'0', 'a', 0x0A},
        {'f', 'f', 0xFF}, {'a', 'B', 0xAB}, {'0', '0', 0x00}, {'9', 'c', 0x9C},
    };
    for (const auto &c : kCases)
        EXPECT_EQ(SemiByteCharsToByte(c.high, c.low), c.byte) << c.high << c.low;
}

// Converts into exactly outSize bytes and returns the text up to the first NUL. The output must
// therefore be terminated, which needs an outSize of at least 1.
std::string utf8(const std::vector<std::uint8_t> &ucs2, std::uint16_t outSize, std::uint16_t *result)
{
    std::vector<std::uint8_t> out(outSize + 1, 0xAA); /* one guard byte past the end */
    *result = UCS2ToUTF8(ucs2.data(), static_cast<std::uint16_t>(ucs2.size()), out.data(), outSize);
    EXPECT_EQ(out[outSize], 0xAA) << "wrote past the output";
    return std::string(reinterpret_cast<const char *>(out.data()));
}

TEST(UCS2ToUTF8, ConvertsEachLengthClass)
{
    const struct {
        std::vector<std::uint8_t> ucs2;
        std::string utf8;
    } kCases[] = {
        {{0x00, 0x41}, "\x41"},
        {{0x00, 0x7F}, "\x7F"},             /* the last one-byte character */
        {{0x00, 0x80}, "\xC2\x80"},         /* the first two-byte one */
        {{0x00, 0xE9}, "\xC3\xA9"},
        {{0x07, 0xFF}, "\xDF\xBF"},         /* the last two-byte one */
        {{0x08, 0x00}, "\xE0\xA0\x80"},     /* the first three-byte one */
        {{0x4E, 0x2D}, "\xE4\xB8\xAD"},
        {{0xFF, 0xFF}, "\xEF\xBF\xBF"},
        /* Beyond the BMP: a surrogate pair is one four-byte character (U+1F600, U+10000,
         * U+10FFFF). */
        {{0xD8, 0x3D, 0xDE, 0x00}, "\xF0\x9F\x98\x80"},
        {{0xD8, 0x00, 0xDC, 0x00}, "\xF0\x90\x80\x80"},
        {{0xDB, 0xFF, 0xDF, 0xFF}, "\xF4\x8F\xBF\xBF"},
        {{0x00, 0x41, 0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x42}, "A\xF0\x9F\x98\x80"
                                                         "B"},
        /* Half a pair is no character: U+FFFD in its place. */
        {{0xD8, 0x00}, "\xEF\xBF\xBD"},
        {{0xDC, 0x00}, "\xEF\xBF\xBD"},
        {{0xDE, 0x00, 0xD8, 0x3D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},            /* low before high */
        {{0xD8, 0x3D, 0x00, 0x41}, "\xEF\xBF\xBD"
                                   "A"},                              /* high, then no low */
        {{0xD8, 0x3D, 0xD8, 0x3D, 0xDE, 0x00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"}, /* two highs */
        {{0xD8, 0x3D, 0xDE}, "\xEF\xBF\xBD"},                         /* the low cut to a byte */
        {{0x00, 0x41, 0x4E, 0x2D, 0x00, 0x42}, "A\xE4\xB8\xAD"
                                               "B"},
    };
    for (const auto &c : kCases) {
        const std::uint16_t need = UCS2ToUTF8RequiredBytes(c.ucs2.data(), static_cast<std::uint16_t>(c.ucs2.size()));
        EXPECT_EQ(need, c.utf8.size() + 1);
        std::uint16_t result = 0;
        EXPECT_EQ(utf8(c.ucs2, need, &result), c.utf8);
        EXPECT_EQ(result, need);
    }
}

TEST(UCS2ToUTF8, CharacterLengthsChangeAtTheUtf8Boundaries)
{
    const struct {
        std::uint16_t ch;
        int bytes;
    } kCases[] = {{0x0000, 1}, {0x007F, 1}, {0x0080, 2}, {0x07FF, 2}, {0x0800, 3}, {0xFFFF, 3}, {0xD800, 3}};
    for (const auto &c : kCases) EXPECT_EQ(UCS2ToUTF8CharRequiredBytes(c.ch), c.bytes) << std::hex << c.ch;
}

TEST(UCS2ToUTF8, SurrogatePairThatDoesNotFitIsSkippedWhole)
{
    std::uint16_t result = 0;
    /* Four bytes for the pair, three of space: neither half is written, the "A" after it is. */
    EXPECT_EQ(utf8({0xD8, 0x3D, 0xDE, 0x00, 0x00, 0x41}, 4, &result), "A");
    EXPECT_EQ(result, 2);
    EXPECT_EQ(utf8({0xD8, 0x3D, 0xDE, 0x00}, 5, &result), "\xF0\x9F\x98\x80");
    EXPECT_EQ(result, 5);
}

TEST(UCS2ToUTF8Char, SurrogateAloneIsTheReplacementCharacter)
{
    std::uint8_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(UCS2ToUTF8Char(0xDBFF, out, 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(out)), "\xEF\xBF\xBD");
}

TEST(UCS2ToUTF8, RequiredBytesIgnoresAnOddLastByteAndMissingInput)
{
    const std::uint8_t bytes[] = {0x00, 0x41, 0x4E, 0x2D};
    // One byte for 0041, three for 4E2D and one for the terminator make 5. With 3 input bytes the
    // lone 4E is ignored, leaving 1 + 1 = 2; with 1 byte only the terminator remains.
    EXPECT_EQ(UCS2ToUTF8RequiredBytes(bytes, 4), 5);
    EXPECT_EQ(UCS2ToUTF8RequiredBytes(bytes, 3), 2);
    EXPECT_EQ(UCS2ToUTF8RequiredBytes(bytes, 1), 1);
    EXPECT_EQ(UCS2ToUTF8RequiredBytes(bytes, 0), 0);
    EXPECT_EQ(UCS2ToUTF8RequiredBytes(nullptr, 4), 0);
}

TEST(UCS2ToUTF8, RequiredBytesBeyondSixteenBitsIsNoSize)
{
    // 32767 * 3 + 1 is 98302, which does not fit in sixteen bits. The answer must be 0 and not the
    // wrapped value 32766.
    std::vector<std::uint8_t> wide(0xFFFE, 0x4E); /* 32767 three-byte characters */
    EXPECT_EQ(UCS2ToUTF8RequiredBytes(wide.data(), static_cast<std::uint16_t>(wide.size())), 0);
}

TEST(UCS2ToUTF8, SkipsACharacterThatDoesNotFitAndTriesTheNext)
{
    std::uint16_t result = 0;
    // The first character needs three bytes plus the terminator, one more than the room of 3, so
    // it is left out. The A behind it still fits, and the result counts it and the terminator.
    EXPECT_EQ(utf8({0x4E, 0x2D, 0x00, 0x41}, 3, &result), "A");
    EXPECT_EQ(result, 2);
    EXPECT_EQ(utf8({0x4E, 0x2D}, 1, &result), "");
    EXPECT_EQ(result, 1);
}

TEST(UCS2ToUTF8, MissingBuffersOrSizesGiveZero)
{
    const std::uint8_t in[] = {0x00, 0x41};
    std::uint8_t out[4] = {1, 1, 1, 1};
    EXPECT_EQ(UCS2ToUTF8(nullptr, 2, out, 4), 0);
    EXPECT_EQ(UCS2ToUTF8(in, 0, out, 4), 0);
    EXPECT_EQ(UCS2ToUTF8(in, 2, nullptr, 4), 0);
    EXPECT_EQ(UCS2ToUTF8(in, 2, out, 0), 0);
    EXPECT_EQ(out[0], 1);
}

// The size is compared with the three character bytes alone, yet a terminator follows them. A
// caller has to own one byte more than the size it passes.
TEST(UCS2ToUTF8Char, ComparesOnlyTheCharacterWithTheSize)
{
    std::uint8_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(UCS2ToUTF8Char(0x4E2D, out, 2), 0);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(UCS2ToUTF8Char(0x4E2D, out, 3), 3);
    EXPECT_EQ(out[3], 0); /* the terminator after the three bytes */
}

TEST(GsmToGsmHex, WritesQuotedHexWhenTheRoomIsThere)
{
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    char *cursor = buffer;
    // Two quotes, four hex digits and the terminator fill exactly 7 bytes. The end pointer is one
    // past the last usable byte, and the cursor stops on the terminator at index 6.
    ASSERT_EQ(gsmToGsmHex("AB", &cursor, buffer + 7), 1);
    EXPECT_STREQ(buffer, "\"4142\"");
    EXPECT_EQ(cursor, buffer + 6);
    EXPECT_EQ(buffer[7], 'x');

    std::memset(buffer, 'x', sizeof buffer);
    cursor = buffer;
    // One byte less than needed: nothing is written and the cursor stays, so the caller's text so
    // far is intact.
    EXPECT_EQ(gsmToGsmHex("AB", &cursor, buffer + 6), 0);
    EXPECT_EQ(cursor, buffer);
    EXPECT_EQ(buffer[0], 'x');
}

TEST(GsmToGsmHex, AppendsAfterTheClosingQuoteAndWritesHighBytesInUpperCase)
{
    char buffer[32];
    char *cursor = buffer;
    ASSERT_EQ(gsmToGsmHex("\xfe", &cursor, buffer + sizeof buffer), 1);
    // The second call starts on the terminator of the first and overwrites it, which joins the two
    // parts. An empty text still gives its pair of quotes.
    ASSERT_EQ(gsmToGsmHex("", &cursor, buffer + sizeof buffer), 1);
    EXPECT_STREQ(buffer, "\"FE\"\"\"");
    EXPECT_EQ(gsmToGsmHex("A", &cursor, cursor), 0);
}

} // namespace

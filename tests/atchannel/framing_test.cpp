/* The line framing, fed the way reads deliver the modem's output: in arbitrary pieces. */
#include "at_framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

/* Feeds each chunk as one read and collects the lines; "<overflow>" marks a dropped buffer. An
 * empty chunk is a read that brought nothing (EAGAIN), after which the lines are asked for again. */
std::vector<std::string> frame(const std::vector<std::string> &reads)
{
    auto framer = std::make_unique<ATLineFramer>();
    std::vector<std::string> lines;
    for (const std::string &chunk : reads) {
        if (chunk.empty()) {
            while (char *line = framer->nextLine()) lines.emplace_back(line);
            if (!framer->prepareInput()) lines.emplace_back("<overflow>");
            while (char *line = framer->nextLine()) lines.emplace_back(line);
            continue;
        }
        std::size_t off = 0;
        while (off < chunk.size()) {
            while (char *line = framer->nextLine()) lines.emplace_back(line);
            if (!framer->prepareInput()) lines.emplace_back("<overflow>");
            std::size_t n = std::min(framer->inputRoom(), chunk.size() - off);
            std::memcpy(framer->inputSpace(), chunk.data() + off, n);
            framer->received(n);
            off += n;
        }
    }
    while (char *line = framer->nextLine()) lines.emplace_back(line);
    return lines;
}

using Lines = std::vector<std::string>;

TEST(LineFraming, SplitsAtCarriageReturnsAndLineFeeds)
{
    EXPECT_EQ(frame({"\r\n+CSQ: 20,99\r\n\r\nOK\r\n"}), (Lines{"+CSQ: 20,99", "OK"}));
    EXPECT_EQ(frame({"\r\n+CS", "Q: 1\r", "\nOK\n\nRING\r"}), (Lines{"+CSQ: 1", "OK", "RING"}));
    EXPECT_EQ(frame({"partial"}), Lines{});
}

TEST(LineFraming, PromptIsALineWhereverItStartsALine)
{
    EXPECT_EQ(frame({"\r\n> "}), Lines{"> "});
    EXPECT_EQ(frame({"\r\n>", " "}), Lines{"> "});
    EXPECT_EQ(frame({"> \r\n"}), Lines{"> "});
    EXPECT_EQ(frame({"> ", "+CMGS: 3\r\n"}), (Lines{"> ", "+CMGS: 3"}));
    /* A report that follows the unterminated prompt in the same read does not hide it. */
    EXPECT_EQ(frame({"> +CMTI: \"ME\",1\r\n"}), (Lines{"> ", "+CMTI: \"ME\",1"}));
    EXPECT_EQ(frame({"\r\n+CMTI: \"ME\",1\r\n\r\n> +CM"}), (Lines{"+CMTI: \"ME\",1", "> "}));
    EXPECT_EQ(frame({">> \r\n"}), Lines{">> "});
}

TEST(LineFraming, DropsALineLongerThanTheBuffer)
{
    const std::string longest(ATLineFramer::kMaxData - 1, 'A');
    EXPECT_EQ(frame({longest + "\r\nOK\r\n"}), (Lines{longest, "OK"}));
    const std::string tooLong(ATLineFramer::kMaxData, 'A');
    EXPECT_EQ(frame({tooLong, "\r\nOK\r\n"}), (Lines{"<overflow>", "OK"}));
    EXPECT_EQ(frame({tooLong + "B\r\nOK\r\n"}), (Lines{"<overflow>", "B", "OK"}));
}

/* Line ends met at every offset within a machine word, and lines starting at every offset:
 * lines of 1 to 40 bytes, each with one kind of line end, all in one read and then each in a
 * read of its own. */
TEST(LineFraming, FindsTheLineEndAtEveryOffsetOfAWord)
{
    for (const char *eol : {"\r\n", "\n", "\r", "\n\r", "\r\r\n"}) {
        SCOPED_TRACE(testing::Message() << "line end " << testing::PrintToString(std::string(eol)));
        std::string stream;
        std::vector<std::string> reads;
        Lines expected;
        for (std::size_t len = 1; len <= 40; ++len) {
            std::string line;
            for (std::size_t i = 0; i < len; ++i) line += static_cast<char>('A' + i % 26);
            expected.push_back(line);
            stream += line + eol;
            reads.push_back(line + eol);
        }
        EXPECT_EQ(frame({stream}), expected);
        EXPECT_EQ(frame(reads), expected);
    }
}

/* Where two sequences of long lines first differ, briefly (empty when they are the same). */
std::string difference(const Lines &got, const Lines &want)
{
    for (std::size_t i = 0; i < got.size() || i < want.size(); ++i) {
        if (i < got.size() && i < want.size() && got[i] == want[i]) continue;
        auto show = [](const Lines &l, std::size_t at) {
            return at < l.size() ? std::to_string(l[at].size()) + " bytes \"" + l[at].substr(0, 20) + "...\"" : "none";
        };
        return "line " + std::to_string(i) + ": " + show(got, i) + " instead of " + show(want, i);
    }
    return "";
}

std::string text(std::size_t len, std::size_t seed = 0)
{
    std::string line;
    for (std::size_t i = 0; i < len; ++i) line += static_cast<char>('0' + (seed + i) % 43);
    return line;
}

/* Lines longer than a look a word at a time takes (message PDUs, long lists): their line end
 * found wherever it falls, before, on and after the edges of each look, with each kind of line
 * end, in one read and in reads of their own. */
TEST(LineFraming, FindsTheLineEndOfLongLines)
{
    const std::size_t s = ATLineFramer::kShortScan, w = ATLineFramer::kWindow;
    std::vector<std::size_t> lengths;
    for (std::size_t edge : {s, s + w, s + w + (s + w), ATLineFramer::kMaxData - 10})
        for (std::size_t len = edge - 9; len <= edge + 9; ++len) lengths.push_back(len);
    for (const char *eol : {"\r\n", "\n", "\r", "\n\r"}) {
        SCOPED_TRACE(testing::Message() << "line end " << testing::PrintToString(std::string(eol)));
        std::string stream;
        std::vector<std::string> reads;
        Lines expected;
        for (std::size_t len : lengths) {
            expected.push_back(text(len, len));
            stream += expected.back() + eol;
            reads.push_back(expected.back() + eol);
        }
        EXPECT_EQ(difference(frame({stream}), expected), "");
        EXPECT_EQ(difference(frame(reads), expected), "");
    }
}

/* A modem (or a script) that changes how it ends its lines: each long line ends in another
 * way than the one before, so the byte looked for first is the wrong one, and short lines
 * come between them. */
TEST(LineFraming, LongLinesThatChangeTheirLineEnd)
{
    const std::size_t s = ATLineFramer::kShortScan, w = ATLineFramer::kWindow;
    const char *const ends[] = {"\r\n", "\n", "\r", "\n", "\n\r", "\r", "\r\n", "\n\r", "\n"};
    std::string stream;
    Lines expected;
    std::size_t i = 0;
    for (std::size_t len : {s + 1, s + 300, w + s + 1, 3 * w, s + 2, s + w - 1, s + 40, 2 * w + 7, s + 1}) {
        const char *eol = ends[i++ % (sizeof ends / sizeof *ends)];
        expected.push_back(text(len, i));
        stream += expected.back() + eol;
        expected.emplace_back("OK");
        stream += std::string("OK") + eol;
    }
    ASSERT_EQ(difference(frame({stream}), expected), "");
    for (std::size_t piece : {1u, 7u, 64u, 509u}) {
        std::vector<std::string> reads;
        for (std::size_t off = 0; off < stream.size(); off += piece) reads.push_back(stream.substr(off, piece));
        EXPECT_EQ(difference(frame(reads), expected), "") << "reads of " << piece << " bytes";
    }
}

/* Control bytes of the line-end bytes' class (below 0x0e: NUL, TAB, VT, FF, SO, ...) inside
 * lines short and long, at every offset within a word: none of them ends a line. */
TEST(LineFraming, OtherControlBytesDoNotEndALine)
{
    for (char c : {'\0', '\t', '\x01', '\x0b', '\x0c', '\x0e', '\x7f', '\x8d', '\xff'}) {
        SCOPED_TRACE(testing::Message() << "byte " << static_cast<int>(static_cast<unsigned char>(c)));
        for (std::size_t len : {std::size_t{9}, ATLineFramer::kShortScan + 30}) {
            std::string stream;
            Lines expected;
            for (std::size_t at = 0; at < std::min<std::size_t>(17, len); ++at) {
                std::string line = text(len, at);
                line[at] = c;
                line[len - 1 - at] = c;
                stream += line + "\r\n";
                /* The text handed over ends at the first NUL. */
                expected.push_back(line.substr(0, line.find('\0')));
            }
            stream += "OK\r\n";
            expected.emplace_back("OK");
            EXPECT_EQ(frame({stream}), expected) << "lines of " << len;
            std::vector<std::string> bytes;
            for (char b : stream) bytes.emplace_back(1, b);
            EXPECT_EQ(frame(bytes), expected) << "lines of " << len << ", a byte at a time";
        }
    }
}

/* A captured mix of CR LF, bare CR, bare LF, LF CR, runs of line ends, the prompt and a report
 * after it: the same lines wherever one read ends and the next begins, and a byte at a time. */
TEST(LineFraming, FramesTheSameWhereverAReadEnds)
{
    const std::string stream = "\r\n+CSQ: 17,99\r\n\r\nOK\r\n+CREG: 1,\"25AF\",\"0001B2C3\"\r"
                               "RING\n\n+CRING: VOICE\n\r\r\n> +CMTI: \"SM\",3\r\n> \r\n"
                               "+CMGS: 4\r\n\r\nOK\r\n>x\r\n";
    const Lines expected{"+CSQ: 17,99",    "OK", "+CREG: 1,\"25AF\",\"0001B2C3\"", "RING", "+CRING: VOICE", "> ",
                         "+CMTI: \"SM\",3", "> ", "+CMGS: 4", "OK", ">x"};
    ASSERT_EQ(frame({stream}), expected);
    for (std::size_t cut = 1; cut < stream.size(); ++cut)
        EXPECT_EQ(frame({stream.substr(0, cut), stream.substr(cut)}), expected) << "cut after byte " << cut;
    std::vector<std::string> bytes;
    for (char c : stream) bytes.emplace_back(1, c);
    EXPECT_EQ(frame(bytes), expected);
}

TEST(LineFraming, CarriageReturnEndingAReadAndItsLineFeedInTheNext)
{
    /* No empty line comes of the LF that arrives alone. */
    EXPECT_EQ(frame({"+CSQ: 17,99\r", "\n+CREG: 1\r", "\nOK\r", "\n"}), (Lines{"+CSQ: 17,99", "+CREG: 1", "OK"}));
    EXPECT_EQ(frame({"\r", "\n", "\r", "\nOK\r", "\r", "\n"}), Lines{"OK"});
    /* Nor of a LF CR pair split the same way. */
    EXPECT_EQ(frame({"RING\n", "\rRING\n", "\r"}), (Lines{"RING", "RING"}));
}

TEST(LineFraming, NulByteInsideALineDoesNotEndIt)
{
    /* The line is handed over as it stands (its text ends at the NUL for a C reader); what
     * follows the NUL up to the line end is not a line of its own. */
    EXPECT_EQ(frame({std::string("+CMT: \0ab\r\nOK\r\n", 15)}), (Lines{"+CMT: ", "OK"}));
    EXPECT_EQ(frame({std::string("\0\0\0\0\0\0\0\0\0\0\r\n", 12), "OK\r\n"}), (Lines{"", "OK"}));
    EXPECT_EQ(frame({std::string("A\0", 2), std::string("B\0\r", 3), "\nOK\n"}), (Lines{"A", "OK"}));
}

TEST(LineFraming, PromptSplitAcrossReads)
{
    EXPECT_EQ(frame({"\r\n>", " ", "+CMTI: \"SM\",1\r\n"}), (Lines{"> ", "+CMTI: \"SM\",1"}));
    EXPECT_EQ(frame({"OK\r\n>", "x\r\n"}), (Lines{"OK", ">x"}));
    EXPECT_EQ(frame({">", ">", " \r\n"}), Lines{">> "});
    EXPECT_EQ(frame({">"}), Lines{});
    /* A '>' that ends the data is no prompt yet, whatever an earlier read left after it in the
     * buffer: here the space of "A " or of a prompt before. */
    EXPECT_EQ(frame({"A \r\n>", "x\r\n"}), (Lines{"A ", ">x"}));
    EXPECT_EQ(frame({"A \r\n>", "", "x\r\n"}), (Lines{"A ", ">x"}));
    EXPECT_EQ(frame({"> \r\n", ">", "x\r\n"}), (Lines{"> ", ">x"}));
}

TEST(LineFraming, FullBuffer)
{
    const std::string longest(ATLineFramer::kMaxData - 1, 'A');
    /* The line end is the buffer's last byte; its LF comes with the next read. */
    EXPECT_EQ(frame({longest + "\r", "\nOK\r\n"}), (Lines{longest, "OK"}));
    /* Lines before the one that fills the buffer are kept, and so is the rest after a drop. */
    const std::string half(ATLineFramer::kMaxData / 2, 'B');
    EXPECT_EQ(frame({"RING\r\n" + half + half, "C\r\nOK\r\n"}), (Lines{"RING", "<overflow>", "C", "OK"}));
    /* A line that ends on the last byte after the buffer was filled a piece at a time. */
    std::vector<std::string> pieces{"\r\n"};
    for (std::size_t n = 0; n < ATLineFramer::kMaxData - 1; n += 100)
        pieces.push_back(longest.substr(n, 100));
    pieces.emplace_back("\r\nOK\r\n");
    EXPECT_EQ(frame(pieces), (Lines{longest, "OK"}));
}

} // namespace

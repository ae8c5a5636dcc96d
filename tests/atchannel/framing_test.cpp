/* The line framing, fed the way reads deliver the modem's output: in arbitrary pieces. */
#include "at_framing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

/* Feeds each chunk as one read and collects the lines; "<overflow>" marks a dropped buffer. */
std::vector<std::string> frame(const std::vector<std::string> &reads)
{
    auto framer = std::make_unique<ATLineFramer>();
    std::vector<std::string> lines;
    for (const std::string &chunk : reads) {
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

} // namespace

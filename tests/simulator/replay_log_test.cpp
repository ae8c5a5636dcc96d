// The replay's reading of the library's log: captured logcat lines, named after what they show.
#include <gtest/gtest.h>

#include "replay_log.h"

using modemsim::RecordedLine;
using modemsim::RecordingParser;
using Kind = modemsim::RecordedLine::Kind;

namespace {

// Checks the header split alone: the message still carries its "AT> " mark, which RecordingParser
// takes off in the tests below.
TEST(LogcatLine, FieldsOfALibraryLine)
{
    const auto l = modemsim::parse_logcat_line("01-01 00:12:33.036 22186 22189 D AT: AT> AT+CMEE=1");
    // The fields are read through the result, so a line that did not parse has to end the test
    // here.
    ASSERT_TRUE(l);
    // Time counts in milliseconds with 01-01 00:00 as zero: 12 minutes give 720000, the seconds
    // 33036, together 753036.
    EXPECT_EQ(l->ms, ((0 * 24 + 0) * 60 + 12) * 60000 + 33036);
    EXPECT_EQ(l->pid, 22186);
    EXPECT_EQ(l->tid, 22189);
    EXPECT_EQ(l->priority, 'D');
    EXPECT_EQ(l->tag, "AT");
    EXPECT_EQ(l->message, "AT> AT+CMEE=1");
    // Across a month's end the time goes on.
    EXPECT_EQ(modemsim::parse_logcat_line("02-01 00:00:00.000   1   1 I RIL: x")->ms -
                  modemsim::parse_logcat_line("01-31 23:59:59.999   1   1 I RIL: x")->ms,
              1);
}

// One log line and what a parser that has seen nothing else makes of it.
struct Captured {
    const char *line;
    std::optional<Kind> kind;  // none: not a line the replay uses
    // Compared only when a kind is expected; for the refused lines it stays empty and unread.
    const char *text;
};

// Runs single lines through feed() and checks kind, text and line number. The cases cover both
// directions of the AT channel, the two log forms that name a product, and lines that must yield
// nothing.
TEST(RecordedLineOf, CapturedLines)
{
    const Captured cases[] = {
        {"01-01 00:12:33.036 22186 22189 D AT: AT> AT+CREG=2", Kind::Command, "AT+CREG=2"},
        {"01-01 00:12:33.036 22186 22189 D AT: AT< +CREG: 2,1,\"25AF\",\"0001B2C3\"", Kind::Answer,
         "+CREG: 2,1,\"25AF\",\"0001B2C3\""},
        {"01-01 00:12:33.040 22186 22189 D AT: AT< > ", Kind::Answer, "> "},
        {"01-01 00:12:33.041 22186 22189 D AT: AT> 0011000B916407281553F80000AA0AE8329BFD4697D9EC37^Z", Kind::Command,
         "0011000B916407281553F80000AA0AE8329BFD4697D9EC37^Z"},
        {"01-01 00:12:33.050 22186 22189 D AT: AT> AT+CPIN=\"****\"", Kind::Command, "AT+CPIN=\"****\""},
        // A device's "logcat -v threadtime" pads the tag.
        {"01-01 00:12:33.060  1234  1240 D AT      : AT> AT+CSQ", Kind::Command, "AT+CSQ"},
        {"01-01 00:12:33.060  1234  1234 I RIL     : OMBRIX test: enter ril_init", Kind::LibraryStart, ""},
        {"01-01 00:12:32.783 22186 22186 I RIL: OMBRIX test: enter ril_init", Kind::LibraryStart, ""},
        {"01-01 00:12:32.783 22186 22186 D RIL: OMBRIX PRODUCT PID::b205 0", Kind::Product, "b205"},
        {"01-01 00:12:32.783 22186 22192 I RIL: [init]Runtime 3G port found matched device with Name:OMBRIX-K1 "
         "idVendor:3D41 idProduct:b201",
         Kind::Product, "b201"},
        {"01-01 00:12:40.100 22186 22189 W RIL: AT channel closed", Kind::ChannelClosed, ""},
        // An empty answer line of the modem keeps its place.
        {"01-01 00:12:33.036 22186 22189 D AT: AT< ", Kind::Answer, ""},
        // Lines the replay has no use for.
        {"01-01 00:12:33.036 22186 22189 E AT:  AT command TIME OUT 1, cmd: < AT+CSQ > ", std::nullopt, ""},
        {"01-01 00:12:33.036 22186 22189 D RIL: [init] Enter getVersion()", std::nullopt, ""},
        {"01-01 00:12:33.036 22186 22189 I modem-sim: recv AT+CREG=2", std::nullopt, ""},
        {"01-01 00:12:33.036 22186 22189 D rild: AT> not the channel's tag", std::nullopt, ""},
        {"01-01 00:12:33.036 22186 22189 D AT:AT> no blank after the colon", std::nullopt, ""},
        // Not logcat lines: a cut header, another format, junk.
        {"01-01 00:12:33.0", std::nullopt, ""},
        {"01-01 00:12:33.036 22186", std::nullopt, ""},
        {"--------- beginning of radio", std::nullopt, ""},
        {"13-01 00:12:33.036 22186 22189 D AT: AT> AT", std::nullopt, ""},
        {"01-01 24:12:33.036 22186 22189 D AT: AT> AT", std::nullopt, ""},
        {"\x01\xff\x00garbage", std::nullopt, ""},
        {"", std::nullopt, ""},
    };
    for (const Captured &c : cases) {
        // A new parser for each case, because a parser keeps to the process it follows: the cases
        // mix pids 1234 and 22186, and one case's library start could make the next case's line
        // look foreign.
        RecordingParser parser;
        // The 7 is an arbitrary line number; the parser has to hand it back unchanged, since it
        // cannot know a line's place in the log.
        std::optional<RecordedLine> r = parser.feed(c.line, 7);
        // Both sides must agree on whether there is a record before either optional is
        // dereferenced below; a mismatch ends the whole test, so later cases do not run.
        ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.line;
        if (!r) continue;
        EXPECT_EQ(r->kind, *c.kind) << c.line;
        EXPECT_EQ(r->text, c.text) << c.line;
        EXPECT_EQ(r->line_no, 7u) << c.line;
    }
}

// Feeds one parser a log shared by three processes. Pid 10 is followed from its ril_init line, pid
// 77 is ignored throughout, and the ril_init of pid 20 moves the parser over, after which a late
// line of pid 10 is dropped as well.
TEST(RecordingParser, FollowsTheLibraryOfOneProcessUntilANewOneStarts)
{
    const char *log[] = {
        "01-01 00:00:00.000   10   10 I RIL: OMBRIX test: enter ril_init",
        "01-01 00:00:00.100   10   11 D AT: AT> ATE0Q0V1",
        "01-01 00:00:00.110   77   77 D AT: AT> AT+CSQ",  // another process using a channel
        "01-01 00:00:00.120   10   11 D AT: AT< OK",
        "01-01 00:00:00.130   77   77 D AT: AT< +CSQ: 1,99",
        "01-01 00:00:01.000   10   11 W RIL: AT channel closed",
        "01-01 00:00:02.000   20   20 I RIL: OMBRIX test: enter ril_init",  // rild restarted
        "01-01 00:00:02.010   10   12 D AT: AT> AT",  // the old one's last words
        "01-01 00:00:02.100   20   21 D AT: AT> ATE0Q0V1",
    };
    RecordingParser parser;
    std::vector<std::pair<size_t, Kind>> kept;
    // Line numbers count from 1 and include the dropped lines, so a record still points at its
    // place in the log.
    for (size_t i = 0; i < std::size(log); ++i)
        if (auto r = parser.feed(log[i], i + 1)) kept.emplace_back(r->line_no, r->kind);
    const std::vector<std::pair<size_t, Kind>> expected = {
        {1, Kind::LibraryStart}, {2, Kind::Command}, {4, Kind::Answer},
        {6, Kind::ChannelClosed}, {7, Kind::LibraryStart}, {9, Kind::Command},
    };
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(parser.followed_pid(), 20);
}

}  // namespace

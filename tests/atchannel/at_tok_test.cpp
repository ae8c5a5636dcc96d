/* The tokenizer on captured answer lines: each case is a line and the calls a handler makes. */
#include "atchannel.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

// Replays answer lines through the at_tok functions, with each line and its expected results held
// as data. One test body copies the line into a buffer, keeps a single cursor into it and runs the
// steps in order, so a step starts where the previous one left off. CursorEmpty and CursorNull
// make no call: they tell a cursor resting on the terminating NUL from one that has become null.
enum class Op { Start, Str, Int, Hex, Bool, HasMore, CursorEmpty, CursorNull };

struct Step {
    Op op;
    // For HasMore this is the answer itself, 0 or 1; the two cursor steps ignore it.
    int ret;
    std::string text = ""; /* Str: the token */
    // Also compared after a failed call, where it shows what the failure left in the output.
    int value = 0;         /* Int/Hex: the stored value; Bool: the output byte */
};

struct TokCase {
    const char *line;
    std::vector<Step> steps;
};

// GoogleTest finds this by argument-dependent lookup and prints the line itself for a failing
// case.
void PrintTo(const TokCase &c, std::ostream *os)
{
    *os << '"' << c.line << '"';
}

class TokenizerTest : public testing::TestWithParam<TokCase> {};

TEST_P(TokenizerTest, CursorFollowsTheLine)
{
    // A writable copy, since the case holds a string literal; it has to outlive the loop because
    // the cursor points into it.
    std::string copy = GetParam().line;
    char *cur = copy.data();
    int n = 0;
    for (const Step &s : GetParam().steps) {
        SCOPED_TRACE(testing::Message() << "step " << static_cast<int>(s.op));
        char *str = nullptr;
        char b = 'z';
        switch (s.op) {
        case Op::Start: EXPECT_EQ(at_tok_start(&cur), s.ret); break;
        case Op::Str:
            EXPECT_EQ(at_tok_nextstr(&cur, &str), s.ret);
            if (s.ret == 0) {
                EXPECT_STREQ(str, s.text.c_str());
            }
            break;
        case Op::Int:
        case Op::Hex:
            // Reset before each read to tell two failures apart: 99 afterwards means the output
            // was left alone (null cursor), 0 means the field was rejected and 0 stored, as for
            // "abc".
            n = 99;
            EXPECT_EQ(s.op == Op::Int ? at_tok_nextint(&cur, &n) : at_tok_nexthexint(&cur, &n), s.ret);
            EXPECT_EQ(n, s.value);
            break;
        case Op::Bool:
            EXPECT_EQ(at_tok_nextbool(&cur, &b), s.ret);
            EXPECT_EQ(b, static_cast<char>(s.value));
            break;
        case Op::HasMore: EXPECT_EQ(at_tok_hasmore(&cur), s.ret); break;
        case Op::CursorEmpty:
            ASSERT_NE(cur, nullptr);
            EXPECT_EQ(*cur, '\0');
            break;
        case Op::CursorNull: EXPECT_EQ(cur, nullptr); break;
        }
    }
}

// The end of the line depends on the last field. After an unquoted one, such as 23, the cursor is
// null; after a quoted one it rests on the NUL, so one more string read succeeds with an empty
// token and then makes it null. A rejected number still consumes its field: in the range case the
// final 4 is read after three failures in a row.
INSTANTIATE_TEST_SUITE_P(
    AnswerLines, TokenizerTest,
    testing::Values(
        TokCase{"+CREG: 2,5,\"25AF\",\"0001B2C3\"",
                {{Op::Start, 0}, {Op::Int, 0, "", 2}, {Op::Int, 0, "", 5}, {Op::Hex, 0, "", 0x25AF},
                 {Op::Hex, 0, "", 0x1B2C3}, {Op::HasMore, 0}, {Op::CursorEmpty, 0}}},
        TokCase{"RING no colon",
                {{Op::Start, -1}, {Op::CursorNull, 0}, {Op::Int, -1, "", 99}, {Op::Str, -1},
                 {Op::Bool, -1, "", 'z'}, {Op::HasMore, 0}}},
        TokCase{"+CMGL: 1,\"a,b\",23",
                {{Op::Start, 0}, {Op::Int, 0, "", 1}, {Op::Str, 0, "a,b"}, {Op::Int, 0, "", 23},
                 {Op::CursorNull, 0}, {Op::HasMore, 0}, {Op::Str, -1}}},
        TokCase{"+CSQ: 20,",
                {{Op::Start, 0}, {Op::Int, 0, "", 20}, {Op::HasMore, 0}, {Op::Str, 0, ""},
                 {Op::CursorNull, 0}, {Op::Str, -1}}},
        TokCase{"+CSQ: 20,", {{Op::Start, 0}, {Op::Int, 0, "", 20}, {Op::Int, -1, "", 0}, {Op::CursorNull, 0}}},
        TokCase{"+X: 12abc,abc", {{Op::Start, 0}, {Op::Int, 0, "", 12}, {Op::Int, -1, "", 0}}},
        TokCase{"+X: 2,1,0",
                {{Op::Start, 0}, {Op::Bool, -1, "", 'z'}, {Op::Bool, 0, "", 1}, {Op::Bool, 0, "", 0}}},
        TokCase{"+X: \"abc\"",
                {{Op::Start, 0}, {Op::Str, 0, "abc"}, {Op::CursorEmpty, 0}, {Op::HasMore, 0},
                 {Op::Str, 0, ""}, {Op::CursorNull, 0}}},
        TokCase{"+X: \"abc", {{Op::Start, 0}, {Op::Str, 0, "abc"}, {Op::CursorNull, 0}}},
        TokCase{"+X: \"ab\" junk ,7", {{Op::Start, 0}, {Op::Str, 0, "ab"}, {Op::Int, 0, "", 7}}},
        TokCase{"+X:   7 , ab ,\tc",
                {{Op::Start, 0}, {Op::Int, 0, "", 7}, {Op::Str, 0, "ab "}, {Op::HasMore, 1}, {Op::Str, 0, "c"}}},
        TokCase{"+X: -5,0x1F,ff,-1",
                {{Op::Start, 0}, {Op::Int, 0, "", -5}, {Op::Hex, 0, "", 31}, {Op::Hex, 0, "", 255},
                 {Op::Hex, 0, "", -1}}},
        TokCase{"+X: a:b,1", {{Op::Start, 0}, {Op::Str, 0, "a:b"}, {Op::Int, 0, "", 1}}},
        /* Out of range is a failure on every word size, not a wrapped or clipped number. */
        TokCase{"+X: 2147483647,2147483648,-2147483648,-2147483649,3000000000,99999999999999999999,4",
                {{Op::Start, 0}, {Op::Int, 0, "", INT_MAX}, {Op::Int, -1, "", 0}, {Op::Int, 0, "", INT_MIN},
                 {Op::Int, -1, "", 0}, {Op::Int, -1, "", 0}, {Op::Int, -1, "", 0}, {Op::Int, 0, "", 4}}},
        /* Hex fields use all 32 bits. */
        TokCase{"+X: FFFFFFFF,7fffffff,100000000,\"0FFFFFFFFF\",1",
                {{Op::Start, 0}, {Op::Hex, 0, "", -1}, {Op::Hex, 0, "", INT_MAX}, {Op::Hex, -1, "", 0},
                 {Op::Hex, -1, "", 0}, {Op::Hex, 0, "", 1}}}));

TEST(StrStartsWith, ComparesTheWholePrefix)
{
    // An empty prefix matches even an empty line, while a line shorter than its prefix, "O"
    // against "OK", does not match.
    struct {
        const char *line, *prefix;
        int expected;
    } cases[] = {{"OK", "OK", 1},        {"OKAY", "OK", 1}, {"O", "OK", 0},      {"+CPIN: READY", "+CPIN:", 1},
                 {"+CPIN: READY", "+CPIN?", 0}, {"abc", "", 1}, {"", "", 1}, {"", "A", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(strStartsWith(c.line, c.prefix), c.expected) << c.line << " / " << c.prefix;
}

} // namespace

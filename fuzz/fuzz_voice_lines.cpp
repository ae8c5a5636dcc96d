/*
 * The voice module's answer-line parsers ("+CLCC:", "+CCFC:", "+CCWA:") and its dial-string
 * checks fed one arbitrary line each, with the records checked against what the line can hold.
 */
#include "voice.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

char *g_begin;
char *g_end;

void check(bool ok)
{
    if (!ok) std::abort();
}

/* A text handed out by a parser lies inside the line and ends inside it. */
void checkText(const char *p)
{
    if (p == nullptr) return;
    check(p >= g_begin && p <= g_end);
    check(std::strlen(p) <= static_cast<size_t>(g_end - p));
}

/* A fresh exact-size copy for each parser, as each works in place. */
struct LineCopy {
    explicit LineCopy(const std::string &text) : line(static_cast<char *>(std::malloc(text.size() + 1)))
    {
        std::memcpy(line, text.c_str(), text.size() + 1);
        g_begin = line;
        g_end = line + text.size();
    }
    ~LineCopy() { std::free(line); }
    LineCopy(const LineCopy &) = delete;
    LineCopy &operator=(const LineCopy &) = delete;
    char *line;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    /* The modem's lines never hold NUL: the line ends at the first one, as the reader cuts it. */
    const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    {
        LineCopy copy(text);
        RIL_Call call{};
        if (callFromCLCCLine(copy.line, &call) == 0) {
            check(call.state >= RIL_CALL_ACTIVE && call.state <= RIL_CALL_WAITING);
            check(call.isMT == 0 || call.isMT == 1);
            check(call.isMpty == 0 || call.isMpty == 1);
            check(call.isVoice == 0 || call.isVoice == 1);
            checkText(call.number);
            check(call.number == nullptr || std::strchr("+0123456789", call.number[0]) != nullptr);
            check(call.number == nullptr || call.number[0] != '\0');
            check(call.name == nullptr && call.uusInfo == nullptr);
        }
    }
    {
        LineCopy copy(text);
        RIL_CallForwardInfo info{};
        if (callForwardFromCCFCLine(copy.line, 0, &info) == 0) {
            checkText(info.number);
            check(info.reason == 0);
        }
    }
    {
        LineCopy copy(text);
        int status = 0, serviceClass = 0;
        (void)callWaitingFromCCWALine(copy.line, &status, &serviceClass);
    }
    /* Only dialling digits: nothing that ends the command, and no modifier the modem ignores. */
    if (isDialString(text.c_str()))
        for (char c : text) check(c != '\0' && std::strchr("0123456789+*#ABCD", c) != nullptr);
    return 0;
}

/*
 * The checks the library applies to the daemon's texts before it splices them into AT commands
 * (dial address, DTMF tone, PIN, facility code and password, SIM IO parameters and data, SMSC
 * address and PDU hex, USSD and other quoted texts, APN and credentials, operator code, OEM hook
 * command, message-prompt commands refused by the OEM hook), each fed the same arbitrary text. Whatever a check accepts must keep the command
 * one command on one line: no quote, semicolon, CR, LF, Ctrl-Z or other control character where
 * the check promises it; a request's text is read only up to its first NUL or its data's end. Input: ten bytes of SIM IO numbers, then the text.
 */
#include "network.h"
#include "network_data.h"
#include "ril_common.h"
#include "sim.h"
#include "sms.h"
#include "voice.h"

#include <cutils/properties.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

void require(bool ok)
{
    if (!ok) std::abort();
}

bool only(const std::string &text, const char *allowed)
{
    return text.find_first_not_of(allowed) == std::string::npos;
}

bool hasNoneOf(const std::string &text, const char *forbidden)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f || std::strchr(forbidden, c) != nullptr) return false;
    return true;
}

constexpr const char *kDigits = "0123456789";
constexpr const char *kHex = "0123456789abcdefABCDEF";

/* An int of SIM IO from two bytes, reaching past either end of the byte range now and then. */
int simIoNumber(const std::uint8_t *p)
{
    return (p[0] << 8 | p[1]) - 0x100;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 10) return 0;
    /* A request string ends at its first NUL. */
    const char *raw = reinterpret_cast<const char *>(data + 10);
    const std::string text(raw, strnlen(raw, size - 10));
    const char *s = text.c_str();

    /* The request's text read from its data: up to the first NUL or the data's end, never past. */
    const std::optional<std::string> requested = requestText(raw, size - 10);
    require(requested.has_value() && *requested == text);
    require(!requestText(nullptr, 0).has_value());

    if (isDialString(s)) {
        require(!text.empty() && only(text, "0123456789+*#ABCD"));
        require(text.size() - (text[0] == '+' ? 1 : 0) <= 80);
    }
    for (char c : text)
        if (isDtmfTone(c)) require(std::strchr("0123456789*#ABCD", c) != nullptr);
    require(!isDtmfTone('\0'));

    if (isPinText(s)) require(text.size() >= 4 && text.size() <= 8 && only(text, kDigits));
    if (isPukText(s)) require(text.size() == 8 && only(text, kDigits));
    if (isFacilityCode(s))
        require(text.size() == 2 && std::isalpha(static_cast<unsigned char>(text[0])) &&
                std::isalpha(static_cast<unsigned char>(text[1])));
    if (isQuotablePassword(s)) {
        require(text.size() <= 16 && hasNoneOf(text, "\"\\;"));
        for (unsigned char c : text) require(c <= 0x7e);
    }

    RIL_SIM_IO io{};
    io.command = simIoNumber(data);
    io.fileid = simIoNumber(data + 2) * 64;
    io.p1 = simIoNumber(data + 4);
    io.p2 = simIoNumber(data + 6);
    io.p3 = simIoNumber(data + 8);
    io.data = (data[9] & 1) != 0 ? nullptr : const_cast<char *>(s);
    if (isCrsmRequest(io)) {
        require(io.command >= 0 && io.command <= 0xff && io.p1 >= 0 && io.p1 <= 0xff && io.p2 >= 0 &&
                io.p2 <= 0xff && io.p3 >= 0 && io.p3 <= 0xff && io.fileid >= 0 && io.fileid <= 0xffff);
        if (io.data != nullptr) require(text.size() <= 2 * 0xff && only(text, kHex));
    }
    if (isHexText(text)) require(only(text, kHex));

    if (isHexPdu(s, 176)) require(!text.empty() && text.size() % 2 == 0 && text.size() <= 352 && only(text, kHex));
    if (isSmscAddress(s)) {
        const std::string digits = !text.empty() && text[0] == '+' ? text.substr(1) : text;
        require(!digits.empty() && digits.size() <= 20 && only(digits, "0123456789*#"));
    }

    if (isSafeQuotedParameter(s)) require(hasNoneOf(text, "\";"));
    if (isUssdString(s)) require(!text.empty() && text.size() <= 182 && hasNoneOf(text, "\";\\"));
    if (isSafeAtText(s)) require(hasNoneOf(text, "\";"));
    /* A PPP credential goes into a quoted option of the PPP service and through a property. */
    if (isPppCredential(s)) require(text.size() < PROPERTY_VALUE_MAX && hasNoneOf(text, "\"\\"));
    require(isPppCredential(nullptr) && isAuthType(nullptr));
    if (isAuthType(s)) require(text.empty() || (text.size() == 1 && text[0] >= '0' && text[0] <= '3'));
    if (isNumericOperatorCode(s)) require((text.size() == 5 || text.size() == 6) && only(text, kDigits));
    if (isOneCommandLine(s)) require(text.find_first_of("\r\n\x1a\x1b") == std::string::npos);
    /* Whatever follows the '=' of a message-prompt command, the hook refuses the line, unless it
     * is the test command, which only lists ranges. */
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos || text[first] != '?')
        require(opensMessagePrompt(("AT+CMGW=" + text).c_str()) && opensMessagePrompt(("at+cmgs=" + text).c_str()));
    return 0;
}

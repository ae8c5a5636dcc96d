/*
 * SIM toolkit, USSD and identity: the bridge between the modem's own toolkit commands and the
 * daemon's toolkit requests, USSD, the text encoding helpers, the identity queries and the OEM
 * string hook, and the CLIP query.
 */
#include "ril_common.h"

#include "atchannel.h"

#include <cstdint>
#include <string>

/* ------------------------------------------------------------------ text encodings */

const char s_chSemiByteToCharMap[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                        '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

namespace {

/* Hex letters of either case give 10-15: the modem writes upper case, the daemon lower case.
 * Any other character keeps the old rule (code - 55) and so a value above 15. */
unsigned semiByteValue(char ch)
{
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return static_cast<unsigned>(c - 55) & 0xFFu;
}

} // namespace

std::uint8_t SemiByteCharsToByte(char chHigh, char chLow)
{
    return static_cast<std::uint8_t>(((semiByteValue(chHigh) << 4) & 0xFFu) | semiByteValue(chLow));
}

int UCS2ToUTF8CharRequiredBytes(std::uint16_t inUCS2Char)
{
    if (inUCS2Char <= 0x7F) return 1;
    if (inUCS2Char < 0x800) return 2;
    return 3;
}

std::uint16_t UCS2ToUTF8RequiredBytes(const std::uint8_t *inUCS2Buffer, std::uint16_t inUCS2BufferSize)
{
    if (inUCS2Buffer == nullptr || inUCS2BufferSize == 0) return 0;
    std::uint32_t required = 1;
    for (std::uint32_t i = 0; i + 1 < inUCS2BufferSize; i += 2) {
        const auto u = static_cast<std::uint16_t>((inUCS2Buffer[i] << 8) | inUCS2Buffer[i + 1]);
        required += static_cast<std::uint32_t>(UCS2ToUTF8CharRequiredBytes(u));
    }
    /* No 16-bit buffer size could hold the text. */
    return required > 0xFFFFu ? 0 : static_cast<std::uint16_t>(required);
}

std::uint16_t UCS2ToUTF8Char(std::uint16_t inUCS2Char, std::uint8_t *outUTF8Buffer, std::uint16_t bufferSize)
{
    const int n = UCS2ToUTF8CharRequiredBytes(inUCS2Char);
    if (outUTF8Buffer == nullptr || n > bufferSize) return 0;
    const unsigned u = inUCS2Char;
    if (n == 1) {
        outUTF8Buffer[0] = static_cast<std::uint8_t>(u);
    } else if (n == 2) {
        outUTF8Buffer[0] = static_cast<std::uint8_t>(0xC0u | (u >> 6));
        outUTF8Buffer[1] = static_cast<std::uint8_t>(0x80u | (u & 0x3Fu));
    } else {
        outUTF8Buffer[0] = static_cast<std::uint8_t>(0xE0u | (u >> 12));
        outUTF8Buffer[1] = static_cast<std::uint8_t>(0x80u | ((u >> 6) & 0x3Fu));
        outUTF8Buffer[2] = static_cast<std::uint8_t>(0x80u | (u & 0x3Fu));
    }
    outUTF8Buffer[n] = 0;
    return static_cast<std::uint16_t>(n);
}

std::uint16_t UCS2ToUTF8(const std::uint8_t *inUCS2Buffer, std::uint16_t inUCS2BufferSize,
                         std::uint8_t *outUTF8Buffer, std::uint16_t outUTF8BufferSize)
{
    if (inUCS2Buffer == nullptr || outUTF8Buffer == nullptr || inUCS2BufferSize == 0 || outUTF8BufferSize == 0)
        return 0;
    /* One byte stays for the terminator. */
    std::uint16_t space = static_cast<std::uint16_t>(outUTF8BufferSize - 1);
    std::uint8_t *out = outUTF8Buffer;
    const std::uint8_t *const outEnd = outUTF8Buffer + outUTF8BufferSize;
    for (std::uint32_t i = 0; i + 1 < inUCS2BufferSize && out < outEnd && space != 0; i += 2) {
        const auto u = static_cast<std::uint16_t>((inUCS2Buffer[i] << 8) | inUCS2Buffer[i + 1]);
        /* A character that does not fit is skipped; a shorter one after it may still fit. */
        const std::uint16_t written = UCS2ToUTF8Char(u, out, space);
        out += written;
        space = static_cast<std::uint16_t>(space - written);
    }
    *out = 0;
    return static_cast<std::uint16_t>(outUTF8BufferSize - space);
}

int gsmToGsmHex(const char *szIn, char **szOut, const char *szOutEnd)
{
    if (szIn == nullptr || szOut == nullptr || *szOut == nullptr || szOutEnd == nullptr || szOutEnd < *szOut)
        return 0;
    const std::size_t length = std::strlen(szIn);
    const auto room = static_cast<std::size_t>(szOutEnd - *szOut);
    /* Two quotes, two characters a byte and the NUL. */
    if (length > (room - 1) / 2 || room < 2 * length + 3) return 0;
    char *p = *szOut;
    *p++ = '"';
    for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(szIn[i]);
        *p++ = s_chSemiByteToCharMap[byte >> 4];
        *p++ = s_chSemiByteToCharMap[byte & 0x0F];
    }
    *p++ = '"';
    *p = '\0';
    *szOut = p;
    return 1;
}

/* ------------------------------------------------------------------ state */

char s_set_up_menu[4097];
std::mutex &s_set_up_menu_mutex = *new std::mutex;

/* ------------------------------------------------------------------ SIM-ready step */

void setSTKInit()
{
    std::string menu;
    {
        std::lock_guard<std::mutex> lock(s_set_up_menu_mutex);
        const char *d0 = std::strstr(s_set_up_menu, "D0");
        if (d0 != nullptr) menu = d0;
    }
    if (menu.empty()) return;
    RLOGD("[STK]onSIMReady: SIM is READY now, we can set up main menu");
    RIL_onUnsolicitedResponse(RIL_UNSOL_STK_PROACTIVE_COMMAND, menu.c_str(), menu.size());
}

/* ------------------------------------------------------------------ unsolicited actions */

namespace {

/* The modem answers a USSD it cannot serve with this error as an unsolicited line. */
void reportUssdNotSupported(const char *, const char *)
{
    RLOGD("CUSD return +CME ERROR: 258, retry operation");
    std::string type = std::to_string(4); /* USSD type: operation not supported */
    const char *response[2] = {type.c_str(), nullptr};
    RIL_onUnsolicitedResponse(RIL_UNSOL_ON_USSD, response, sizeof response);
}

/* ------------------------------------------------------------------ module tables */

const UnsolRoute kOtherFunctionRoutes[] = {
    {"+CME ERROR: 258", reportUssdNotSupported},
};

} // namespace

extern const RilModule other_function_module = {"other_function", {nullptr, 0}, rowsOf(kOtherFunctionRoutes)};

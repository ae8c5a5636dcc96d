/*
 * SIM toolkit, USSD and identity: the bridge between the modem's own toolkit commands and the
 * daemon's toolkit requests, USSD, the text encoding helpers, the identity queries and the OEM
 * string hook, and the CLIP query.
 */
#include "ril_common.h"

#include "atchannel.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

/* ------------------------------------------------------------------ answer prefixes and constants */

namespace {

/* The modem's toolkit lines: it runs the SIM toolkit itself and shows each proactive command
 * the card sends as one of these, with the command's BER-TLV hex text from "D0" on. */
constexpr const char *kMainMenuPrefix = "+JSTM:";    /* SET UP MENU */
constexpr const char *kSelectItemPrefix = "+JSTI:";  /* SELECT ITEM (a sub-menu) */
constexpr const char *kSmsReportPrefix = "+JSMSR:";  /* the card sent a short message */
constexpr const char *kDisplayTextPrefix = "+JDIST:"; /* DISPLAY TEXT */
constexpr const char *kSessionEndPrefix = "+JEND";   /* the card ended the session */
constexpr const char *kGetInputPrefix = "+JGINP";    /* GET INPUT */
constexpr const char *kUssdPrefix = "+CUSD:";

/* Reported for "+JSMSR:": a SEND SHORT MESSAGE command (number 0x15, packing by the terminal)
 * from the card to the network, alpha identifier in UCS2 (U+53D1 U+9001 U+4E2D, "sending"),
 * TPDU an SMS-SUBMIT to 10086 with the text "CXHF". The modem reports only that a message
 * went, so the daemon is told with this fixed command. */
constexpr const char *kStkSmsReport = "D02281031513018202818385078053D190014E2D8B0E010005810180F600000443584846";

constexpr std::size_t kSetUpMenuChars = sizeof s_set_up_menu - 1;

/* The 23.038 coding scheme classes the USSD decoder tells apart. */
enum class UssdCoding { Plain, Ucs2, Reserved };

} // namespace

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

namespace {

/* UTF-16 surrogates (U+D800-U+DFFF): networks send characters beyond the BMP, emoji among
 * them, as a high and a low surrogate (23.038 §6.2.3 allows UTF-16 for UCS2 texts). A pair is
 * one four-byte UTF-8 sequence; a surrogate alone is no character and UTF-8 has no form for
 * it, so it becomes U+FFFD, the replacement character. */
bool isHighSurrogate(unsigned u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}

bool isLowSurrogate(unsigned u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}

constexpr std::uint16_t kReplacementCharacter = 0xFFFD;

std::uint16_t ucs2At(const std::uint8_t *buffer, std::uint32_t i)
{
    return static_cast<std::uint16_t>((buffer[i] << 8) | buffer[i + 1]);
}

/* The character at byte i of a UCS2 buffer of `size` bytes (i + 1 < size): its code point and
 * the bytes it takes there, 4 for a surrogate pair, else 2. */
std::uint32_t codePointAt(const std::uint8_t *buffer, std::uint32_t size, std::uint32_t i, std::uint32_t *taken)
{
    const unsigned u = ucs2At(buffer, i);
    *taken = 2;
    if (isHighSurrogate(u) && i + 3 < size) {
        const unsigned low = ucs2At(buffer, i + 2);
        if (isLowSurrogate(low)) {
            *taken = 4;
            return 0x10000u + ((u - 0xD800u) << 10) + (low - 0xDC00u);
        }
    }
    return u;
}

} // namespace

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
    std::uint32_t taken = 2;
    for (std::uint32_t i = 0; i + 1 < inUCS2BufferSize; i += taken) {
        const std::uint32_t c = codePointAt(inUCS2Buffer, inUCS2BufferSize, i, &taken);
        required += c > 0xFFFF ? 4u : static_cast<std::uint32_t>(UCS2ToUTF8CharRequiredBytes(static_cast<std::uint16_t>(c)));
    }
    /* No 16-bit buffer size could hold the text. */
    return required > 0xFFFFu ? 0 : static_cast<std::uint16_t>(required);
}

std::uint16_t UCS2ToUTF8Char(std::uint16_t inUCS2Char, std::uint8_t *outUTF8Buffer, std::uint16_t bufferSize)
{
    const int n = UCS2ToUTF8CharRequiredBytes(inUCS2Char);
    if (outUTF8Buffer == nullptr || n > bufferSize) return 0;
    const unsigned u = isHighSurrogate(inUCS2Char) || isLowSurrogate(inUCS2Char) ? kReplacementCharacter : inUCS2Char;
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

namespace {

/* A character beyond the BMP: four bytes and the NUL, as UCS2ToUTF8Char writes the others. */
std::uint16_t supplementaryToUTF8(std::uint32_t c, std::uint8_t *out, std::uint16_t bufferSize)
{
    if (bufferSize < 4) return 0;
    out[0] = static_cast<std::uint8_t>(0xF0u | (c >> 18));
    out[1] = static_cast<std::uint8_t>(0x80u | ((c >> 12) & 0x3Fu));
    out[2] = static_cast<std::uint8_t>(0x80u | ((c >> 6) & 0x3Fu));
    out[3] = static_cast<std::uint8_t>(0x80u | (c & 0x3Fu));
    out[4] = 0;
    return 4;
}

} // namespace

std::uint16_t UCS2ToUTF8(const std::uint8_t *inUCS2Buffer, std::uint16_t inUCS2BufferSize,
                         std::uint8_t *outUTF8Buffer, std::uint16_t outUTF8BufferSize)
{
    if (inUCS2Buffer == nullptr || outUTF8Buffer == nullptr || inUCS2BufferSize == 0 || outUTF8BufferSize == 0)
        return 0;
    /* One byte stays for the terminator. */
    std::uint16_t space = static_cast<std::uint16_t>(outUTF8BufferSize - 1);
    std::uint8_t *out = outUTF8Buffer;
    const std::uint8_t *const outEnd = outUTF8Buffer + outUTF8BufferSize;
    std::uint32_t taken = 2;
    for (std::uint32_t i = 0; i + 1 < inUCS2BufferSize && out < outEnd && space != 0; i += taken) {
        const std::uint32_t c = codePointAt(inUCS2Buffer, inUCS2BufferSize, i, &taken);
        /* A character that does not fit is skipped; a shorter one after it may still fit. */
        const std::uint16_t written = c > 0xFFFF ? supplementaryToUTF8(c, out, space)
                                                 : UCS2ToUTF8Char(static_cast<std::uint16_t>(c), out, space);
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

/* Written by the unsolicited actions (the modem's lines) and on the event thread (terminal
 * responses): atomic, so each side sees whole values. */
std::atomic<int> stk_item_flag{0};      /* 1 after a display text or get input, until answered */
std::atomic<char> stk_code_flag{'0'};  /* input code of the latest get-input line */

/* ------------------------------------------------------------------ pure parsers */

namespace {

/* One hex digit of either case, or -1. */
int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* The byte of the two hex characters at text[pos] (text holds at least pos + 2), or -1. */
int hexByteAt(const char *text, std::size_t pos)
{
    const int high = hexDigit(text[pos]);
    const int low = hexDigit(text[pos + 1]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

/* The two characters at text[pos] (text holds at least pos + 2) equal `pair`, letters in either case. */
bool pairAt(const char *text, std::size_t pos, const char *pair)
{
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(text[pos]) == pair[0] && lower(text[pos + 1]) == pair[1];
}

/* Input text the modem's +JINPR takes unquoted: a semicolon would end the command, a comma
 * start another parameter, a control character end the line. */
bool isSafeInputText(const std::string &text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F || c == ';' || c == '"' || c == ',') return false;
    return true;
}

/* 8-bit input text (from the terminal response's hex) and the input code: "AT+JINPR=<code>,<text>". */
TerminalResponsePlan planEightBitInput(const char *hex, std::size_t length, char codeFlag)
{
    TerminalResponsePlan plan;
    if (length % 2 != 0) {
        plan.kind = TerminalResponseKind::Refused;
        return plan;
    }
    std::string input;
    for (std::size_t i = 0; i < length; i += 2) {
        const int byte = hexByteAt(hex, i);
        if (byte < 0) {
            plan.kind = TerminalResponseKind::Refused;
            return plan;
        }
        input.push_back(static_cast<char>(byte));
    }
    if (!isSafeInputText(input)) {
        plan.kind = TerminalResponseKind::Refused;
        return plan;
    }
    plan.kind = TerminalResponseKind::Input;
    plan.command = std::string("AT+JINPR=") + codeFlag + "," + input;
    return plan;
}

/* UCS2 input text: the byte order mark (four characters) dropped, each character written low
 * byte first in upper-case hex, as +JINPR=3 takes it. */
TerminalResponsePlan planUcs2Input(const char *hex, std::size_t length)
{
    TerminalResponsePlan plan;
    const std::size_t skip = length < 4 ? length : 4;
    hex += skip;
    length -= skip;
    if (length % 4 != 0) {
        plan.kind = TerminalResponseKind::Refused;
        return plan;
    }
    std::string swapped;
    for (std::size_t i = 0; i < length; i += 4) {
        const char group[4] = {hex[i + 2], hex[i + 3], hex[i], hex[i + 1]};
        for (char c : group) {
            if (hexDigit(c) < 0) {
                plan.kind = TerminalResponseKind::Refused;
                return plan;
            }
            swapped.push_back((c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c);
        }
        ++plan.inputGroups;
    }
    plan.kind = TerminalResponseKind::Input;
    plan.command = "AT+JINPR=3," + swapped;
    return plan;
}

} // namespace

const char *proactiveCommandText(const char *line)
{
    return line == nullptr ? nullptr : std::strstr(line, "D0");
}

int envelopeMenuItem(const char *envelope)
{
    if (envelope == nullptr) return -1;
    const std::size_t length = std::strlen(envelope);
    /* A BER length of 128 or more takes two bytes, "81" and the length (TS 102.223 annex C). */
    const std::size_t pos = length >= 4 && pairAt(envelope, 2, "81") ? 18 : 16;
    if (length < pos + 2) return -1;
    return hexByteAt(envelope, pos);
}

TerminalResponsePlan planTerminalResponse(const char *text, char codeFlag)
{
    TerminalResponsePlan plan;
    if (text == nullptr) return plan;
    const std::size_t length = std::strlen(text);

    if (length >= 26 && pairAt(text, 24, "90")) {
        /* Item identifier: the answer to a SELECT ITEM. */
        if (length < 30) return plan;
        const int item = hexByteAt(text, 28);
        if (item < 0) {
            plan.kind = TerminalResponseKind::Refused;
            return plan;
        }
        plan.kind = TerminalResponseKind::SelectItem;
        plan.command = "AT+JSELI=" + std::to_string(item);
        return plan;
    }
    if (length >= 26 && pairAt(text, 24, "8d")) {
        /* Text string: the answer to a GET INPUT; its coding scheme at 28, the text from 30. */
        if (length < 30) return plan;
        if (pairAt(text, 28, "04")) {
            if (codeFlag != '2') return plan;
            return planEightBitInput(text + 30, length - 30, codeFlag);
        }
        if (pairAt(text, 28, "08")) return planUcs2Input(text + 30, length - 30);
        return plan;
    }
    /* A bare result: the text ends right after the general result. */
    if (length != 24) return plan;
    struct ResultRow {
        const char *result;
        TerminalResponseKind kind;
    };
    static const ResultRow kResults[] = {
        {"00", TerminalResponseKind::Performed},  /* performed successfully */
        {"10", TerminalResponseKind::UserEnded},  /* proactive session terminated by the user */
        {"11", TerminalResponseKind::Backward},   /* backward move requested by the user */
        {"12", TerminalResponseKind::NoResponse}, /* no response from the user */
    };
    for (const ResultRow &row : kResults)
        if (pairAt(text, 22, row.result)) plan.kind = row.kind;
    return plan;
}

namespace {

/* 23.038 §5: the general data coding groups 00xx and 01xx carry the alphabet in bits 3-2. */
UssdCoding ussdCodingOf(std::uint8_t dcs)
{
    if (dcs < 0x40 || dcs > 0x5F) return UssdCoding::Plain;
    switch ((dcs >> 2) & 0x3) {
    case 2: return UssdCoding::Ucs2;
    case 3: return UssdCoding::Reserved;
    default: return UssdCoding::Plain; /* GSM 7-bit or 8-bit data, one hex pair per character */
    }
}

/* The length of the well-formed UTF-8 sequence at p (before end), or 0 (RFC 3629 §4: no
 * overlong forms, no surrogates, nothing beyond U+10FFFF). */
std::size_t utf8SequenceAt(const unsigned char *p, const unsigned char *end)
{
    const unsigned char b = p[0];
    if (b < 0x80) return 1;
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF; /* the range of the second byte */
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        if (b == 0xE0) low = 0xA0;
        if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) < n || p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return n;
}

/* The text with every byte that starts no well-formed UTF-8 sequence replaced by U+FFFD: what
 * the network or the modem sent in another character set still reaches the daemon as text. */
std::string asUtf8(const std::string &text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *const end = p + text.size();
    std::string out;
    out.reserve(text.size());
    while (p < end) {
        const std::size_t n = utf8SequenceAt(p, end);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            ++p;
        } else {
            out.append(reinterpret_cast<const char *>(p), n);
            p += n;
        }
    }
    return out;
}

} // namespace

int enCodeUssdStr(std::uint8_t dcs, const char *szIn, std::string *szOut)
{
    if (szOut == nullptr) return 0;
    szOut->clear();
    const UssdCoding coding = ussdCodingOf(dcs);
    if (szIn == nullptr || coding == UssdCoding::Reserved) return 0;

    /* A last character without a partner is dropped, so the bytes stay inside their buffer. */
    const std::size_t count = std::strlen(szIn) / 2;
    std::vector<std::uint8_t> bytes(count + 2, 0);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = SemiByteCharsToByte(szIn[2 * i], szIn[2 * i + 1]);

    if (coding == UssdCoding::Plain) {
        /* The modem gives one hex pair per character and the text ends at a zero byte. */
        *szOut = asUtf8(reinterpret_cast<const char *>(bytes.data()));
        return 1;
    }
    if (count > 0xFFFF) return 0;
    const auto ucs2Size = static_cast<std::uint16_t>(count);
    const std::uint16_t required = UCS2ToUTF8RequiredBytes(bytes.data(), ucs2Size);
    if (required == 0) return 0;
    std::vector<std::uint8_t> utf8(required, 0);
    UCS2ToUTF8(bytes.data(), ucs2Size, utf8.data(), required);
    szOut->assign(reinterpret_cast<const char *>(utf8.data()));
    return 1;
}

int parseUssdReport(const char *line, UssdReport *report)
{
    if (line == nullptr || report == nullptr) return -1;
    *report = UssdReport{};
    std::string copy(line);
    char *cur = copy.data();
    if (at_tok_start(&cur) < 0) return -1;
    if (at_tok_nextint(&cur, &report->type) < 0) return -2;
    char *hex = nullptr;
    if (at_tok_nextstr(&cur, &hex) < 0 || hex == nullptr) return 0;
    report->hasText = true;
    int dcs = 0;
    if (at_tok_nextint(&cur, &dcs) < 0) dcs = 0;
    std::string decoded;
    if (enCodeUssdStr(static_cast<std::uint8_t>(dcs & 0xFF), hex, &decoded) == 1) {
        report->decoded = true;
        report->text = std::move(decoded);
    } else {
        report->text = asUtf8(hex);
    }
    return 0;
}

bool isSafeQuotedParameter(const char *text)
{
    if (text == nullptr) return false;
    for (const char *p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F || c == '"' || c == ';' || c == '\\') return false;
    }
    return true;
}

/* A USSD string is at most 182 characters of the default alphabet (23.038 §6.1.2.3). */
constexpr size_t kMaxUssdLength = 182;

bool isUssdString(const char *text)
{
    return isSafeQuotedParameter(text) && text[0] != '\0' && std::strlen(text) <= kMaxUssdLength;
}

/* ------------------------------------------------------------------ handlers */

std::optional<std::string> requestText(const void *data, size_t datalen)
{
    if (data == nullptr) return std::nullopt;
    const char *text = static_cast<const char *>(data);
    return std::string(text, strnlen(text, datalen));
}

namespace {

/* A get-input answer may be a hidden entry (a PIN or password, TS 102.223 GET INPUT qualifier
 * "user input not revealed"): its text never reaches the log. */
std::string loggableTerminalResponse(const char *text)
{
    std::string shown(text);
    if (shown.size() > 30 && pairAt(text, 24, "8d")) shown.replace(30, std::string::npos, "****");
    return shown;
}

std::string loggableInputCommand(const std::string &command)
{
    const std::size_t comma = command.find(',');
    return comma == std::string::npos ? command : command.substr(0, comma + 1) + "****";
}

/* Envelopes and terminal responses reach the card as the data of one APDU, at most 255 bytes
 * (TS 102.221 §10.1.4: Lc is one byte). */
constexpr size_t kMaxToolkitApduOctets = 255;

void requestSendUSSD(void *data, size_t datalen, RIL_Token t)
{
    const std::optional<std::string> text = requestText(data, datalen);
    const char *ussd = text ? text->c_str() : nullptr;
    /* The string goes into the command unchanged: a quote would end it early, a semicolon
     * start another command and a control character end the line. */
    if (!isUssdString(ussd)) {
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    /* Coding scheme 15: GSM default alphabet, language unspecified (23.038 §5). The network's
     * answer comes later as a "+CUSD:" line; the modem's final line says nothing of it. */
    const std::string cmd = std::string("AT+CUSD=1,\"") + ussd + "\",15";
    const int err = at_send_command(cmd.c_str(), nullptr);
    RIL_onRequestComplete(t, err < 0 ? RIL_E_GENERIC_FAILURE : RIL_E_SUCCESS, nullptr, 0);
}

void requestCancelUSSD(void *, size_t, RIL_Token t)
{
    ATResponseHandle resp;
    const int err = at_send_command("AT+CUSD=2", resp.out());
    RIL_onRequestComplete(t, err < 0 || !resp.ok() ? RIL_E_GENERIC_FAILURE : RIL_E_SUCCESS, nullptr, 0);
}

/* The modem takes every envelope as a menu selection. */
void requestSendEnvelop(void *data, size_t datalen, RIL_Token t)
{
    const std::optional<std::string> text = requestText(data, datalen);
    const char *envelope = text ? text->c_str() : nullptr;
    RLOGD("[STK]requestSendEnvelop: data = %s ", envelope != nullptr ? envelope : "");
    const int item = isHexPdu(envelope, kMaxToolkitApduOctets) ? envelopeMenuItem(envelope) : -1;
    if (item < 0) {
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    char cmd_select_item[32];
    std::snprintf(cmd_select_item, sizeof cmd_select_item, "AT+JSELM=%d", item);
    RLOGD("[STK]requestSendEnvelop: cmd_select_item = %s", cmd_select_item);
    /* The card's answer comes as a proactive command; only a send that got no answer fails. */
    const int err = at_send_command(cmd_select_item, nullptr);
    RIL_onRequestComplete(t, err < 0 ? RIL_E_GENERIC_FAILURE : RIL_E_SUCCESS, nullptr, 0);
}

void requestTerminalResponse(void *data, size_t datalen, RIL_Token t)
{
    const std::optional<std::string> text = requestText(data, datalen);
    if (!text || !isHexPdu(text->c_str(), kMaxToolkitApduOctets)) {
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    const char *s_Temianl_Response = text->c_str();
    RLOGD("[STK]requestTerminalResponse: data = %s ", loggableTerminalResponse(s_Temianl_Response).c_str());
    const char code = stk_code_flag.load();
    const TerminalResponsePlan plan = planTerminalResponse(s_Temianl_Response, code);

    const bool textString = std::strlen(s_Temianl_Response) >= 30 && pairAt(s_Temianl_Response, 24, "8d");
    if (textString) {
        RLOGD("[STK]requestTerminalResponse:*s_Temianl_Response = %c", s_Temianl_Response[28]);
        RLOGD("[STK]requestTerminalResponse:*(s_Temianl_Response+1) = %c", s_Temianl_Response[29]);
        RLOGD("[STK]requestTerminalResponse:stk_code_flag = %d", code);
    }

    int err = 0;
    switch (plan.kind) {
    case TerminalResponseKind::Refused:
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    case TerminalResponseKind::SelectItem:
        RLOGD("[STK]requestTerminalResponse:cmd_select_item = %s", plan.command.c_str());
        err = at_send_command(plan.command.c_str(), nullptr);
        break;
    case TerminalResponseKind::Input:
        if (pairAt(s_Temianl_Response, 28, "04")) RLOGD("[STK]requestTerminalResponse:stk_code_flag = %c", code);
        /* The characters themselves stay out of the log, like the rest of the input. */
        for (int index = 0; index < plan.inputGroups; ++index)
            RLOGD("[STK]requestTerminalResponse:number[index] = %c", '*');
        RLOGD("[STK]requestTerminalResponse:cmd_terminal_response = %s", loggableInputCommand(plan.command).c_str());
        err = at_send_command(plan.command.c_str(), nullptr);
        break;
    case TerminalResponseKind::Performed:
        /* Cleared before the send: a display text shown meanwhile sets it again. */
        if (stk_item_flag.exchange(0) == 1) err = at_send_command_no_response("AT+JDISTR", NO_RESPONSE);
        break;
    case TerminalResponseKind::UserEnded:
        if (stk_item_flag.exchange(0) == 1) err = at_send_command_no_response("AT+JBK=1", NO_RESPONSE);
        break;
    case TerminalResponseKind::Backward:
        RLOGD("[STK]requestTerminalResponse:backward to premenu.");
        err = at_send_command("AT+JBK=1", nullptr);
        break;
    case TerminalResponseKind::NoResponse:
        RIL_onUnsolicitedResponse(RIL_UNSOL_STK_SESSION_END, nullptr, 0);
        break;
    case TerminalResponseKind::Nothing:
        break;
    }
    /* As with envelopes, the card answers with its next command: only a lost send fails. */
    RIL_onRequestComplete(t, err < 0 ? RIL_E_GENERIC_FAILURE : RIL_E_SUCCESS, nullptr, 0);
}

void requestStkSendTerminalResponse(void *data, size_t datalen, RIL_Token t)
{
    RLOGD("[STK]Enter RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE");
    requestTerminalResponse(data, datalen, t);
}

/* The modem's "+JSTM:" answer is no intermediate line of a no-result command: it reaches the
 * router, which stores and reports the menu. */
void RequestSetMainMenu(void *)
{
    RLOGD("[STK]RequestSetMainMenu:Enter RequestSetMainMenu()");
    at_send_command("AT+JSTM", nullptr);
}

} // namespace

/* ------------------------------------------------------------------ SIM-ready step */

void setSTKInit()
{
    std::string menu;
    {
        std::lock_guard<std::mutex> lock(s_set_up_menu_mutex);
        const char *d0 = proactiveCommandText(s_set_up_menu);
        if (d0 != nullptr) menu = d0;
    }
    if (menu.empty()) return;
    RLOGD("[STK]onSIMReady: SIM is READY now, we can set up main menu");
    RIL_onUnsolicitedResponse(RIL_UNSOL_STK_PROACTIVE_COMMAND, menu.c_str(), menu.size());
}

/* ------------------------------------------------------------------ unsolicited actions */

namespace {

void reportProactiveCommand(const char *text)
{
    RIL_onUnsolicitedResponse(RIL_UNSOL_STK_PROACTIVE_COMMAND, text, std::strlen(text));
}

/* Stored for the report at SIM ready; reported at once when the SIM is ready already. The
 * state is read under the menu's lock, after the store: a SIM-ready step that runs meanwhile
 * reads the new menu, so the menu is reported at least once. */
void onStkMainMenu(const char *s, const char *)
{
    const char *d0 = proactiveCommandText(s);
    if (d0 == nullptr) {
        RLOGD("[STK]onUnsolicited:AT+JSTM not correct, The main menu can not set up!");
        return;
    }
    std::string menu;
    bool report;
    {
        std::lock_guard<std::mutex> lock(s_set_up_menu_mutex);
        copyPath(s_set_up_menu, sizeof s_set_up_menu, std::string_view(d0).substr(0, kSetUpMenuChars));
        RLOGD("[STK]onUnsolicited:s_set_up_menu = %s", s_set_up_menu);
        report = sState.load() == RADIO_STATE_SIM_READY;
        if (report) menu = s_set_up_menu;
    }
    if (report) reportProactiveCommand(menu.c_str());
}

void onStkSelectItem(const char *s, const char *)
{
    const char *d0 = proactiveCommandText(s);
    if (d0 == nullptr) {
        RLOGD("[STK]onUnsolicited:AT+JSTI not correct, can not display!");
        return;
    }
    RLOGD("[STK]onUnsolicited: s_select_item = %s", d0);
    reportProactiveCommand(d0);
}

void onStkSmsReport(const char *, const char *)
{
    RIL_onUnsolicitedResponse(RIL_UNSOL_STK_EVENT_NOTIFY, kStkSmsReport, std::strlen(kStkSmsReport));
    RLOGD("[STK]onUnsolicited:p_stk_sms_report = %s ", kStkSmsReport);
}

void onStkDisplayText(const char *s, const char *)
{
    if (const char *d0 = proactiveCommandText(s)) reportProactiveCommand(d0);
    stk_item_flag.store(1);
}

/* The main menu is fetched again on the event thread: an unsolicited action may not send. */
void onStkSessionEnd(const char *, const char *)
{
    RLOGD("[STK]onUnsolicited: JEND find set up main menu");
    RIL_requestTimedCallback(RequestSetMainMenu, nullptr, &TIMEVAL_STK_DELAY);
}

/* The modem writes the input's code five characters before the end of the line. */
void onStkGetInput(const char *s, const char *)
{
    if (const char *d0 = proactiveCommandText(s)) {
        reportProactiveCommand(d0);
        stk_code_flag.store(s[std::strlen(s) - 5]);
    }
    stk_item_flag.store(1);
}

void handleUSSDInfo(const char *s, const char *)
{
    UssdReport report;
    const int err = parseUssdReport(s, &report);
    if (err == -1) return;
    if (err < 0) {
        RLOGE("in handleUSSDInfo error  ");
        return;
    }
    if (report.hasText && !report.decoded) RLOGE("handleUSSDInfo decode error !!! ");
    const std::string type = std::to_string(report.type);
    const char *response[2] = {type.c_str(), report.hasText ? report.text.c_str() : nullptr};
    RLOGD(" handleUSSDInfo REPORT count:%d  ", report.hasText ? 2 : 1);
    RIL_onUnsolicitedResponse(RIL_UNSOL_ON_USSD, response, sizeof response);
}

/* The modem answers a USSD it cannot serve with this error as an unsolicited line. */
void reportUssdNotSupported(const char *, const char *)
{
    RLOGD("CUSD return +CME ERROR: 258, retry operation");
    std::string type = std::to_string(4); /* USSD type: operation not supported */
    const char *response[2] = {type.c_str(), nullptr};
    RIL_onUnsolicitedResponse(RIL_UNSOL_ON_USSD, response, sizeof response);
}

/* ------------------------------------------------------------------ module tables */

const RequestRow kOtherFunctionRequests[] = {
    {RIL_REQUEST_SEND_USSD, requestSendUSSD},
    {RIL_REQUEST_CANCEL_USSD, requestCancelUSSD},
    {RIL_REQUEST_STK_SEND_ENVELOPE_COMMAND, requestSendEnvelop},
    {RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE, requestStkSendTerminalResponse},
};

const UnsolRoute kOtherFunctionRoutes[] = {
    {"+CME ERROR: 258", reportUssdNotSupported},
    {kUssdPrefix, handleUSSDInfo},
    {kMainMenuPrefix, onStkMainMenu},
    {kSelectItemPrefix, onStkSelectItem},
    {kSmsReportPrefix, onStkSmsReport},
    {kDisplayTextPrefix, onStkDisplayText},
    {kSessionEndPrefix, onStkSessionEnd},
    {kGetInputPrefix, onStkGetInput},
};

} // namespace

extern const RilModule other_function_module = {"other_function", rowsOf(kOtherFunctionRequests),
                                                rowsOf(kOtherFunctionRoutes)};

/*
 * A "+CUSD:" line as the modem might send it, read and decoded; and the same bytes decoded
 * directly under every coding scheme class; the text for the daemon is always UTF-8. Input: one
 * byte of coding scheme, the rest text.
 */
#include "ril_common.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

/* Well-formed UTF-8 (RFC 3629): what the daemon is handed, whatever the modem sent. */
bool isUtf8(const std::string &text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        std::uint32_t c = n == 1 ? b : b & (0xFFu >> (n + 1));
        for (std::size_t k = 1; k < n; ++k) {
            const auto cont = static_cast<unsigned char>(text[i + k]);
            if ((cont & 0xC0) != 0x80) return false;
            c = (c << 6) | (cont & 0x3Fu);
        }
        static const std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < kLeast[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) return 0;
    const std::uint8_t dcs = data[0];
    /* An exact-size copy, so any read past the terminator is caught. */
    auto *text = static_cast<char *>(std::malloc(size));
    std::memcpy(text, data + 1, size - 1);
    text[size - 1] = '\0';

    std::string decoded;
    if (enCodeUssdStr(dcs, text, &decoded) == 1) {
        if (decoded.size() > 3 * (std::strlen(text) / 2) || !isUtf8(decoded)) std::abort();
    } else if (!decoded.empty()) {
        std::abort();
    }

    UssdReport report;
    const std::string line = std::string("+CUSD: ") + text;
    const int err = parseUssdReport(line.c_str(), &report);
    if (err != 0 && err != -2) std::abort();
    if (err == 0 && !report.hasText && !report.text.empty()) std::abort();
    if (err == 0 && !isUtf8(report.text)) std::abort();
    (void)parseUssdReport(text, &report);
    (void)isSafeQuotedParameter(text);
    std::free(text);
    return 0;
}

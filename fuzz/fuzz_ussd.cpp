/*
 * A "+CUSD:" line as the modem might send it, read and decoded; and the same bytes decoded
 * directly under every coding scheme class. Input: one byte of coding scheme, the rest text.
 */
#include "ril_common.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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
        if (decoded.size() > 3 * (std::strlen(text) / 2)) std::abort();
    } else if (!decoded.empty()) {
        std::abort();
    }

    UssdReport report;
    const std::string line = std::string("+CUSD: ") + text;
    const int err = parseUssdReport(line.c_str(), &report);
    if (err != 0 && err != -2) std::abort();
    if (err == 0 && !report.hasText && !report.text.empty()) std::abort();
    (void)parseUssdReport(text, &report);
    (void)isSafeQuotedParameter(text);
    std::free(text);
    return 0;
}

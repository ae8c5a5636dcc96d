/*
 * The SIM module's converters fed arbitrary modem lines and arbitrary records from the
 * platform. Input: one byte choosing the converter, the rest the text (the phonebook entry's
 * text is also read as the lines of a range read's answer). Whatever the text, a built record is
 * 56 hex characters, and neither a phonebook write nor the character set read from the modem
 * carries anything that would end or escape its quoted parameters.
 */
#include "sim.h"

#include "fuzz_lines.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void require(bool ok)
{
    if (!ok) std::abort();
}

void checkRecord(const PbEntry &entry, bool nameIsAlpha)
{
    char record[ADN_RECORD_CHARS + 1];
    std::memset(record, 'x', sizeof record);
    if (!buildAdnRecord(entry, nameIsAlpha, record)) return;
    require(std::strlen(record) == ADN_RECORD_CHARS && isHexText(record));
    PbWrite w{};
    if (parseAdnRecordForWrite(record, &w) && !w.erase) require(w.number.size() <= ADN_MAX_DIGITS);
}

void checkWrite(const std::string &text)
{
    PbWrite w{};
    if (!parseAdnRecordForWrite(text.c_str(), &w) || w.erase) return;
    require(w.number.size() <= ADN_MAX_DIGITS && w.type >= 0 && w.type <= 0xff);
    for (char c : w.name) require(c >= 0x20 && c <= 0x7e && c != '"' && c != '\\');
    for (char c : w.number) require((c >= '0' && c <= '9') || c == '*' || c == '#');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *line = text.c_str(); /* stops at an embedded NUL, as the channel's lines do */
    switch (data[0] % 6) {
    case 0: {
        PbEntry entry{};
        if (parseCpbrEntry(line, &entry)) {
            checkRecord(entry, false);
            checkRecord(entry, true);
        }
        /* The same text as the lines of a range read's answer. */
        std::vector<std::string> lines = fuzzLines(text);
        std::vector<ATLine> chain(lines.size());
        for (size_t i = 0; i < lines.size(); ++i)
            chain[i] = {i + 1 < lines.size() ? &chain[i + 1] : nullptr, lines[i].data()};
        const std::vector<PbSlot> slots = parseCpbrBlock(chain.data(), 1, 20);
        require(slots.size() == 20);
        for (size_t i = 0; i < slots.size(); ++i)
            if (slots[i].state == PbSlot::Filled) {
                require(slots[i].entry.index == static_cast<int>(i) + 1);
                checkRecord(slots[i].entry, false);
            }
        break;
    }
    case 1: {
        PbIndexRange r{};
        if (parseCpbrRange(line, &r)) require(r.first >= 0 && r.last >= 0 && r.last <= PB_MAX_LOCATION);
        const std::string header = adnFileHeader(r.last - r.first + 1);
        require(header.empty() || header.size() == 30);
        break;
    }
    case 2: checkWrite(line); break;
    case 3: {
        std::string digits;
        int type = -1;
        number_CrsmToCpbr(line, digits, &type);
        std::string part;
        if (number_CpbrToCrsm(line, 129, part)) require(part.size() <= ADN_RECORD_CHARS - ADN_ALPHA_CHARS);
        break;
    }
    case 4: {
        std::string s = line;
        const std::string before = s;
        if (!UCS2_To_ASCII(s)) require(s == before);
        else require(s.size() * 2 == before.size());
        break;
    }
    default: {
        CrsmAnswer a{};
        PinPukRetries r{};
        int status;
        (void)parseCrsmLine(line, &a);
        (void)parsePinPukRetries(line, &r);
        (void)parseClckStatus(line, &status);
        std::string charset;
        if (parseCscsAnswer(line, &charset)) {
            /* goes back into AT+CSCS="..." unchanged: nothing that ends the string or command */
            require(!charset.empty() && charset.size() <= 16);
            for (char c : charset) require(std::isalnum(static_cast<unsigned char>(c)) || c == '-');
        }
        break;
    }
    }
    return 0;
}

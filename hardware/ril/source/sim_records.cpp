/*
 * The SIM module's pure converters: the modem's SIM and phonebook answer lines to records, and
 * phonebook entries to and from the ADN records the platform reads and writes (3GPP TS 51.011
 * §10.5.1). No I/O: tests and fuzz targets drive them with captured lines.
 */
#include "sim.h"

#include "atchannel.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

extern const char kEmptyAdnRecord[] = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";
static_assert(sizeof kEmptyAdnRecord == ADN_RECORD_CHARS + 1, "an ADN record is 56 hex characters");

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isF(char c)
{
    return c == 'f' || c == 'F';
}

/* The length byte of a record without a number (51.011 §10.5.1 leaves unused bytes 0xFF); such a
 * name goes to the phonebook with an empty number of the unknown type (27.007 §8.14). */
constexpr int kNoNumberLength = 0xff;
constexpr int kTypeUnknown = 129;

constexpr size_t kMaxCharsetName = 16;

/* Single-byte alpha identifiers are in the GSM 7-bit default alphabet (3GPP TS 23.038 §6.2.1),
 * which shares with ASCII the blank, digits, letters and most punctuation, but not "$", "@",
 * "[\\]^_`{|}~" or anything above 0x7E: a name holding those keeps its UCS2 coding. */
bool isSameInGsmAlphabet(int c)
{
    return (c >= 0x20 && c <= 0x7a && c != 0x24 && c != 0x40 && !(c >= 0x5b && c <= 0x60));
}

/* A writable copy of an answer line for the tokenizer, positioned after its prefix. */
struct TokLine {
    std::string text;
    char *cur;
    explicit TokLine(const char *line) : text(line != nullptr ? line : ""), cur(&text[0]) {}
    bool start() { return !text.empty() && at_tok_start(&cur) >= 0; }
};

} // namespace

bool isHexText(const std::string &s)
{
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool parsePinPukRetries(const char *line, PinPukRetries *out)
{
    TokLine l(line);
    PinPukRetries r{};
    if (!l.start() || at_tok_nextint(&l.cur, &r.pin) < 0 || at_tok_nextint(&l.cur, &r.puk) < 0) return false;
    *out = r;
    return true;
}

bool parseClckStatus(const char *line, int *status)
{
    TokLine l(line);
    return l.start() && at_tok_nextint(&l.cur, status) >= 0;
}

bool parseCrsmLine(const char *line, CrsmAnswer *out)
{
    TokLine l(line);
    CrsmAnswer a{};
    if (!l.start() || at_tok_nextint(&l.cur, &a.sw1) < 0 || at_tok_nextint(&l.cur, &a.sw2) < 0) return false;
    if (at_tok_hasmore(&l.cur)) {
        char *response = nullptr;
        if (at_tok_nextstr(&l.cur, &response) < 0) return false;
        a.hasResponse = true;
        a.response = response;
    }
    *out = std::move(a);
    return true;
}

bool parseCpbrRange(const char *line, PbIndexRange *out)
{
    if (line == nullptr) return false;
    const char *open = std::strchr(line, '(');
    const char *dash = open != nullptr ? std::strchr(open, '-') : nullptr;
    const char *close = dash != nullptr ? std::strchr(dash, ')') : nullptr;
    if (close == nullptr) return false;
    /* Bounded decimal reads: the index range is small, and the text is the modem's. */
    auto readIndex = [](const char *p, const char *end, int *value) {
        long v = 0;
        const char *q = p;
        for (; q < end && *q >= '0' && *q <= '9'; ++q) {
            v = v * 10 + (*q - '0');
            if (v > PB_MAX_LOCATION) return false;
        }
        *value = static_cast<int>(v);
        return q > p;
    };
    PbIndexRange r{};
    if (!readIndex(open + 1, dash, &r.first) || !readIndex(dash + 1, close, &r.last)) return false;
    *out = r;
    return true;
}

bool parseCpbrEntry(const char *line, PbEntry *out)
{
    TokLine l(line);
    PbEntry e{};
    char *number = nullptr;
    char *name = nullptr;
    if (!l.start() || at_tok_nextint(&l.cur, &e.index) < 0 || at_tok_nextstr(&l.cur, &number) < 0 ||
        at_tok_nextint(&l.cur, &e.type) < 0 || at_tok_nextstr(&l.cur, &name) < 0)
        return false;
    e.number = number;
    e.name = name;
    *out = std::move(e);
    return true;
}

std::vector<PbSlot> parseCpbrBlock(const ATLine *lines, int first, int last)
{
    if (first < 1 || last < first || last > PB_MAX_LOCATION) return {};
    std::vector<PbSlot> slots(static_cast<size_t>(last - first + 1), PbSlot{PbSlot::Empty, {}});
    std::vector<bool> listed(slots.size(), false);
    bool lost = false; /* a line whose location is unknown */
    for (const ATLine *l = lines; l != nullptr; l = l->p_next) {
        TokLine t(l->line);
        int index = 0;
        if (!t.start() || at_tok_nextint(&t.cur, &index) < 0) {
            lost = true;
            continue;
        }
        if (index < first || index > last) continue;
        const size_t at = static_cast<size_t>(index - first);
        PbEntry entry{};
        const bool parsed = parseCpbrEntry(l->line, &entry);
        slots[at] = listed[at] || !parsed ? PbSlot{PbSlot::Unreadable, {}} : PbSlot{PbSlot::Filled, std::move(entry)};
        listed[at] = true;
    }
    if (lost)
        for (size_t i = 0; i < slots.size(); ++i)
            if (!listed[i]) slots[i].state = PbSlot::Unreadable;
    return slots;
}

bool number_CpbrToCrsm(const char *number, int type, std::string &out)
{
    if (number == nullptr || type < 0 || type > 0xff) return false;
    std::string digits;
    for (const char *p = number; *p != '\0'; ++p) {
        if (*p >= '0' && *p <= '9')
            digits.push_back(*p);
        else if (*p == '*')
            digits.push_back('A');
        else if (*p == '#')
            digits.push_back('B');
        if (digits.size() > ADN_MAX_DIGITS) return false;
    }
    std::string swapped;
    for (size_t i = 0; i < digits.size(); i += 2) {
        swapped.push_back(i + 1 < digits.size() ? digits[i + 1] : 'F');
        swapped.push_back(digits[i]);
    }
    char head[12]; /* two hex bytes; sized for any unsigned, which g++ assumes on 32-bit */
    std::snprintf(head, sizeof head, "%02x%02x", static_cast<unsigned>(swapped.size() / 2 + 1),
                  static_cast<unsigned>(type));
    out = head + swapped;
    return true;
}

void number_CrsmToCpbr(const char *numberPart, std::string &digits, int *type)
{
    if (numberPart == nullptr) return;
    digits.clear();
    const size_t len = std::strlen(numberPart);
    if (len < 2 || hexValue(numberPart[0]) < 0 || hexValue(numberPart[1]) < 0) return;
    const int count = hexValue(numberPart[0]) * 16 + hexValue(numberPart[1]);
    auto digitOf = [](char c) -> char {
        if (c == 'a' || c == 'A') return '*';
        if (c == 'b' || c == 'B') return '#';
        return c;
    };
    for (int k = 0; k < count; ++k) {
        const size_t at = 2 + 2 * static_cast<size_t>(k);
        if (at + 1 >= len) break;
        const char hi = numberPart[at];
        const char lo = numberPart[at + 1];
        if (k == 0) {
            if (hexValue(hi) >= 0 && hexValue(lo) >= 0) *type = hexValue(hi) * 16 + hexValue(lo);
            continue;
        }
        if (isF(hi)) {
            if (!isF(lo)) digits.push_back(digitOf(lo));
        } else {
            digits.push_back(digitOf(lo));
            digits.push_back(digitOf(hi));
        }
    }
}

int UCS2_To_ASCII(std::string &text)
{
    if (text.empty() || text.size() % 4 != 0) return 0;
    std::string reduced;
    for (size_t i = 0; i < text.size(); i += 4) {
        if (text[i] != '0' || text[i + 1] != '0') return 0;
        const int c = hexValue(text[i + 2]) * 16 + hexValue(text[i + 3]);
        if (c < 0 || !isSameInGsmAlphabet(c)) return 0;
        reduced.append(text, i + 2, 2);
    }
    text = reduced;
    return 1;
}

bool buildAdnRecord(const PbEntry &entry, bool nameIsAlpha, char record[ADN_RECORD_CHARS + 1])
{
    std::string numberPart;
    if (!number_CpbrToCrsm(entry.number.c_str(), entry.type, numberPart)) return false;
    /* The alpha identifier is hex text in the record: a name that is not would make the whole
     * record unreadable. */
    if (!isHexText(entry.name) || entry.name.size() % 2 != 0) return false;

    std::string alpha = entry.name;
    if (!nameIsAlpha && !UCS2_To_ASCII(alpha)) alpha = "80" + entry.name;
    if (alpha.size() > ADN_ALPHA_CHARS) alpha.resize(ADN_ALPHA_CHARS);

    std::memcpy(record, kEmptyAdnRecord, ADN_RECORD_CHARS);
    std::memcpy(record, alpha.data(), alpha.size());
    std::memcpy(record + ADN_ALPHA_CHARS, numberPart.data(), numberPart.size());
    record[ADN_RECORD_CHARS] = '\0';
    return true;
}

bool parseAdnRecordForWrite(const char *record, PbWrite *out)
{
    if (record == nullptr) return false;
    const std::string text(record);
    if (text.size() != ADN_RECORD_CHARS || !isHexText(text)) return false;
    PbWrite w{};
    if (text.compare(0, 2, "80") == 0) {
        /* UCS2 characters after the "80", four hex characters each, up to the "FFFF" padding;
         * 13 bytes hold six of them. */
        w.ucs2 = true;
        for (size_t i = 2; i + 4 <= ADN_ALPHA_CHARS; i += 4) {
            std::string group = text.substr(i, 4);
            if (isF(group[0]) && isF(group[1]) && isF(group[2]) && isF(group[3])) break;
            for (char &c : group)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            w.name += group;
        }
    } else {
        /* Single-byte characters up to the "FF" padding. They go inside a quoted parameter in
         * the IRA set: only those that read the same there and end no string pass. */
        for (size_t i = 0; i + 2 <= ADN_ALPHA_CHARS && !isF(text[i]); i += 2) {
            const int byte = hexValue(text[i]) * 16 + hexValue(text[i + 1]);
            if (!isSameInGsmAlphabet(byte) || byte == '"') return false;
            w.name.push_back(static_cast<char>(byte));
        }
        /* A semicolon ends the command on a modem that does not honour quotes: such a name goes
         * in UCS2, where every character is hex digits. */
        if (w.name.find(';') != std::string::npos) {
            static const char kHexDigits[] = "0123456789ABCDEF";
            std::string ucs2;
            for (unsigned char c : w.name) ucs2 += {'0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
            w.name = ucs2;
            w.ucs2 = true;
        }
    }
    const char *numberPart = text.c_str() + ADN_ALPHA_CHARS;
    const int length = hexValue(numberPart[0]) * 16 + hexValue(numberPart[1]);
    if (length == kNoNumberLength) {
        w.type = kTypeUnknown;
    } else {
        /* A longer length would take the capability and extension bytes for digits. */
        if (length > ADN_MAX_NUMBER_BYTES + 1) return false;
        w.type = -1;
        number_CrsmToCpbr(numberPart, w.number, &w.type);
        if (w.type < 0) return false;
    }
    for (char c : w.number)
        if (!((c >= '0' && c <= '9') || c == '*' || c == '#')) return false;
    /* The platform writes a contact without a name (or clears a name) with an empty alpha
     * identifier: only a record with neither name nor number frees the location. */
    w.erase = w.name.empty() && w.number.empty();
    *out = std::move(w);
    return true;
}

bool parseCscsAnswer(const char *line, std::string *charset)
{
    TokLine l(line);
    char *name = nullptr;
    if (!l.start() || at_tok_nextstr(&l.cur, &name) < 0) return false;
    /* The names of 27.007 §5.5 ("IRA", "UCS2", "8859-1", "UTF-8", ...): letters, digits and
     * hyphens; anything else would not go back into a quoted parameter unchanged. */
    const size_t n = std::strlen(name);
    if (n == 0 || n > kMaxCharsetName) return false;
    for (const char *p = name; *p != '\0'; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '-') return false;
    *charset = name;
    return true;
}

std::string adnFileHeader(int count)
{
    if (count <= 0 || count > 0xffff / ADN_RECORD_BYTES) return {};
    char header[31];
    std::snprintf(header, sizeof header, "0000%04x6F3A040011F0220102011C",
                  static_cast<unsigned>(count * ADN_RECORD_BYTES));
    return header;
}


// The SIM card: its lock state as +CPIN reports it (27.007 §8.3), PIN and PUK entry with retry
// counters and the maker's "+JPINPUK=?", "+CPWD" and "+CLCK" (§7.4, §7.5), "+CRSM" over a few
// elementary files (§8.18, 3GPP TS 51.011), "+CSCS" (§5.5) and the phonebook "+CPBS", "+CPBR",
// "+CPBW" (§8.11-8.14) with the maker's "+JCPBR=?".
#include "sim_card_model.h"

#include "command_helpers.h"
#include "service_area.h"

#include <cstdio>

namespace modemsim {

namespace {

// Plays the SIM card's part in AT commands and control commands. The tables near the end map names
// to handlers; sim_card_area publishes them together with a status function. Handlers keep no
// state of their own: lock state is in ModemState::sim, and codes, counters, locks, phonebook and
// character set are in ModemState::card, so a control command changes what the next AT command
// answers. Commands that need an unlocked card call require_sim_ready before they read parameters.
// Phonebook names are stored as UTF-8 and converted at the edge, according to +CSCS.
constexpr int kPinRetries = 3;
constexpr int kPukRetries = 10;
// Counts characters of the number as typed, a leading "+" included.
constexpr int kNumberLength = 40;
// Counted in UTF-16 units after decoding, not in UTF-8 bytes, so "Zoë" uses 3 of the 14 places
// although it takes 4 bytes.
constexpr int kTextLength = 14;

// A parameter given quoted or not ("1234" and 1234 both reach +CPIN on real modems).
std::string plain(const std::string &arg)
{
    std::optional<std::string> u = unquote(arg);
    return u ? *u : arg;
}

// The format check runs before a code is compared, so that a malformed code is a parameter error
// and costs no try.
bool is_code(const std::string &s)
{
    if (s.size() < 4 || s.size() > 8) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A wrong PIN costs one try; the last one blocks the PIN behind the PUK.
AtReply wrong_pin(ModemState &m)
{
    // The counter may already be 0 here, because sim-retries can set it without changing the lock
    // state; the guard keeps it from going negative.
    if (m.card.pin_retries > 0) --m.card.pin_retries;
    // The try that uses up the counter is still answered as an incorrect password; the PUK state
    // shows from the next command on. Starting at 3, the third wrong PIN in a row gets here.
    if (m.card.pin_retries == 0) m.sim = SimState::Puk;
    return AtReply::cme(kCmeIncorrectPassword);
}

// ---- text: UTF-8 names shown in IRA or as UCS2 hex --------------------------------------------

std::u16string utf16_of(const std::string &utf8)
{
    // Decodes by the lead byte, which gives the sequence length and the first payload bits. "é" is
    // C3 A9: C3 leaves 3 with n = 2, then (3 << 6) | 0x29 = 0xE9. Input is not validated: a stray
    // continuation byte passes as its own value.
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        char32_t cp = c;
        size_t n = 1;
        if (c >= 0xf0) cp = c & 0x07, n = 4;
        else if (c >= 0xe0) cp = c & 0x0f, n = 3;
        else if (c >= 0xc0) cp = c & 0x1f, n = 2;
        // The second bound stops at the end of the string, so a sequence cut short does not read
        // past it.
        for (size_t k = 1; k < n && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3f);
        // A code point above 0xFFFF becomes one "?" rather than a surrogate pair, so one such
        // character counts as one unit against kTextLength.
        out.push_back(cp > 0xffff ? u'?' : static_cast<char16_t>(cp));
        i += n;
    }
    return out;
}

// Encodes each unit by its size in one, two or three bytes: 0x41 stays 41, 0xE9 becomes C3 A9 and
// 0x20AC becomes E2 82 AC.
std::string utf8_of(const std::u16string &text)
{
    std::string out;
    for (char16_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xe0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

// `digits` is a minimum width, filled with zeros: hex_of(0xEB, 4) gives "00EB", while a larger
// value prints longer. The buffer holds the eight digits of a 32-bit value and the terminator.
std::string hex_of(unsigned value, int digits)
{
    char buf[9];
    std::snprintf(buf, sizeof buf, "%0*X", digits, value);
    return buf;
}

std::optional<std::u16string> utf16_from_hex(const std::string &hex)
{
    // Four hex digits make one unit, so any other length is refused as a whole. An empty string
    // passes and gives empty text.
    if (hex.size() % 4 != 0) return std::nullopt;
    std::u16string out;
    for (size_t i = 0; i < hex.size(); i += 4) {
        unsigned v = 0;
        for (size_t k = 0; k < 4; ++k) {
            char c = hex[i + k];
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
            if (d < 0) return std::nullopt;
            // Shifts in one hex digit at a time, the most significant first: "00EB" goes 0, 0, 14,
            // 235.
            v = v * 16 + static_cast<unsigned>(d);
        }
        out.push_back(static_cast<char16_t>(v));
    }
    return out;
}

// Outside UCS2 the result is plain ASCII with "?" for the rest, for GSM just as for IRA. "Zoë"
// gives "Zo?", or "005A006F00EB" in UCS2.
std::string text_in(const std::string &cscs, const std::string &utf8)
{
    const std::u16string u = utf16_of(utf8);
    std::string out;
    if (cscs != "UCS2") {
        // A double quote is replaced as well, since it would end the quoted string parameter in
        // the answer line.
        for (char16_t c : u) out.push_back(c < 0x80 && c != u'"' ? static_cast<char>(c) : '?');
        return out;
    }
    for (char16_t c : u) out += hex_of(c, 4);
    return out;
}

std::optional<std::string> text_from(const std::string &cscs, const std::string &text)
{
    // Outside UCS2 the bytes are taken as they come and the conversion cannot fail; nullopt comes
    // from bad hex alone.
    if (cscs != "UCS2") return text;
    std::optional<std::u16string> u = utf16_from_hex(text);
    if (!u) return std::nullopt;
    return utf8_of(*u);
}

// A name as the modem shows it in the current character set; with "+JCPBR" and UCS2 the name is
// coded as an ADN alpha identifier (51.011 annex B): single bytes when it is plain ASCII, else
// "80" and UCS2.
std::string shown_name(const SimCardModel &card, const std::string &utf8)
{
    if (card.cscs != "UCS2" || !card.jcpbr) return text_in(card.cscs, utf8);
    const std::u16string u = utf16_of(utf8);
    bool ascii = true;
    // One character outside ASCII switches the whole name to the "80" form. "Bob" gives "426F62",
    // "Zoë" gives "80005A006F00EB", and an empty name stays empty without the prefix.
    for (char16_t c : u) ascii = ascii && c < 0x80;
    std::string hex = ascii ? "" : "80";
    for (char16_t c : u) hex += ascii ? hex_of(c, 2) : hex_of(c, 4);
    return hex;
}

// The ADN coding of shown_name is for output; a name being written is read as ordinary UCS2 hex
// even while jcpbr is on.
std::optional<std::string> name_from_parameter(const SimCardModel &card, const std::string &text)
{
    return text_from(card.cscs, text);
}

// ---- PIN, PUK, locks ---------------------------------------------------------------------------

AtReply handle_cpin(ModemState &m, const AtCommand &c)
{
    switch (c.form) {
    case AtForm::Query:
        switch (m.sim) {
        case SimState::Ready: return AtReply::ok({"+CPIN: READY"});
        case SimState::Pin: return AtReply::ok({"+CPIN: SIM PIN"});
        case SimState::Puk: return AtReply::ok({"+CPIN: SIM PUK"});
        case SimState::PhNet: return AtReply::ok({"+CPIN: PH-NET PIN"});
        case SimState::Absent: return AtReply::cme(kCmeSimNotInserted);
        }
        break;
    case AtForm::Test: return AtReply::ok();
    case AtForm::Set: {
        std::vector<std::string> a = split_args(c.args);
        if (a.empty() || a.size() > 2) return bad_parameters();
        const std::string code = plain(a[0]);
        switch (m.sim) {
        case SimState::Absent: return AtReply::cme(kCmeSimNotInserted);
        case SimState::Ready:
        case SimState::PhNet: return AtReply::cme(kCmeOperationNotAllowed);  // no PIN asked for
        case SimState::Pin:
            // Checked before the comparison, so a code of the wrong length or with letters leaves
            // the counter alone.
            if (!is_code(code)) return bad_parameters();
            if (code != m.card.pin) return wrong_pin(m);
            // A right PIN restores the full number of tries, so only wrong entries in a row lead
            // to the PUK.
            m.card.pin_retries = kPinRetries;
            m.sim = SimState::Ready;
            return AtReply::ok();
        case SimState::Puk: {
            // The PUK state needs both the PUK and a new PIN. Both are checked for format first,
            // so a bad new PIN does not cost a PUK try.
            if (a.size() != 2 || !is_code(code) || !is_code(plain(a[1]))) return bad_parameters();
            if (code != m.card.puk) {
                if (m.card.puk_retries > 0) --m.card.puk_retries;
                // With the tenth wrong PUK in a row the state becomes Absent, and +CPIN? then
                // reports a missing SIM instead of asking for a code.
                if (m.card.puk_retries == 0) m.sim = SimState::Absent;  // the card is blocked for good
                return AtReply::cme(kCmeIncorrectPassword);
            }
            // The PUK sets the new PIN without asking for the old one, and both counters start
            // afresh; otherwise the PIN counter would remain at 0 after unlocking.
            m.card.pin = plain(a[1]);
            m.card.pin_retries = kPinRetries;
            m.card.puk_retries = kPukRetries;
            m.sim = SimState::Ready;
            return AtReply::ok();
        }
        }
        break;
    }
    case AtForm::Action: break;
    }
    return AtReply::error();
}

// The maker's counters: "+JPINPUK: <PIN retries>,<PUK retries>".
AtReply handle_jpinpuk(ModemState &m, const AtCommand &c)
{
    // The counters are the answer to the "=?" form, which for most other commands lists the
    // allowed values. They can be read while the card waits for a PIN or PUK, as there is no
    // require_sim_ready here.
    if (c.form != AtForm::Test) return AtReply::error();
    if (m.sim == SimState::Absent) return AtReply::cme(kCmeSimNotInserted);
    return AtReply::ok({"+JPINPUK: " + std::to_string(m.card.pin_retries) + "," + std::to_string(m.card.puk_retries)});
}

// Includes the group codes AB, AG and AC, which have no entry of their own in the locks map.
bool is_barring(const std::string &facility)
{
    return facility == "AO" || facility == "OI" || facility == "OX" || facility == "AI" || facility == "IR" ||
           facility == "AB" || facility == "AG" || facility == "AC";
}

// Checks the password of a facility; a wrong PIN or PIN2 costs a try.
std::optional<AtReply> check_facility_password(ModemState &m, const std::string &facility, const std::string &password)
{
    // An empty result means the password is right; otherwise the result is the answer to send.
    // "SC" checks the PIN, while "P2" and "FD" check PIN2.
    if (facility == "SC" || facility == "P2" || facility == "FD") {
        const bool pin2 = facility != "SC";
        // Once its tries are used up, even the right PIN2 is refused. This test also keeps the
        // decrement below from going under 0.
        if (pin2 && m.card.pin2_retries == 0) return AtReply::cme(kCmeSimPuk2Required);
        if (password == (pin2 ? m.card.pin2 : m.card.pin)) {
            (pin2 ? m.card.pin2_retries : m.card.pin_retries) = kPinRetries;
            return std::nullopt;
        }
        // The PIN counter is shared with +CPIN, so wrong passwords given to +CLCK or +CPWD can put
        // the card into the PUK state too.
        if (!pin2) return wrong_pin(m);
        --m.card.pin2_retries;
        return AtReply::cme(kCmeIncorrectPassword);
    }
    if (is_barring(facility)) {
        // The barring password has no retry counter; wrong ones can be repeated without effect.
        if (password == m.card.barring_password) return std::nullopt;
        return AtReply::cme(kCmeIncorrectPassword);
    }
    return AtReply::cme(kCmeOperationNotSupported);
}

AtReply handle_clck(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Test) return AtReply::ok({"+CLCK: (\"SC\",\"FD\",\"AO\",\"OI\",\"OX\",\"AI\",\"IR\",\"AB\",\"AG\",\"AC\")"});
    if (c.form != AtForm::Set) return AtReply::error();
    if (std::optional<AtReply> e = require_sim_ready(m)) return *e;
    std::vector<std::string> a = split_args(c.args);
    std::optional<std::string> facility = a.empty() ? std::nullopt : unquote(a[0]);
    std::optional<int> mode = a.size() >= 2 ? parse_int(a[1]) : std::nullopt;
    // Mode 0 switches a lock off, 1 switches it on and 2 asks for its state.
    if (!facility || !mode || *mode < 0 || *mode > 2) return bad_parameters();
    const bool barring_group = *facility == "AB" || *facility == "AG" || *facility == "AC";
    // This test must come before the uses of locks[...] below, since operator[] would add an
    // unknown facility to the map and it would then show up in the status.
    if (!m.card.locks.count(*facility) && !barring_group) return AtReply::cme(kCmeOperationNotSupported);
    // Answered before the password is looked at, so a query needs none and costs no try.
    if (*mode == 2) {
        if (barring_group) return bad_parameters();
        return AtReply::ok({"+CLCK: " + std::to_string(m.card.locks[*facility] ? 1 : 0)});
    }
    std::optional<std::string> password = a.size() >= 3 ? unquote(a[2]) : std::nullopt;
    if (!password) return bad_parameters();
    if (std::optional<AtReply> e = check_facility_password(m, *facility, *password)) return *e;
    // A group can only be switched off: mode 0 clears each barring lock in the map and leaves SC
    // and FD alone. Mode 1 is refused, but only after the password check.
    if (barring_group) {
        if (*mode == 0)
            for (auto &[name, on] : m.card.locks)
                if (is_barring(name)) on = false;
        return *mode == 0 ? AtReply::ok() : bad_parameters();
    }
    m.card.locks[*facility] = *mode == 1;
    return AtReply::ok();
}

AtReply handle_cpwd(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Test) return AtReply::ok({"+CPWD: (\"SC\",8),(\"P2\",8),(\"AB\",4)"});
    if (c.form != AtForm::Set) return AtReply::error();
    if (std::optional<AtReply> e = require_sim_ready(m)) return *e;
    std::vector<std::string> a = split_args(c.args);
    std::optional<std::string> facility = a.size() == 3 ? unquote(a[0]) : std::nullopt;
    std::optional<std::string> old_pwd = a.size() == 3 ? unquote(a[1]) : std::nullopt;
    std::optional<std::string> new_pwd = a.size() == 3 ? unquote(a[2]) : std::nullopt;
    if (!facility || !old_pwd || !new_pwd) return bad_parameters();
    if (*facility == "SC" || *facility == "P2") {
        // The new code is checked before the old one, so a malformed new PIN does not use up a
        // try.
        if (!is_code(*new_pwd)) return bad_parameters();
        // The PIN can be changed only while its protection is on; with the SC lock off the command
        // is refused before the password is compared.
        if (*facility == "SC" && !m.card.locks["SC"]) return AtReply::cme(kCmeOperationNotAllowed);
        if (std::optional<AtReply> e = check_facility_password(m, *facility, *old_pwd)) return *e;
        (*facility == "SC" ? m.card.pin : m.card.pin2) = *new_pwd;
        return AtReply::ok();
    }
    if (is_barring(*facility)) {
        // Barring codes share one password, so changing it under "AO" changes it for "AI" and the
        // groups as well.
        if (std::optional<AtReply> e = check_facility_password(m, *facility, *old_pwd)) return *e;
        m.card.barring_password = *new_pwd;
        return AtReply::ok();
    }
    return AtReply::cme(kCmeOperationNotSupported);
}

// ---- elementary files ----------------------------------------------------------------------------

// Digits as swapped BCD, "F" filling the last odd nibble (51.011 §10.1.1, §10.3.2).
std::string swapped_bcd(const std::string &digits)
{
    std::string out;
    for (size_t i = 0; i < digits.size(); i += 2) {
        // The second digit of each pair goes first: "123" becomes "21F3".
        out.push_back(i + 1 < digits.size() ? digits[i + 1] : 'F');
        out.push_back(digits[i]);
    }
    return out;
}

// `body` has two hex characters per byte, so sizes and offsets in bytes are doubled when they
// index it.
struct ElementaryFile {
    int id;
    bool linear;     // linear fixed (records) or transparent
    std::string body;  // hex; for a linear file one record
};

// The files are built from the model for each +CRSM, so a changed identity shows at once. A
// 15-digit IMSI gives length (15 + 2) / 2 = 8; with the "9" in front there are 16 digits, which
// fill exactly those 8 bytes.
std::vector<ElementaryFile> elementary_files(const ModemState &m)
{
    // EF_IMSI (51.011 §10.3.2): length, then "9" (odd count) and the first digit, then the rest.
    std::string imsi_body = hex_of(static_cast<unsigned>((m.id.imsi.size() + 2) / 2), 2) +
                            swapped_bcd(std::string("9") + m.id.imsi);
    std::string spn_body = "01";
    // The name starts at the second byte and is padded with FF to 17 bytes (34 hex characters).
    // The cast keeps a byte above 7F from being sign-extended into more than two digits.
    for (char ch : m.card.spn) spn_body += hex_of(static_cast<unsigned char>(ch), 2);
    while (spn_body.size() < 34) spn_body += "FF";
    std::string digits;
    for (char ch : m.card.msisdn)
        if (ch >= '0' && ch <= '9') digits.push_back(ch);
    // The 28 "F" are an empty 14-byte name. The length byte counts the type byte and the packed
    // digits: 13 digits take 7 bytes, so it is 08. The "+" survives only as type 91 instead of 81,
    // and padding brings the record to 28 bytes.
    std::string msisdn_body = std::string(28, 'F') + hex_of(static_cast<unsigned>((digits.size() + 1) / 2 + 1), 2) +
                              (m.card.msisdn.starts_with("+") ? "91" : "81") + swapped_bcd(digits);
    while (msisdn_body.size() < 56) msisdn_body += "F";
    return {
        {0x2FE2, false, swapped_bcd(m.card.iccid)},
        {0x6F07, false, imsi_body},
        {0x6F46, false, spn_body},
        {0x6F40, true, msisdn_body},
    };
}

// The GET RESPONSE header of an EF (51.011 §9.2.1).
std::string ef_header(const ElementaryFile &f)
{
    // A linear file here has a single record, so the file size and the record length are the same
    // number: the 28-byte number file reports 001C as size and 1C as record length.
    const unsigned size = static_cast<unsigned>(f.body.size() / 2);
    return "0000" + hex_of(size, 4) + hex_of(static_cast<unsigned>(f.id), 4) + "04001100220102" +
           (f.linear ? "01" + hex_of(size, 2) : std::string("0000"));
}

// Status bytes are written in decimal: 0x6A, 0x82 gives "+CRSM: 106,130". The quoted response is
// left out when empty.
std::string sw(int sw1, int sw2, const std::string &response = {})
{
    return "+CRSM: " + std::to_string(sw1) + "," + std::to_string(sw2) + (response.empty() ? "" : ",\"" + response + "\"");
}

AtReply handle_crsm(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Test) return AtReply::ok();
    if (c.form != AtForm::Set) return AtReply::error();
    if (std::optional<AtReply> e = require_sim_ready(m)) return *e;
    std::vector<std::string> a = split_args(c.args);
    std::vector<int> v;
    // Parameters after the fifth are not parsed as numbers, since +CRSM has text there (data and
    // path). Missing ones among the first five count as 0.
    for (size_t i = 0; i < a.size() && i < 5; ++i) {
        std::optional<int> n = parse_int(a[i]);
        if (!n) return bad_parameters();
        v.push_back(*n);
    }
    if (v.empty()) return bad_parameters();
    while (v.size() < 5) v.push_back(0);
    const int command = v[0], fileid = v[1], p1 = v[2], p2 = v[3], p3 = v[4];
    // Answered before the file lookup, so it succeeds whatever file id is given.
    if (command == 242) return AtReply::ok({sw(144, 0)});  // STATUS
    for (const ElementaryFile &f : elementary_files(m)) {
        // File ids arrive as decimal numbers: 28423 is 0x6F07, the IMSI file.
        if (f.id != fileid) continue;
        const int size = static_cast<int>(f.body.size() / 2);
        switch (command) {
        case 192: return AtReply::ok({sw(144, 0, ef_header(f))});
        case 176: {  // READ BINARY
            if (f.linear) return AtReply::ok({sw(0x69, 0x81)});  // command incompatible with file structure
            // P1 is the high byte of the offset and P2 the low byte, so 1 and 4 mean byte 260.
            const int offset = p1 * 256 + p2;
            // A length of 0 asks for the rest of the file. It can come out as zero or less for an
            // offset past the end, but the next test returns before it is used.
            const int length = p3 == 0 ? size - offset : p3;
            if (offset >= size) return AtReply::ok({sw(0x6B, 0)});
            // Asking for too much returns no data but names the number of bytes left: 10 bytes
            // from offset 4 of the 10-byte ICCID file give "+CRSM: 103,6".
            if (offset + length > size) return AtReply::ok({sw(0x67, size - offset)});
            return AtReply::ok({sw(144, 0, f.body.substr(static_cast<size_t>(offset) * 2, static_cast<size_t>(length) * 2))});
        }
        case 178:  // READ RECORD
            if (!f.linear) return AtReply::ok({sw(0x69, 0x81)});
            if (p1 != 1) return AtReply::ok({sw(0x6A, 0x83)});  // record not found
            // The whole record is returned whatever length P3 asks for.
            return AtReply::ok({sw(144, 0, f.body)});
        // 214 and 220 are the update commands; they are refused for these files, so +CRSM never
        // changes the card.
        case 214:
        case 220: return AtReply::ok({sw(0x69, 0x82)});  // security status not satisfied
        default: return AtReply::ok({sw(0x6D, 0)});       // instruction not supported
        }
    }
    return AtReply::ok({sw(0x6A, 0x82)});  // file not found
}

// ---- character set, phonebook ----------------------------------------------------------------------

AtReply handle_cscs(ModemState &m, const AtCommand &c)
{
    switch (c.form) {
    case AtForm::Set: {
        std::vector<std::string> a = split_args(c.args);
        std::optional<std::string> set = a.size() == 1 ? unquote(a[0]) : std::nullopt;
        if (!set || (*set != "IRA" && *set != "UCS2" && *set != "GSM")) return bad_parameters();
        // Takes effect for the next text parameter or answer; stored names need no conversion
        // because they are kept as UTF-8.
        m.card.cscs = *set;
        return AtReply::ok();
    }
    case AtForm::Query: return AtReply::ok({"+CSCS: \"" + m.card.cscs + "\""});
    case AtForm::Test: return AtReply::ok({"+CSCS: (\"IRA\",\"GSM\",\"UCS2\")"});
    case AtForm::Action: break;
    }
    return AtReply::error();
}

AtReply handle_cpbs(ModemState &m, const AtCommand &c)
{
    switch (c.form) {
    case AtForm::Set: {
        std::vector<std::string> a = split_args(c.args);
        std::optional<std::string> store = a.size() == 1 ? unquote(a[0]) : std::nullopt;
        if (!store) return bad_parameters();
        // "SM" is the one store there is, so selecting it changes nothing and works even while the
        // card is locked.
        return *store == "SM" ? AtReply::ok() : AtReply::cme(kCmeOperationNotSupported);
    }
    case AtForm::Query:
        if (std::optional<AtReply> e = require_sim_ready(m)) return *e;
        return AtReply::ok({"+CPBS: \"SM\"," + std::to_string(m.card.phonebook.size()) + "," +
                            std::to_string(m.card.pb_last - m.card.pb_first + 1)});
    case AtForm::Test: return AtReply::ok({"+CPBS: (\"SM\")"});
    case AtForm::Action: break;
    }
    return AtReply::error();
}

AtReply handle_cpbr(ModemState &m, const AtCommand &c)
{
    if (std::optional<AtReply> e = require_sim_ready(m)) return *e;
    if (c.form == AtForm::Test)
        return AtReply::ok({"+CPBR: " + range_text(m.card.pb_first, m.card.pb_last) + "," + std::to_string(kNumberLength) +
                            "," + std::to_string(kTextLength)});
    if (c.form != AtForm::Set) return AtReply::error();
    std::vector<std::string> a = split_args(c.args);
    std::optional<int> from = !a.empty() ? parse_int(a[0]) : std::nullopt;
    // A single index reads just that location.
    std::optional<int> to = a.size() == 2 ? parse_int(a[1]) : from;
    if (!from || !to || a.size() > 2) return bad_parameters();
    if (*from < m.card.pb_first || *to > m.card.pb_last || *to < *from) return AtReply::cme(kCmeInvalidIndex);
    std::vector<std::string> lines;
    // The map is sorted and holds used locations only, so gaps are skipped: with entries at 2 and
    // 5, "1,5" gives two lines in ascending order.
    for (auto it = m.card.phonebook.lower_bound(*from); it != m.card.phonebook.end() && it->first <= *to; ++it)
        lines.push_back("+CPBR: " + std::to_string(it->first) + ",\"" + it->second.number + "\"," +
                        std::to_string(it->second.type) + ",\"" + shown_name(m.card, it->second.name) + "\"");
    return AtReply::ok(std::move(lines));  // an empty location: OK alone
}

// Shared by +CPBW and the control command "phonebook add". An empty number passes, and "+" is
// allowed in first place only.
bool is_dial_number(const std::string &s)
{
    if (s.size() > kNumberLength) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (!((s[i] >= '0' && s[i] <= '9') || s[i] == '*' || s[i] == '#' || (s[i] == '+' && i == 0))) return false;
    return true;
}

AtReply handle_cpbw(ModemState &m, const AtCommand &c)
{
    if (std::optional<AtReply> e = require_sim_ready(m)) return *e;
    if (c.form == AtForm::Test)
        return AtReply::ok({"+CPBW: " + range_text(m.card.pb_first, m.card.pb_last) + "," + std::to_string(kNumberLength) +
                            ",(129,145)," + std::to_string(kTextLength)});
    if (c.form != AtForm::Set) return AtReply::error();
    std::vector<std::string> a = split_args(c.args);
    if (a.empty()) return bad_parameters();
    std::optional<int> index = a[0].empty() ? std::nullopt : parse_int(a[0]);
    // An index alone erases the location; doing so for one that is already empty is also answered
    // OK.
    if (a.size() == 1) {  // erase
        if (!index || *index < m.card.pb_first || *index > m.card.pb_last) return AtReply::cme(kCmeInvalidIndex);
        m.card.phonebook.erase(*index);
        return AtReply::ok();
    }
    if (a.size() != 4 && a.size() != 3) return bad_parameters();
    std::optional<std::string> number = unquote(a[1]);
    std::optional<int> type = parse_int(a[2]);
    // With three parameters the entry is stored with an empty name.
    std::optional<std::string> text = a.size() == 4 ? unquote(a[3]) : std::string();
    if (!number || !type || !text || !is_dial_number(*number)) return bad_parameters();
    std::optional<std::string> name = name_from_parameter(m.card, *text);
    // The length is measured after conversion from the current character set, so 56 hex digits in
    // UCS2 are just the allowed 14 characters.
    if (!name || utf16_of(*name).size() > kTextLength) return bad_parameters();
    if (!index) {  // the first free location
        // With the index left empty the lowest gap is taken: if 1, 2 and 4 are used, the entry
        // goes to 3.
        for (int i = m.card.pb_first; i <= m.card.pb_last && !index; ++i)
            if (!m.card.phonebook.count(i)) index = i;
        if (!index) return AtReply::cme(20);  // memory full
    }
    if (*index < m.card.pb_first || *index > m.card.pb_last) return AtReply::cme(kCmeInvalidIndex);
    std::string shown = *number;
    // The number is stored as +CPBR shows it, so type 145 adds a missing "+": "4930123" becomes
    // "+4930123". An entry already at this index is overwritten.
    if (*type == 145 && !shown.starts_with("+")) shown = "+" + shown;
    m.card.phonebook[*index] = {shown, *type, *name};
    return AtReply::ok();
}

AtReply handle_jcpbr(ModemState &m, const AtCommand &c)
{
    // While the switch is off the command answers ERROR, which is also how a host finds out that
    // names come in the usual coding.
    if (!m.card.jcpbr || c.form != AtForm::Test) return AtReply::error();
    return AtReply::ok({"+JCPBR: " + range_text(m.card.pb_first, m.card.pb_last) + "," + std::to_string(kNumberLength) +
                        "," + std::to_string(kTextLength)});
}

// ---- control commands ------------------------------------------------------------------------------

nlohmann::json phonebook_json(const SimCardModel &card)
{
    // Names go out as UTF-8 here, whatever +CSCS says.
    nlohmann::json list = nlohmann::json::array();
    for (const auto &[index, e] : card.phonebook)
        list.push_back({{"index", index}, {"number", e.number}, {"type", e.type}, {"name", e.name}});
    return list;
}

// Puts a name with spaces together again from the split arguments: "Anna" and "Maria" become "Anna
// Maria". It is empty when there is no argument at `from`.
std::string join_from(const std::vector<std::string> &args, size_t from)
{
    std::string out;
    for (size_t i = from; i < args.size(); ++i) out += (i > from ? " " : "") + args[i];
    return out;
}

// Works in any lock state, so a scenario can prepare the phonebook before the PIN is entered.
// Arguments that fit no branch fall through to the usage text.
nlohmann::json control_phonebook(ModemState &m, const std::vector<std::string> &args)
{
    SimCardModel &card = m.card;
    const std::string what = args.empty() ? "list" : args[0];
    int n = 0;
    if (what == "list" && args.size() <= 1) return control_ok({{"phonebook", phonebook_json(card)}});
    if (what == "add" && args.size() >= 3) {
        std::optional<int> index = parse_int(args[1]);
        if (!index || *index < card.pb_first || *index > card.pb_last) return control_error("index outside the phonebook");
        if (!is_dial_number(args[2])) return control_error("number: digits, * and # (a leading + for international)");
        std::string name = join_from(args, 3);
        if (utf16_of(name).size() > kTextLength) return control_error("name longer than 14 characters");
        card.phonebook[*index] = {args[2], args[2].starts_with("+") ? 145 : 129, name};
        return control_ok();
    }
    // value_or(-1) turns text that is no number into a value the range test refuses, so it ends at
    // the usage text too.
    if (what == "fill" && args.size() == 2 && (n = parse_int(args[1]).value_or(-1)) >= 0 &&
        n <= card.pb_last - card.pb_first + 1) {
        card.phonebook.clear();
        for (int i = 0; i < n; ++i) {
            char number[24];
            // Gives +493012340001, +493012340002 and so on. Four digits are enough, as the "size"
            // branch limits the phonebook to 2000 locations.
            std::snprintf(number, sizeof number, "+49301234%04d", i + 1);
            card.phonebook[card.pb_first + i] = {number, 145, "Contact " + std::to_string(i + 1)};
        }
        return control_ok();
    }
    if (what == "clear" && args.size() == 1) {
        card.phonebook.clear();
        return control_ok();
    }
    if (what == "size" && args.size() == 2 && (n = parse_int(args[1]).value_or(-1)) >= 0 && n <= 2000) {
        card.pb_first = n == 0 ? 0 : 1;
        card.pb_last = n;
        // Entries above the new last location are dropped, so the phonebook holds none that +CPBR
        // could not reach: after "size 100" an entry at 101 is gone.
        card.phonebook.erase(card.phonebook.upper_bound(n), card.phonebook.end());
        return control_ok();
    }
    if (what == "jcpbr" && args.size() == 2 && (args[1] == "on" || args[1] == "off")) {
        card.jcpbr = args[1] == "on";
        return control_ok();
    }
    return control_error(
        "usage: phonebook [list] | add <index> <number> [name] | fill <n> | clear | size <n> | jcpbr on|off");
}

nlohmann::json control_retries(ModemState &m, const std::vector<std::string> &args)
{
    std::optional<int> pin = args.size() == 2 ? parse_int(args[0]) : std::nullopt;
    std::optional<int> puk = args.size() == 2 ? parse_int(args[1]) : std::nullopt;
    if (!pin || !puk || *pin < 0 || *pin > kPinRetries || *puk < 0 || *puk > kPukRetries)
        return control_error("usage: sim-retries <PIN 0-3> <PUK 0-10>");
    // Sets the counters only and leaves the lock state alone: a card waiting for its PIN still
    // does so with 0 tries, until a wrong PIN moves it to the PUK.
    m.card.pin_retries = *pin;
    m.card.puk_retries = *puk;
    return control_ok();
}

nlohmann::json control_lock(ModemState &m, const std::vector<std::string> &args)
{
    // Looking the name up first keeps the map to its known facilities; the group codes are
    // therefore refused here. No password is needed.
    if (args.size() != 2 || !m.card.locks.count(args[0]) || (args[1] != "on" && args[1] != "off"))
        return control_error("usage: sim-lock SC|FD|AO|OI|OX|AI|IR on|off");
    m.card.locks[args[0]] = args[1] == "on";
    return control_ok();
}

// Reports the counters but none of the codes themselves.
nlohmann::json sim_card_status(const ModemState &m)
{
    nlohmann::json locks = nlohmann::json::object();
    for (const auto &[name, on] : m.card.locks) locks[name] = on;
    return {{"pin_retries", m.card.pin_retries}, {"puk_retries", m.card.puk_retries},
            {"pin2_retries", m.card.pin2_retries}, {"locks", locks}, {"cscs", m.card.cscs},
            {"phonebook_range", range_text(m.card.pb_first, m.card.pb_last)},
            {"phonebook_used", m.card.phonebook.size()}, {"jcpbr", m.card.jcpbr}};
}

// ---- the tables ----------------------------------------------------------------------------

const AtCommandRow kCommands[] = {
    {"+CPIN", handle_cpin},   {"+JPINPUK", handle_jpinpuk}, {"+CLCK", handle_clck}, {"+CPWD", handle_cpwd},
    {"+CRSM", handle_crsm},   {"+CSCS", handle_cscs},       {"+CPBS", handle_cpbs}, {"+CPBR", handle_cpbr},
    {"+CPBW", handle_cpbw},   {"+JCPBR", handle_jcpbr},
};

// The handlers are local to this source file, so a new command can be reached only once it has a
// row in its table.
const ControlRow kControls[] = {
    {"phonebook", "phonebook [list] | add <index> <number> [name] | fill <n> | clear | size <n> | jcpbr on|off",
     control_phonebook},
    {"sim-retries", "sim-retries <PIN> <PUK>  (what AT+JPINPUK=? reports)", control_retries},
    {"sim-lock", "sim-lock <facility> on|off  (what AT+CLCK=<fac>,2 reports)", control_lock},
};

}  // namespace

// A const object at namespace scope is local to its source file by default; extern makes it
// visible to the others. The spans in it only point at the tables, which must therefore stay
// static.
extern const ServiceArea sim_card_area = {"sim_card", kCommands, kControls, sim_card_status};

// Unlike the phonebook's text_in, this leaves text untouched outside UCS2, so quotes and
// characters beyond ASCII are not turned into "?".
std::string te_text(const ModemState &m, const std::string &utf8)
{
    return m.card.cscs == "UCS2" ? text_in(m.card.cscs, utf8) : utf8;
}

// Callers must handle nullopt, which in UCS2 means the parameter was not complete groups of four
// hex digits.
std::optional<std::string> from_te_text(const ModemState &m, const std::string &text)
{
    return text_from(m.card.cscs, text);
}

}  // namespace modemsim

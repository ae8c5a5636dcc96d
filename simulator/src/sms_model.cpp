// Short messages (27.005 §3): message format, service selection, indications, the message stores,
// sending and writing through the prompt, the service centre and the cell broadcast lists.
#include "sms_model.h"

#include "command_helpers.h"
#include "service_area.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

namespace modemsim {

namespace {

// 27.005 §3.2.5
constexpr int kCmsMemoryFull = 322;
// Used by handle_cmgr for the reads that `sms fail-reads` makes fail.
constexpr int kCmsUnknownError = 500;

// The Set reply holds only the three support flags, while the query puts the stored service in
// front: after AT+CSMS=1 it answers "+CSMS: 1,1,1,1".
AtReply handle_csms(ModemState &m, const AtCommand &c)
{
    switch (c.form) {
    case AtForm::Set: {
        std::optional<int> v = single_int(c, 0, 1);
        if (!v) return bad_parameters();
        m.at.csms = *v;
        return AtReply::ok({"+CSMS: 1,1,1"});
    }
    case AtForm::Query: return AtReply::ok({"+CSMS: " + std::to_string(m.at.csms) + ",1,1,1"});
    case AtForm::Test: return AtReply::ok({"+CSMS: (0,1)"});
    case AtForm::Action: break;
    }
    return AtReply::error();
}

AtReply handle_cnmi(ModemState &m, const AtCommand &c)
{
    AtSettings &at = m.at;
    switch (c.form) {
    case AtForm::Set: {
        std::vector<std::string> a = split_args(c.args);
        // Starts from the current settings, so a parameter left out keeps its value: AT+CNMI=2,1
        // changes the first two and leaves <bm>, <ds> and <bfr> as they were.
        int v[5] = {at.cnmi_mode, at.cnmi_mt, at.cnmi_bm, at.cnmi_ds, at.cnmi_bfr};
        const int hi[5] = {3, 3, 3, 2, 1};
        if (a.empty() || a.size() > 5) return bad_parameters();
        for (size_t i = 0; i < 5; ++i)
            if (!optional_int(a, i, 0, hi[i], v[i])) return bad_parameters();
        // Written only after all five values have passed, so a command with one bad parameter
        // changes nothing.
        at.cnmi_mode = v[0];
        at.cnmi_mt = v[1];
        at.cnmi_bm = v[2];
        at.cnmi_ds = v[3];
        at.cnmi_bfr = v[4];
        return AtReply::ok();
    }
    case AtForm::Query: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "+CNMI: %d,%d,%d,%d,%d", at.cnmi_mode, at.cnmi_mt, at.cnmi_bm,
                      at.cnmi_ds, at.cnmi_bfr);
        return AtReply::ok({buf});
    }
    case AtForm::Test: return AtReply::ok({"+CNMI: (0-3),(0-3),(0-3),(0-2),(0,1)"});
    case AtForm::Action: break;
    }
    return AtReply::error();
}

// ---- the stores ----------------------------------------------------------------------------

using Store = std::vector<std::optional<StoredSms>>;

// "MT" is the modem's memory and the SIM together; this modem files it under its memory.
std::string store_name(const std::string &mem) { return mem == "MT" ? "ME" : mem; }

// `mem` counts from 0: 0 is mem1 (list, read, delete), 1 is mem2 (write). The map's operator[]
// would add an empty store under an unknown name, so names must be checked before they reach cpms,
// as handle_cpms does.
Store &store_of(ModemState &m, int mem) { return m.sms.stores[store_name(m.at.cpms[mem])]; }

// Counts occupied locations; the vector's size is the capacity and says nothing about how many
// messages there are.
int used(const Store &s)
{
    return static_cast<int>(std::count_if(s.begin(), s.end(), [](const auto &e) { return e.has_value(); }));
}

// Into the first free location; -1 when the store is full.
int store_message(Store &s, StoredSms msg)
{
    // The lowest free index wins, so a deleted location is the first to be filled again: with 0
    // and 2 taken, the next message goes to 1.
    for (size_t i = 0; i < s.size(); ++i) {
        if (!s[i]) {
            s[i] = std::move(msg);
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Whole octets in upper or lower case. Empty text is refused, so a caller that got true can read
// octet 0. The lambda takes unsigned char because std::isxdigit is undefined for negative values.
bool is_hex(const std::string &text)
{
    return !text.empty() && text.size() % 2 == 0 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// `octet` counts octets, not characters: octet 2 is characters 4 and 5. The text must be hex and
// reach that far, because std::stoi throws when it finds no digit.
int hex_octet(const std::string &hex, size_t octet) { return std::stoi(hex.substr(2 * octet, 2), nullptr, 16); }

// 27.005 §3.1 <length>: the TPDU's octets, the service centre field in front not counted.
int tpdu_length(const std::string &pdu)
{
    // The first octet gives the length of the centre field that follows it. A text of 28 octets
    // starting with 07 has 28 - 1 - 7 = 20 TPDU octets. One of 14 octets starting with 11 (17)
    // would give -4, so 11 cannot be a centre length there and all 14 octets count.
    const int octets = static_cast<int>(pdu.size() / 2);
    const int tpdu = pdu.size() >= 2 ? octets - 1 - hex_octet(pdu, 0) : 0;
    return tpdu >= 0 ? tpdu : octets; /* written without a centre field */
}

// 23.040 §9.2.3.11: a time stamp in swapped semi-octets, time zone 0.
std::string timestamp_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // UTC, to agree with the time zone 0 written as the last field.
    gmtime_r(&now, &tm);
    // tm_year counts from 1900 and tm_mon from 0, hence the remainder and the + 1: the year 2025
    // is 125 and becomes 25.
    const int fields[7] = {tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
    std::string out;
    for (int f : fields) {
        // Units before tens gives the swapped order: 25 is written "52" and 7 is written "70".
        // Each field has to stay below 100.
        out += static_cast<char>('0' + f % 10);
        out += static_cast<char>('0' + f / 10);
    }
    return out;
}

// 24.008 §10.5.4.7 digits as 23.040 addresses: swapped semi-octets, F-padded.
std::string semi_octets(const std::string &digits)
{
    // The F is added before the swap, so it ends up in front of the last digit: "31624000000" has
    // 11 digits, becomes "31624000000F" and then "1326040000F0". Without the padding the swap
    // would reach past the last digit.
    std::string padded = digits.size() % 2 ? digits + "F" : digits;
    for (size_t i = 0; i < padded.size(); i += 2) std::swap(padded[i], padded[i + 1]);
    return padded;
}

// Builds the length octet, the type octet and the swapped digits. With "+31624000000" the digits
// take 6 octets, so the length is 1 + 6 = 7, the type octet being counted too, and the field is
// "07911326040000F0". The type follows from a leading '+' in smsc; smsc_type is not consulted.
std::string centre_field(const SmsModel &sms)
{
    const bool international = !sms.smsc.empty() && sms.smsc[0] == '+';
    const std::string digits = international ? sms.smsc.substr(1) : sms.smsc;
    // No centre is still a field: one length octet of zero, so the TPDU behind it can be found.
    if (digits.empty()) return "00";
    const std::string address = semi_octets(digits);
    char head[12]; /* sized for any unsigned: g++ warns on 32-bit otherwise */
    std::snprintf(head, sizeof head, "%02X%02X", static_cast<unsigned>(1 + address.size() / 2),
                  international ? 0x91u : 0x81u);
    return head + address;
}

// The SMS-STATUS-REPORT the network returns for a delivered SMS-SUBMIT (23.040 §9.2.2.3): the
// recipient from the submission's TP-DA, status 0 (received by the recipient).
std::optional<std::string> status_report_for(const SmsModel &sms, const std::string &tpdu, int reference)
{
    // Four octets come before the recipient's digits: the first octet, the reference, the address
    // length and the address type. A shorter text has no address to copy, and the caller then
    // schedules no report.
    if (tpdu.size() < 8) return std::nullopt;
    // The address length counts digits, not octets, so an odd count rounds up to include the
    // padding. For 11 digits that is 6 octets, the address ends after 4 + 6 = 10 octets, and daEnd
    // is 20 characters.
    const int digits = hex_octet(tpdu, 2);
    const size_t daEnd = 2 * (4 + static_cast<size_t>((digits + 1) / 2));
    if (tpdu.size() < daEnd) return std::nullopt;
    // Room for two hex digits and the terminator. The reference must stay within 0 to 255, which
    // on_submit_pdu keeps by wrapping it.
    char mr[3];
    std::snprintf(mr, sizeof mr, "%02X", static_cast<unsigned>(reference));
    const std::string stamp = timestamp_now();
    // The copy starts at character 4, the address length, so length, type and digits move over
    // unchanged. The stamp goes in twice, as the centre's time and as the delivery time, so a
    // report shows no delay between them.
    return centre_field(sms) + "06" + mr + tpdu.substr(4, daEnd - 4) + stamp + stamp + "00";
}

// The service centre field fits the text, and the TPDU after it has `length` octets.
bool pdu_fits(const std::string &pdu, int length)
{
    // The order matters: is_hex proves there is an octet 0 to read. The bound then keeps
    // tpdu_length from falling back to counting the whole text, so a PDU passes here only with its
    // centre field in front, "00" at the least.
    return is_hex(pdu) && hex_octet(pdu, 0) < static_cast<int>(pdu.size() / 2) && tpdu_length(pdu) == length;
}

// ---- message commands ----------------------------------------------------------------------

AtReply handle_cpms(ModemState &m, const AtCommand &c)
{
    // Used and total for a store name as the host gave it. "MT" goes through store_name, so it
    // shows the counts of "ME".
    auto counts = [&](const std::string &mem) {
        const Store &s = m.sms.stores[store_name(mem)];
        return std::to_string(used(s)) + "," + std::to_string(s.size());
    };
    switch (c.form) {
    case AtForm::Set: {
        std::vector<std::string> a = split_args(c.args);
        if (a.empty() || a.size() > 3) return AtReply::cms(kCmsInvalidPduModeParameter);
        // Memories left out keep their current choice. The checks work on this copy, so a bad
        // third name does not leave the first two changed.
        std::string mem[3] = {m.at.cpms[0], m.at.cpms[1], m.at.cpms[2]};
        for (size_t i = 0; i < a.size(); ++i) {
            std::optional<std::string> s = unquote(a[i]);
            // 27.005 §3.2.2: status reports can only be read and deleted (mem1).
            const bool known = s && (*s == "ME" || *s == "SM" || *s == "MT" || (*s == "SR" && i == 0));
            if (!known) return AtReply::cms(kCmsInvalidPduModeParameter);
            mem[i] = *s;
        }
        std::copy(std::begin(mem), std::end(mem), std::begin(m.at.cpms));
        return AtReply::ok({"+CPMS: " + counts(mem[0]) + "," + counts(mem[1]) + "," + counts(mem[2])});
    }
    case AtForm::Query: {
        std::string line = "+CPMS: ";
        for (int i = 0; i < 3; ++i) line += (i ? ",\"" : "\"") + m.at.cpms[i] + "\"," + counts(m.at.cpms[i]);
        return AtReply::ok({line});
    }
    case AtForm::Test:
        return AtReply::ok({"+CPMS: (\"ME\",\"SM\",\"MT\",\"SR\"),(\"ME\",\"SM\",\"MT\"),(\"ME\",\"SM\",\"MT\")"});
    case AtForm::Action: break;
    }
    return AtReply::error();
}

// The header of a message in PDU mode (27.005 §3.4.2, §3.4.3): "<stat>,,<length>".
std::string pdu_header(const StoredSms &msg) { return std::to_string(msg.stat) + ",," + std::to_string(tpdu_length(msg.pdu)); }

// Listing and reading mark received unread messages read (27.005 §3.4.2).
void mark_read(StoredSms &msg)
{
    // Only REC UNREAD moves on; messages written with AT+CMGW as STO UNSENT or STO SENT keep their
    // status.
    if (msg.stat == kRecUnread) msg.stat = kRecRead;
}

AtReply handle_cmgl(ModemState &m, const AtCommand &c)
{
    // Answered before the mode check, so the test form works in text mode too.
    if (c.form == AtForm::Test)
        return AtReply::ok({m.at.cmgf == 0 ? "+CMGL: (0-4)"
                                            : "+CMGL: (\"REC UNREAD\",\"REC READ\",\"STO UNSENT\",\"STO SENT\",\"ALL\")"});
    if (m.at.cmgf != 0) return AtReply::cms(kCmsInvalidTextModeParameter);  // listed in PDU mode only
    if (c.form != AtForm::Action && c.form != AtForm::Set) return AtReply::error();
    std::vector<std::string> a = split_args(c.args);
    // AT+CMGL without a parameter lists the unread messages.
    int stat = kRecUnread;
    if (a.size() > 1 || !optional_int(a, 0, 0, 4, stat)) return AtReply::cms(kCmsInvalidPduModeParameter);
    std::vector<std::string> lines;
    Store &s = store_of(m, 0);
    for (size_t i = 0; i < s.size(); ++i) {
        if (!s[i] || (stat != kStatAll && s[i]->stat != stat)) continue;
        // The lines are built before mark_read, so the host sees the status the message had until
        // now. A second AT+CMGL=0 straight after no longer lists these messages.
        lines.push_back("+CMGL: " + std::to_string(i) + "," + pdu_header(*s[i]));
        lines.push_back(s[i]->pdu);
        mark_read(*s[i]);
    }
    return AtReply::ok(std::move(lines));
}

// A location of mem1 from "<index>[,...]": the reply for a bad one, or none.
std::optional<AtReply> location_of(ModemState &m, const AtCommand &c, int &index)
{
    std::vector<std::string> a = split_args(c.args);
    std::optional<int> v = a.empty() ? std::nullopt : parse_int(a[0]);
    // Malformed input and a missing index are a parameter error; a number outside the store gets
    // the memory index error below. `index` is written only on success, when the result is empty.
    if (c.form != AtForm::Set || !v) return AtReply::cms(kCmsInvalidPduModeParameter);
    // The limit is the store's present size, which `sms capacity` can change for ME: with 50
    // locations, 0 to 49 are valid.
    if (*v < 0 || *v >= static_cast<int>(store_of(m, 0).size())) return AtReply::cms(kCmsInvalidMemoryIndex);
    index = *v;
    return std::nullopt;
}

AtReply handle_cmgr(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Test) return AtReply::ok();
    int index = 0;
    if (std::optional<AtReply> bad = location_of(m, c, index)) return *bad;
    // Checked after the index but before the location is looked at, so a read of an empty location
    // uses up one failure as well, while a bad index does not. A failed read leaves the message
    // unread.
    if (m.sms.failing_reads > 0) {
        --m.sms.failing_reads;
        return AtReply::cms(kCmsUnknownError);
    }
    std::optional<StoredSms> &msg = store_of(m, 0)[static_cast<size_t>(index)];
    if (!msg) return AtReply::ok();  // an empty location: no message, no error
    // Copied before mark_read, so the first read still reports REC UNREAD.
    std::vector<std::string> lines = {"+CMGR: " + pdu_header(*msg), msg->pdu};
    mark_read(*msg);
    return AtReply::ok(std::move(lines));
}

AtReply handle_cmgd(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Test)
        return AtReply::ok({"+CMGD: (0-" + std::to_string(store_of(m, 0).size() - 1) + "),(0-4)"});
    int index = 0;
    if (std::optional<AtReply> bad = location_of(m, c, index)) return *bad;
    // Empties the location without removing it from the vector: erasing it would shift every later
    // index the host already knows. Deleting an empty location is also OK.
    store_of(m, 0)[static_cast<size_t>(index)].reset();
    return AtReply::ok();
}

// The text written after the prompt of AT+CMGS: the message goes to the network.
AtReply on_submit_pdu(ModemState &m, const std::string &args, const std::string &pdu)
{
    // `args` is what stood behind AT+CMGS=, kept in pdu_context by prompt_for until the text came.
    std::optional<int> length = parse_int(args);
    if (!length || !pdu_fits(pdu, *length)) return AtReply::cms(kCmsInvalidPduModeParameter);
    // Taken only once the PDU is accepted, so a refused message uses no reference. After 255 the
    // next one is 0.
    const int reference = m.sms.next_reference;
    m.sms.next_reference = (reference + 1) % 256;
    m.sms.sent.push_back({reference, pdu});
    // Skips the centre's length octet and the octets it counts: with 07 in front that is 2 + 14 =
    // 16 characters.
    const std::string tpdu = pdu.substr(2 + 2 * static_cast<size_t>(hex_octet(pdu, 0)));
    // 23.040 §9.2.3.5 TP-SRR: the network reports the delivery a little later.
    if ((hex_octet(tpdu, 0) & 0x20) != 0) {
        if (std::optional<std::string> report = status_report_for(m.sms, tpdu, reference)) {
            // The report is captured by value because this handler has returned by the time the
            // lambda runs; the modem is passed in again as `later`.
            m.after(300, [report = *report](ModemState &later) {
                // The store and <ds> are looked at on arrival, not on sending, so an AT+CNMI in
                // between takes effect. With SR full the report is not kept and nothing is
                // announced.
                const int index = store_message(later.sms.stores["SR"], {kRecUnread, report});
                if (index >= 0 && later.at.cnmi_ds == 2) later.emit("+CDSI: \"SR\"," + std::to_string(index));
            });
        }
    }
    return AtReply::ok({"+CMGS: " + std::to_string(reference)});
}

// The text written after the prompt of AT+CMGW: the message goes into mem2, with or without
// its service centre field.
AtReply on_write_pdu(ModemState &m, const std::string &args, const std::string &pdu)
{
    std::vector<std::string> a = split_args(args);
    std::optional<int> length = a.empty() ? std::nullopt : parse_int(a[0]);
    int stat = kStoUnsent;
    // Two readings of <length> are accepted. For a 20-octet TPDU, the bare 20 octets match the
    // total directly, and the same TPDU behind an 8-octet centre field matches through pdu_fits.
    // The text is stored as written either way.
    if (!length || !optional_int(a, 1, 0, 3, stat) || !is_hex(pdu) ||
        (static_cast<int>(pdu.size() / 2) != *length && !pdu_fits(pdu, *length)))
        return AtReply::cms(kCmsInvalidPduModeParameter);
    const int index = store_message(m.sms.stores[store_name(m.at.cpms[1])], {stat, pdu});
    if (index < 0) return AtReply::cms(kCmsMemoryFull);
    return AtReply::ok({"+CMGW: " + std::to_string(index)});
}

// AT+CMGS=<length> and AT+CMGW=<length>[,<stat>] answer with the prompt (27.005 §3.5.1).
AtReply prompt_for(ModemState &m, const AtCommand &c, PduHandler on_pdu)
{
    if (c.form == AtForm::Test) return AtReply::ok();
    if (c.form != AtForm::Set) return AtReply::cms(kCmsInvalidPduModeParameter);
    // A SIM that is not ready is reported here, before the host is asked for any text.
    if (std::optional<AtReply> locked = require_sim_ready(m)) return *locked;
    AtReply r;
    r.final = AtReply::Final::Prompt;
    r.on_pdu = on_pdu;
    // The arguments travel with the reply because the command is gone when the text arrives. They
    // are first parsed in the PDU handler, so a bad length is reported after the prompt.
    r.pdu_context = c.args;
    if (!m.sms.line_before_prompt.empty()) r.info.push_back(m.sms.line_before_prompt);
    // The line is shown for one prompt only.
    m.sms.line_before_prompt.clear();
    return r;
}

AtReply handle_cmgs(ModemState &m, const AtCommand &c) { return prompt_for(m, c, on_submit_pdu); }
AtReply handle_cmgw(ModemState &m, const AtCommand &c) { return prompt_for(m, c, on_write_pdu); }

AtReply handle_csca(ModemState &m, const AtCommand &c)
{
    switch (c.form) {
    case AtForm::Set: {
        std::vector<std::string> a = split_args(c.args);
        std::optional<std::string> address = a.empty() ? std::nullopt : unquote(a[0]);
        if (address) address = from_te_text(m, *address);  // in the TE character set (27.005 §3.3.1)
        // The default type follows the number: 145 (0x91) with a leading '+', 129 (0x81) without.
        // It is worked out after the character set conversion, since only then is the '+' sure to
        // be readable, and an explicit <tosca> replaces it.
        int type = address && !address->empty() && (*address)[0] == '+' ? 145 : 129;
        if (!address || a.size() > 2 || !optional_int(a, 1, 0, 255, type))
            return AtReply::cms(kCmsInvalidPduModeParameter);
        m.sms.smsc = *address;
        m.sms.smsc_type = type;
        return AtReply::ok();
    }
    case AtForm::Query: return AtReply::ok({"+CSCA: \"" + te_text(m, m.sms.smsc) + "\"," + std::to_string(m.sms.smsc_type)});
    case AtForm::Test: return AtReply::ok();
    case AtForm::Action: break;
    }
    return AtReply::error();
}

// Messages are stored before they are announced, so the network needs no acknowledgement.
AtReply handle_cnma(ModemState &, const AtCommand &) { return AtReply::ok(); }

// A +CSCB list: numbers and ranges "a-b" within [0, hi], comma-separated.
bool valid_cb_list(const std::string &list, int hi)
{
    if (list.empty()) return true;
    // `<=` lets the loop look behind a trailing comma, where it finds an empty entry. After the
    // last entry `end` is the list's size, so `start` becomes size + 1 and the loop stops.
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        const std::string entry = list.substr(start, end - start);
        const size_t dash = entry.find('-');
        std::optional<int> a = parse_int(entry.substr(0, dash));
        // A single number is treated as a range with equal ends: "0-5,50" gives 0 to 5 and then 50
        // to 50.
        std::optional<int> b = dash == std::string::npos ? a : parse_int(entry.substr(dash + 1));
        // The three comparisons together bound both ends, since 0 <= a <= b <= hi.
        if (!a || !b || *a < 0 || *b > hi || *a > *b) return false;
        start = end + 1;
    }
    return true;
}

// 27.005 §3.3.4: mode 0 accepts the listed identifiers and schemes; a mode alone clears the lists.
AtReply handle_cscb(ModemState &m, const AtCommand &c)
{
    switch (c.form) {
    case AtForm::Set: {
        std::vector<std::string> a = split_args(c.args);
        int mode = 0;
        // A list left out becomes empty text, which is valid and is how a mode alone clears it. No
        // value means the argument was there but could not be unquoted.
        std::optional<std::string> mids = a.size() > 1 ? unquote(a[1]) : std::string();
        std::optional<std::string> dcss = a.size() > 2 ? unquote(a[2]) : std::string();
        if (a.empty() || a.size() > 3 || !optional_int(a, 0, 0, 1, mode) || !mids || !dcss ||
            !valid_cb_list(*mids, 65535) || !valid_cb_list(*dcss, 255))
            return AtReply::cms(kCmsInvalidPduModeParameter);
        m.sms.cscb_mode = mode;
        m.sms.cscb_mids = *mids;
        m.sms.cscb_dcss = *dcss;
        return AtReply::ok();
    }
    case AtForm::Query:
        return AtReply::ok({"+CSCB: " + std::to_string(m.sms.cscb_mode) + ",\"" + m.sms.cscb_mids + "\",\"" +
                            m.sms.cscb_dcss + "\""});
    case AtForm::Test: return AtReply::ok({"+CSCB: (0,1)"});
    case AtForm::Action: break;
    }
    return AtReply::error();
}

// ---- control commands ----------------------------------------------------------------------

// Stores a message that arrived from the network, announced with `prefix` when asked to.
nlohmann::json arrive(ModemState &m, const std::string &store, const std::string &pdu, const std::string &prefix,
                      bool announce)
{
    // Only the hex form is checked, not the structure of the message, so a scenario can deliver a
    // malformed PDU to the host.
    if (!is_hex(pdu)) return control_error("the PDU must be hex text of whole octets");
    // The message is stored first because the indication has to carry its index; a full store
    // therefore announces nothing.
    const int index = store_message(m.sms.stores[store], {kRecUnread, pdu});
    if (index < 0) return control_error("the " + store + " store is full");
    if (announce) m.emit(prefix + ": \"" + store + "\"," + std::to_string(index));
    return control_ok({{"storage", store}, {"index", index}, {"announced", announce}});
}

nlohmann::json json_of_store(const Store &s)
{
    // Made an array explicitly, so an empty store gives [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i]) list.push_back({{"index", i}, {"stat", s[i]->stat}, {"pdu", s[i]->pdu}});
    return list;
}

constexpr const char *kSmsUsage = "sms deliver <pdu> | status-report <pdu> | store <pdu>... | list [ME|SM|SR] | "
                                  "sent | prompt-unsol <line> | fail-reads <n> | capacity <n>";

// The size of the modem's memory is the model's: 27.005 §3.2.2 leaves <total> to the modem, and
// modems of this class hold from a few dozen messages to 255 in ME. Shrinking it never drops a
// stored message.
nlohmann::json set_memory_capacity(ModemState &m, const std::string &text)
{
    std::optional<int> n = parse_int(text);
    if (!n || *n < 1 || *n > SmsModel::kMaxCapacity)
        return control_error("capacity: 1 to " + std::to_string(SmsModel::kMaxCapacity) + " messages");
    Store &me = m.sms.stores["ME"];
    // Only locations that would disappear are looked at: going from 50 to 10 with a message at 12
    // is refused, naming 12. When growing, the loop does not run and the new locations start
    // empty.
    for (size_t i = static_cast<size_t>(*n); i < me.size(); ++i)
        if (me[i]) return control_error("a message is stored at " + std::to_string(i) + ": delete it first");
    me.resize(static_cast<size_t>(*n));
    return control_ok({{"storage", "ME"}, {"capacity", *n}});
}

nlohmann::json control_sms(ModemState &m, const std::vector<std::string> &args)
{
    const std::string sub = args.empty() ? "" : args[0];
    const size_t n = args.size();
    // 27.005 §3.4.1: <mt> 1 announces a stored message with +CMTI, <ds> 2 a report with +CDSI.
    if (sub == "deliver" && n == 2) return arrive(m, "ME", args[1], "+CMTI", m.at.cnmi_mt == 1);
    if (sub == "status-report" && n == 2) return arrive(m, "SR", args[1], "+CDSI", m.at.cnmi_ds == 2);
    if (sub == "store" && n >= 2) {
        nlohmann::json indices = nlohmann::json::array();
        for (size_t i = 1; i < n; ++i) {
            // Silent, so the prefix is unused. The first failure ends the command, and the
            // messages stored before it stay: if the third PDU is bad, the first two are kept.
            nlohmann::json r = arrive(m, "ME", args[i], "", false);
            if (!r["ok"].get<bool>()) return r;
            indices.push_back(r["index"]);
        }
        return control_ok({{"storage", "ME"}, {"indices", indices}});
    }
    if (sub == "list" && n <= 2) {
        const std::string store = n == 2 ? args[1] : "ME";
        // Checked with count because operator[] would create the store, and sms_status would then
        // list it. The names are the map's own, so "MT" is not accepted.
        if (!m.sms.stores.count(store)) return control_error("no store " + store + " (ME, SM, SR)");
        return control_ok({{"storage", store}, {"messages", json_of_store(m.sms.stores[store])}});
    }
    if (sub == "sent" && n == 1) {
        nlohmann::json list = nlohmann::json::array();
        for (const SentSms &s : m.sms.sent) list.push_back({{"reference", s.reference}, {"pdu", s.pdu}});
        return control_ok({{"sent", list}});
    }
    if (sub == "prompt-unsol" && n >= 2) {
        // The line may have been split at its spaces, so the words are joined again with one space
        // between them.
        std::string line = args[1];
        for (size_t i = 2; i < n; ++i) line += " " + args[i];
        m.sms.line_before_prompt = line;
        return control_ok();
    }
    if (sub == "fail-reads" && n == 2) {
        std::optional<int> count = parse_int(args[1]);
        if (!count || *count < 0) return control_error(std::string("usage: ") + kSmsUsage);
        // Replaces any count still running; 0 ends the failures.
        m.sms.failing_reads = *count;
        return control_ok();
    }
    if (sub == "capacity" && n == 2) return set_memory_capacity(m, args[1]);
    return control_error(std::string("usage: ") + kSmsUsage);
}

// A cell broadcast page: stored and announced with +CBMI while AT+CNMI <bm> asks for
// indications, dropped otherwise.
nlohmann::json control_cb(ModemState &m, const std::vector<std::string> &args)
{
    if (args.size() != 1) return control_error("usage: cb <pdu>");
    if (m.at.cnmi_bm != 0) return arrive(m, "ME", args[0], "+CBMI", true);
    // A dropped page is still checked, so a bad PDU gives the same error whatever <bm> is.
    if (!is_hex(args[0])) return control_error("the PDU must be hex text of whole octets");
    return control_ok({{"announced", false}});
}

nlohmann::json sms_status(const ModemState &m)
{
    nlohmann::json stores = nlohmann::json::object();
    // Keyed by the map's own names, so what AT+CMGW writes to "MT" is counted under "ME".
    for (const auto &[name, store] : m.sms.stores) stores[name] = used(store);
    return {{"stored", stores},
            {"smsc", m.sms.smsc},
            {"sent", m.sms.sent.size()},
            {"cnmi", {m.at.cnmi_mode, m.at.cnmi_mt, m.at.cnmi_bm, m.at.cnmi_ds, m.at.cnmi_bfr}},
            {"cscb", {{"mode", m.sms.cscb_mode}, {"mids", m.sms.cscb_mids}, {"dcss", m.sms.cscb_dcss}}}};
}

// ---- the tables ----------------------------------------------------------------------------

const AtCommandRow kCommands[] = {
    {"+CMGF", int_setting<&AtSettings::cmgf, 0, 1>},
    {"+CSMS", handle_csms},
    {"+CNMI", handle_cnmi},
    {"+CPMS", handle_cpms},
    {"+CMGL", handle_cmgl},
    {"+CMGR", handle_cmgr},
    {"+CMGD", handle_cmgd},
    {"+CMGS", handle_cmgs},
    {"+CMGW", handle_cmgw},
    {"+CSCA", handle_csca},
    {"+CNMA", handle_cnma},
    {"+CSCB", handle_cscb},
};

const ControlRow kControls[] = {
    {"sms", kSmsUsage, control_sms},
    {"cb", "cb <pdu>  (a cell broadcast page, announced with +CBMI while AT+CNMI asks for it)", control_cb},
};

}  // namespace

// A const object at namespace scope is private to its source file by default; `extern` makes it
// visible to the linker.
extern const ServiceArea sms_area = {"sms", kCommands, kControls, sms_status};

}  // namespace modemsim

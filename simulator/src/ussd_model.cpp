// USSD (27.007 §7.15): "+CUSD=<n>[,<str>[,<dcs>]]" starts or answers a session, "+CUSD=2" ends it;
// the network's answers come later as "+CUSD:" lines.
#include "ussd_model.h"

#include "command_helpers.h"
#include "service_area.h"

#include <cstdio>

namespace modemsim {

namespace {

// The network takes a moment to answer.
constexpr int kNetworkDelayMs = 150;

// Queues the network's reply behind the delay, so it comes out as an unsolicited line after the
// command's own OK. Replies to the host and pushed USSDs both pass through here.
void send_answer(ModemState &m, const UssdAnswer &a)
{
    // Checked ahead of the +CUSD setting, so the error is emitted even while result codes are off.
    if (a.cme_error) {
        m.emit("+CME ERROR: 258", kNetworkDelayMs);
        return;
    }
    if (m.at.cusd != 1) return;  // result codes off: the network's answer is not presented
    std::string line = "+CUSD: " + std::to_string(a.mode);
    // Modes 0 and 1 carry the string and scheme even when the text is empty; a higher mode without
    // text gives a bare line such as "+CUSD: 4".
    if (!a.text.empty() || a.mode <= 1) line += ",\"" + ussd_hex(a.text, a.dcs) + "\"," + std::to_string(a.dcs);
    m.emit(line, kNetworkDelayMs);
}

AtReply handle_cusd(ModemState &m, const AtCommand &c)
{
    switch (c.form) {
    case AtForm::Query: return AtReply::ok({"+CUSD: " + std::to_string(m.at.cusd)});
    case AtForm::Test: return AtReply::ok({"+CUSD: (0-2)"});
    case AtForm::Action: return AtReply::error();
    case AtForm::Set: break;
    }
    std::vector<std::string> a = split_args(c.args);
    int n = 0;
    if (a.empty() || a.size() > 3 || !optional_int(a, 0, 0, 2, n)) return bad_parameters();
    // Returns before the setting is stored, so cancelling a session leaves the reporting choice as
    // it was.
    if (n == 2) {
        m.ussd.session.clear();
        return AtReply::ok();
    }
    // Stored before the string is looked at: a bad string or a missing network still leaves the
    // new setting in force.
    m.at.cusd = n;
    if (a.size() < 2) return AtReply::ok();
    std::optional<std::string> str = unquote(a[1]);
    if (str) str = from_te_text(m, *str);  // in the TE character set (27.007 §7.15, §5.5)
    if (!str) return bad_parameters();
    if (m.cfun != 1 || m.sim != SimState::Ready) return AtReply::cme(kCmeNoNetworkService);
    m.ussd.last_sent = *str;
    // Inside a session the reply is looked up under its opening code: after "*101#", sending "1"
    // looks for "*101#>1".
    const std::string key = m.ussd.session.empty() ? *str : m.ussd.session + ">" + *str;
    auto it = m.ussd.answers.find(key);
    if (it == m.ussd.answers.end()) {
        m.ussd.session.clear();
        send_answer(m, UssdAnswer{4, 15, "", false});  // operation not supported
        return AtReply::ok();
    }
    const UssdAnswer answer = it->second;
    if (answer.mode == 1) {
        // Only the opening code is kept, so replies at a deeper level are still keyed by it and
        // not by the whole chain.
        if (m.ussd.session.empty()) m.ussd.session = *str;
    } else {
        m.ussd.session.clear();
    }
    // The session has already changed here, while the line reaches the host only after the delay.
    send_answer(m, answer);
    return AtReply::ok();
}

// "ussd-answer <string> <mode> <dcs> <text>" | "ussd-answer <string> error" | "ussd-answer <string> none"
nlohmann::json control_ussd_answer(ModemState &m, const std::vector<std::string> &args)
{
    const char *usage = "usage: ussd-answer <string> <mode 0-5> <dcs 15|68|72> <text> | <string> error | <string> none";
    if (args.size() == 2 && args[1] == "error") {
        // The entry has mode 0, so meeting it in a session also closes that session.
        m.ussd.answers[args[0]] = UssdAnswer{0, 15, "", true};
        return control_ok();
    }
    if (args.size() == 2 && args[1] == "none") {
        m.ussd.answers.erase(args[0]);
        return control_ok();
    }
    // A wrong argument count leaves both values empty, so the one check below covers it as well.
    std::optional<int> mode = args.size() == 4 ? parse_int(args[1]) : std::nullopt;
    std::optional<int> dcs = args.size() == 4 ? parse_int(args[2]) : std::nullopt;
    if (!mode || !dcs || *mode < 0 || *mode > 5 || (*dcs != 15 && *dcs != 68 && *dcs != 72) || args[0].empty())
        return control_error(usage);
    m.ussd.answers[args[0]] = UssdAnswer{*mode, *dcs, args[3], false};
    return control_ok();
}

// The network asks or tells by itself (a network-initiated USSD).
nlohmann::json control_ussd_push(ModemState &m, const std::vector<std::string> &args)
{
    std::optional<int> mode = args.size() == 3 ? parse_int(args[0]) : std::nullopt;
    std::optional<int> dcs = args.size() == 3 ? parse_int(args[1]) : std::nullopt;
    if (!mode || !dcs || *mode < 0 || *mode > 5 || (*dcs != 15 && *dcs != 68 && *dcs != 72))
        return control_error("usage: ussd-push <mode 0-5> <dcs 15|68|72> <text>");
    // The host's reply is then looked up as "push>" plus its text, as in "push>1". This replaces a
    // session already open.
    if (*mode == 1) m.ussd.session = "push";
    send_answer(m, UssdAnswer{*mode, *dcs, args[2], false});
    return control_ok();
}

nlohmann::json ussd_status(const ModemState &m)
{
    return {{"cusd", m.at.cusd}, {"ussd_session", m.ussd.session}, {"ussd_last_sent", m.ussd.last_sent}};
}

// ---- the tables ----------------------------------------------------------------------------

const AtCommandRow kCommands[] = {
    {"+CUSD", handle_cusd},
};

const ControlRow kControls[] = {
    {"ussd-answer", "ussd-answer <string> <mode> <dcs> <text> | <string> error|none  (the network's answer)",
     control_ussd_answer},
    {"ussd-push", "ussd-push <mode> <dcs> <text>  (a network-initiated USSD)", control_ussd_push},
};

}  // namespace

std::map<std::string, UssdAnswer> UssdModel::default_answers()
{
    return {
        {"*100#", {0, 72, "Balance: 12,50 \xE2\x82\xAC", false}},  // answered in UCS2
        {"*101#", {1, 15, "1 Data left\n2 Minutes left", false}},
        {"*101#>1", {0, 15, "Data left: 1.5 GB", false}},
        {"*101#>2", {0, 15, "Minutes left: 120", false}},
        {"push>1", {0, 15, "Thank you", false}},
    };
}

std::string ucs2_bytes(const std::string &utf8)
{
    std::string ucs2;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned c = static_cast<unsigned char>(utf8[i]);
        // A stray or cut-off byte keeps this replacement and a step of one, so the loop still
        // moves on.
        unsigned u = 0xFFFD;
        size_t n = 1;
        if (c < 0x80) {
            u = c;
        } else if ((c >> 5) == 6 && i + 1 < utf8.size()) {
            u = ((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F);
            n = 2;
        } else if ((c >> 4) == 14 && i + 2 < utf8.size()) {
            // The euro sign, bytes E2 82 AC, gives 0x2000 | 0x80 | 0x2C = 0x20AC.
            u = ((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F);
            n = 3;
        } else if ((c >> 3) == 30) {
            // Four-byte characters don't fit one UCS2 unit, so the replacement stays. A cut-off
            // one steps past the end, which the loop condition tolerates.
            n = 4;
        }
        i += n;
        ucs2 += static_cast<char>(u >> 8);
        ucs2 += static_cast<char>(u & 0xFF);
    }
    return ucs2;
}

std::string upper_hex(const std::string &bytes)
{
    std::string hex;
    // Unsigned matters: a negative char would be sign-extended and print as more than two digits.
    for (unsigned char b : bytes) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02X", b);
        hex += buf;
    }
    return hex;
}

// Only scheme 72 converts; 15 and 68 write the UTF-8 bytes as they are. "1" becomes "31" under 15
// and "0031" under 72.
std::string ussd_hex(const std::string &utf8, int dcs) { return upper_hex(dcs == 72 ? ucs2_bytes(utf8) : utf8); }

// A const at namespace scope is local to its source file unless declared extern.
extern const ServiceArea ussd_area = {"ussd", kCommands, kControls, ussd_status};

}  // namespace modemsim

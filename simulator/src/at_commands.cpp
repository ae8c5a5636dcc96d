#include "at_commands.h"

#include <algorithm>
#include <cstdio>

namespace modemsim {

// ---- replies and errors ------------------------------------------------------------------------

AtReply AtReply::ok(std::vector<std::string> lines)
{
    AtReply r;
    r.info = std::move(lines);
    return r;
}

AtReply AtReply::error()
{
    AtReply r;
    r.final = Final::Error;
    return r;
}

AtReply AtReply::cme(int code)
{
    AtReply r;
    r.final = Final::CmeError;
    r.code = code;
    return r;
}

AtReply AtReply::cms(int code)
{
    AtReply r;
    r.final = Final::CmsError;
    r.code = code;
    return r;
}

namespace {

// 27.007 §9.2.1 error numbers the modem uses.
constexpr int kCmeOperationNotAllowed = 3;
constexpr int kCmeOperationNotSupported = 4;
constexpr int kCmeSimNotInserted = 10;
constexpr int kCmeSimPinRequired = 11;
constexpr int kCmeSimPukRequired = 12;
constexpr int kCmeIncorrectParameters = 50;
constexpr int kCmeNetworkPersonalisationPinRequired = 40;
// 27.005 §3.2.5
constexpr int kCmsInvalidPduModeParameter = 304;
constexpr int kCmsInvalidTextModeParameter = 305;

const char *cme_text(int code)
{
    switch (code) {
    case kCmeOperationNotAllowed: return "operation not allowed";
    case kCmeOperationNotSupported: return "operation not supported";
    case kCmeSimNotInserted: return "SIM not inserted";
    case kCmeSimPinRequired: return "SIM PIN required";
    case kCmeSimPukRequired: return "SIM PUK required";
    case kCmeNetworkPersonalisationPinRequired: return "network personalization PIN required";
    case kCmeIncorrectParameters: return "incorrect parameters";
    default: return "unknown";
    }
}

AtReply bad_parameters() { return AtReply::cme(kCmeIncorrectParameters); }

// Commands that need the SIM's files fail as 27.007 §9.2.1 says while the card is locked or missing.
std::optional<AtReply> require_sim_ready(const ModemState &m)
{
    switch (m.sim) {
    case SimState::Ready: return std::nullopt;
    case SimState::Pin: return AtReply::cme(kCmeSimPinRequired);
    case SimState::Puk: return AtReply::cme(kCmeSimPukRequired);
    case SimState::PhNet: return AtReply::cme(kCmeNetworkPersonalisationPinRequired);
    case SimState::Absent: return AtReply::cme(kCmeSimNotInserted);
    }
    return AtReply::cme(kCmeSimNotInserted);
}

std::string range_text(int lo, int hi) { return "(" + std::to_string(lo) + "-" + std::to_string(hi) + ")"; }

// One integer parameter in [lo, hi]; an empty list means the default 0 (V.250 §5.3.1).
std::optional<int> single_int(const AtCommand &c, int lo, int hi)
{
    std::vector<std::string> a = split_args(c.args);
    if (a.empty()) return lo <= 0 && 0 <= hi ? std::optional<int>(0) : std::nullopt;
    if (a.size() != 1) return std::nullopt;
    std::optional<int> v = parse_int(a[0]);
    if (!v || *v < lo || *v > hi) return std::nullopt;
    return v;
}

// An optional integer parameter at position i: absent keeps `current`.
bool optional_int(const std::vector<std::string> &a, size_t i, int lo, int hi, int &out)
{
    if (i >= a.size() || a[i].empty()) return true;
    std::optional<int> v = parse_int(a[i]);
    if (!v || *v < lo || *v > hi) return false;
    out = *v;
    return true;
}

// ---- generic settings --------------------------------------------------------------------------

// "+X=<n>", "+X?" -> "+X: <n>", "+X=?" -> "+X: (lo-hi)".
template <int AtSettings::*Field, int Lo, int Hi>
AtReply int_setting(ModemState &m, const AtCommand &c)
{
    switch (c.form) {
    case AtForm::Set: {
        std::optional<int> v = single_int(c, Lo, Hi);
        if (!v) return bad_parameters();
        m.at.*Field = *v;
        return AtReply::ok();
    }
    case AtForm::Query: return AtReply::ok({c.name + ": " + std::to_string(m.at.*Field)});
    case AtForm::Test: return AtReply::ok({c.name + ": " + range_text(Lo, Hi)});
    case AtForm::Action: break;
    }
    return AtReply::error();
}

// "+X=<a>[,<b>]" kept as two settings (CSSN, CGEREP).
template <int AtSettings::*First, int Hi1, int AtSettings::*Second, int Hi2>
AtReply int_pair_setting(ModemState &m, const AtCommand &c)
{
    switch (c.form) {
    case AtForm::Set: {
        std::vector<std::string> a = split_args(c.args);
        int first = 0, second = m.at.*Second;
        if (a.size() > 2 || !optional_int(a, 0, 0, Hi1, first) || !optional_int(a, 1, 0, Hi2, second))
            return bad_parameters();
        m.at.*First = first;
        m.at.*Second = second;
        return AtReply::ok();
    }
    case AtForm::Query:
        return AtReply::ok({c.name + ": " + std::to_string(m.at.*First) + "," + std::to_string(m.at.*Second)});
    case AtForm::Test: return AtReply::ok({c.name + ": " + range_text(0, Hi1) + "," + range_text(0, Hi2)});
    case AtForm::Action: break;
    }
    return AtReply::error();
}

// Basic flags ATE, ATQ, ATV: no digit means 0.
template <bool AtSettings::*Field, bool Inverted>
AtReply basic_flag(ModemState &m, const AtCommand &c)
{
    if (c.args.empty() || c.args == "0") m.at.*Field = Inverted;
    else if (c.args == "1") m.at.*Field = !Inverted;
    else return AtReply::error();
    return AtReply::ok();
}

AtReply info_lines(const AtCommand &c, std::vector<std::string> lines)
{
    if (c.form == AtForm::Test) return AtReply::ok();
    if (c.form != AtForm::Action) return AtReply::error();
    return AtReply::ok(std::move(lines));
}

// ---- V.250 basic commands ----------------------------------------------------------------------

AtReply handle_attention(ModemState &, const AtCommand &) { return AtReply::ok(); }

AtReply handle_reset_profile(ModemState &m, const AtCommand &c)
{
    if (!c.args.empty() && c.args != "0") return AtReply::error();
    m.at = AtSettings{};
    return AtReply::ok();
}

AtReply handle_s0(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Query) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%03d", m.at.s0_auto_answer);
        return AtReply::ok({buf});
    }
    if (c.form != AtForm::Set) return AtReply::error();
    std::optional<int> v = parse_int(c.args.empty() ? "0" : c.args);
    if (!v || *v < 0 || *v > 255) return AtReply::error();
    m.at.s0_auto_answer = *v;
    return AtReply::ok();
}

// ---- identity (27.007 §5) ----------------------------------------------------------------------

AtReply handle_identify(ModemState &m, const AtCommand &c)
{
    return info_lines(c, {m.id.manufacturer, std::string(m.model->name), "Revision: " + m.id.revision});
}
AtReply handle_cgmi(ModemState &m, const AtCommand &c) { return info_lines(c, {m.id.manufacturer}); }
AtReply handle_cgmm(ModemState &m, const AtCommand &c) { return info_lines(c, {std::string(m.model->name)}); }
AtReply handle_cgmr(ModemState &m, const AtCommand &c) { return info_lines(c, {m.id.revision}); }
AtReply handle_cgsn(ModemState &m, const AtCommand &c) { return info_lines(c, {m.id.imei}); }

AtReply handle_cimi(ModemState &m, const AtCommand &c)
{
    if (std::optional<AtReply> e = require_sim_ready(m)) return *e;
    return info_lines(c, {m.id.imsi});
}

// ---- phone functionality and SIM (27.007 §8) ---------------------------------------------------

AtReply handle_cfun(ModemState &m, const AtCommand &c)
{
    switch (c.form) {
    case AtForm::Query: return AtReply::ok({"+CFUN: " + std::to_string(m.cfun)});
    case AtForm::Test: return AtReply::ok({"+CFUN: (0,1,4),(0-1)"});
    case AtForm::Set: {
        std::vector<std::string> a = split_args(c.args);
        int fun = -1, rst = 0;
        if (a.empty() || a.size() > 2 || !optional_int(a, 0, 0, 4, fun) || fun < 0 ||
            !optional_int(a, 1, 0, 1, rst))
            return bad_parameters();
        if (fun != 0 && fun != 1 && fun != 4) return bad_parameters();
        m.cfun = fun;
        return AtReply::ok();
    }
    case AtForm::Action: break;
    }
    return AtReply::error();
}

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
    case AtForm::Set: return AtReply::cme(kCmeOperationNotSupported);
    case AtForm::Action: break;
    }
    return AtReply::error();
}

// ---- network registration (27.007 §7) ----------------------------------------------------------

// The registration the modem reports: nothing while the radio is off.
int registration_stat(const ModemState &m)
{
    if (m.cfun != 1 || m.sim != SimState::Ready) return 0;
    return m.net.stat;
}

template <int AtSettings::*Field>
AtReply registration_setting(ModemState &m, const AtCommand &c)
{
    if (c.form != AtForm::Query) return int_setting<Field, 0, 2>(m, c);
    int stat = registration_stat(m);
    std::string line = c.name + ": " + std::to_string(m.at.*Field) + "," + std::to_string(stat);
    if (m.at.*Field == 2 && (stat == 1 || stat == 5)) line += ",\"" + m.net.lac + "\",\"" + m.net.ci + "\"";
    return AtReply::ok({line});
}

AtReply handle_csq(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Test) return AtReply::ok({"+CSQ: (0-31,99),(0-7,99)"});
    return info_lines(c, {registration_stat(m) != 0 ? "+CSQ: 20,99" : "+CSQ: 99,99"});
}

// ---- call related settings (27.007 §7) ---------------------------------------------------------

AtReply handle_ccwa(ModemState &m, const AtCommand &c)
{
    if (c.form != AtForm::Set) return int_setting<&AtSettings::ccwa, 0, 1>(m, c);
    std::vector<std::string> a = split_args(c.args);
    int n = m.at.ccwa, mode = 0, cls = 7;
    if (a.size() > 3 || !optional_int(a, 0, 0, 1, n) || !optional_int(a, 1, 0, 2, mode) ||
        !optional_int(a, 2, 1, 255, cls))
        return bad_parameters();
    m.at.ccwa = n;
    return AtReply::ok();
}

// ---- short messages (27.005 §3) ----------------------------------------------------------------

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
        int v[5] = {at.cnmi_mode, at.cnmi_mt, at.cnmi_bm, at.cnmi_ds, at.cnmi_bfr};
        const int hi[5] = {3, 3, 3, 2, 1};
        if (a.empty() || a.size() > 5) return bad_parameters();
        for (size_t i = 0; i < 5; ++i)
            if (!optional_int(a, i, 0, hi[i], v[i])) return bad_parameters();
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

constexpr int kStorageCapacity = 50;

AtReply handle_cpms(ModemState &m, const AtCommand &c)
{
    const std::string counts = "0," + std::to_string(kStorageCapacity);
    switch (c.form) {
    case AtForm::Set: {
        std::vector<std::string> a = split_args(c.args);
        if (a.empty() || a.size() > 3) return AtReply::cms(kCmsInvalidPduModeParameter);
        std::string mem[3] = {m.at.cpms[0], m.at.cpms[1], m.at.cpms[2]};
        for (size_t i = 0; i < a.size(); ++i) {
            std::optional<std::string> s = unquote(a[i]);
            if (!s || (*s != "ME" && *s != "SM" && *s != "MT")) return AtReply::cms(kCmsInvalidPduModeParameter);
            mem[i] = *s;
        }
        std::copy(std::begin(mem), std::end(mem), std::begin(m.at.cpms));
        return AtReply::ok({"+CPMS: " + counts + "," + counts + "," + counts});
    }
    case AtForm::Query: {
        std::string line = "+CPMS: ";
        for (int i = 0; i < 3; ++i) line += (i ? ",\"" : "\"") + m.at.cpms[i] + "\"," + counts;
        return AtReply::ok({line});
    }
    case AtForm::Test: return AtReply::ok({"+CPMS: (\"ME\",\"SM\",\"MT\"),(\"ME\",\"SM\",\"MT\"),(\"ME\",\"SM\",\"MT\")"});
    case AtForm::Action: break;
    }
    return AtReply::error();
}

// The store holds no message yet: a valid listing answers OK alone.
AtReply handle_cmgl(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Test)
        return AtReply::ok({m.at.cmgf == 0 ? "+CMGL: (0-4)"
                                            : "+CMGL: (\"REC UNREAD\",\"REC READ\",\"STO UNSENT\",\"STO SENT\",\"ALL\")"});
    std::vector<std::string> a = split_args(c.args);
    if (m.at.cmgf == 0) {
        int stat = 0;
        if (c.form != AtForm::Action && c.form != AtForm::Set) return AtReply::error();
        if (a.size() > 1 || !optional_int(a, 0, 0, 4, stat)) return AtReply::cms(kCmsInvalidPduModeParameter);
    } else if (c.form == AtForm::Set) {
        static const char *const kStats[] = {"REC UNREAD", "REC READ", "STO UNSENT", "STO SENT", "ALL"};
        std::optional<std::string> s = a.size() == 1 ? unquote(a[0]) : std::nullopt;
        if (!s || std::none_of(std::begin(kStats), std::end(kStats), [&](const char *k) { return *s == k; }))
            return AtReply::cms(kCmsInvalidTextModeParameter);
    }
    return AtReply::ok();
}

// ---- the maker's commands ----------------------------------------------------------------------

// "+JSTM": the SIM toolkit main menu as the proactive command the card sent at start-up.
AtReply handle_jstm(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Test) return AtReply::ok();
    if (c.form != AtForm::Action) return AtReply::error();
    if (std::optional<AtReply> e = require_sim_ready(m)) return *e;
    return AtReply::ok({"+JSTM: " + main_menu_proactive_command()});
}

// ---- the table ---------------------------------------------------------------------------------

const std::vector<AtCommandRow> kTable = {
    // V.250
    {"", handle_attention},
    {"E", basic_flag<&AtSettings::echo, false>},
    {"Q", basic_flag<&AtSettings::quiet, false>},
    {"V", basic_flag<&AtSettings::verbose, false>},
    {"Z", handle_reset_profile},
    {"&F", handle_reset_profile},
    {"S0", handle_s0},
    {"I", handle_identify},
    // 27.007 identity
    {"+CGMI", handle_cgmi},
    {"+CGMM", handle_cgmm},
    {"+CGMR", handle_cgmr},
    {"+CGSN", handle_cgsn},
    {"+CIMI", handle_cimi},
    // 27.007 control and status
    {"+CMEE", int_setting<&AtSettings::cmee, 0, 2>},
    {"+CFUN", handle_cfun},
    {"+CPIN", handle_cpin},
    // 27.007 network
    {"+CREG", registration_setting<&AtSettings::creg>},
    {"+CGREG", registration_setting<&AtSettings::cgreg>},
    {"+CSQ", handle_csq},
    {"+CTZR", int_setting<&AtSettings::ctzr, 0, 3>},
    {"+CTZU", int_setting<&AtSettings::ctzu, 0, 1>},
    {"+CGEREP", int_pair_setting<&AtSettings::cgerep_mode, 2, &AtSettings::cgerep_bfr, 1>},
    // 27.007 calls and supplementary services
    {"+CCWA", handle_ccwa},
    {"+CMOD", int_setting<&AtSettings::cmod, 0, 3>},
    {"+CMUT", int_setting<&AtSettings::cmut, 0, 1>},
    {"+CSSN", int_pair_setting<&AtSettings::cssn_n, 1, &AtSettings::cssn_m, 1>},
    {"+COLP", int_setting<&AtSettings::colp, 0, 1>},
    {"+CUSD", int_setting<&AtSettings::cusd, 0, 2>},
    // 27.005
    {"+CMGF", int_setting<&AtSettings::cmgf, 0, 1>},
    {"+CSMS", handle_csms},
    {"+CNMI", handle_cnmi},
    {"+CPMS", handle_cpms},
    {"+CMGL", handle_cmgl},
    // the maker's own
    {"+JSTM", handle_jstm},
    {"+JVOCCH", int_setting<&AtSettings::jvocch, 0, 3>},
};

std::string result_text(const AtSettings &at, const AtReply &r)
{
    switch (r.final) {
    case AtReply::Final::Ok: return at.verbose ? "OK" : "0";
    case AtReply::Final::Error: return at.verbose ? "ERROR" : "4";
    case AtReply::Final::CmeError:
        if (at.cmee == 0) return at.verbose ? "ERROR" : "4";
        return "+CME ERROR: " + (at.cmee == 1 ? std::to_string(r.code) : std::string(cme_text(r.code)));
    case AtReply::Final::CmsError:
        if (at.cmee == 0) return at.verbose ? "ERROR" : "4";
        return "+CMS ERROR: " + std::to_string(r.code);
    case AtReply::Final::Prompt: break;
    }
    return {};
}

}  // namespace

const std::vector<AtCommandRow> &at_command_table() { return kTable; }

std::optional<AtReply> execute_line(ModemState &m, std::string_view line)
{
    std::optional<std::vector<AtCommand>> cmds = parse_command_line(line);
    if (!cmds) return std::nullopt;
    AtReply total;
    for (const AtCommand &c : *cmds) {
        auto row = std::find_if(kTable.begin(), kTable.end(), [&](const AtCommandRow &r) { return r.name == c.name; });
        if (row == kTable.end()) {
            total.final = AtReply::Final::Error;
            return total;
        }
        AtReply r = row->handler(m, c);
        total.info.insert(total.info.end(), r.info.begin(), r.info.end());
        if (r.final != AtReply::Final::Ok) {
            total.final = r.final;
            total.code = r.code;
            total.on_pdu = r.on_pdu;
            total.pdu_context = std::move(r.pdu_context);
            return total;
        }
    }
    return total;
}

std::string render_unsolicited(const AtSettings &at, std::string_view line)
{
    std::string out;
    if (at.verbose) out += "\r\n";
    out += line;
    out += "\r\n";
    return out;
}

std::string render_reply(const AtSettings &at, const AtReply &reply)
{
    std::string out;
    for (const std::string &l : reply.info) out += render_unsolicited(at, l);
    if (reply.final == AtReply::Final::Prompt) return out + "\r\n> ";
    if (at.quiet) return out;
    std::string result = result_text(at, reply);
    // V.250 §5.7.1: verbose results are framed by CR LF, numeric ones end with CR only.
    return at.verbose ? out + "\r\n" + result + "\r\n" : out + result + "\r";
}

}  // namespace modemsim

// The network: registration reports for circuit- and packet-switched service (27.007 §7.2,
// §10.1.20), operator selection and the network scan (§7.3), signal quality (§8.5), network time
// settings, packet domain event reporting, and the maker's +JPAS network type and service domain
// and +JSNT radio access setting.
#include "network_model.h"

#include "command_helpers.h"
#include "service_area.h"

#include <algorithm>
#include <cctype>

namespace modemsim {

namespace {

// 27.007 §9.2.2: what a modem answers to a selection of a forbidden network.
constexpr int kCmeNetworkNotAllowed = 32;
// 27.007 §7.3 modes of +COPS.
constexpr int kCopsAutomatic = 0;
constexpr int kCopsManual = 1;
constexpr int kCopsDeregister = 2;
constexpr int kCopsSetFormat = 3;
constexpr int kCopsManualThenAutomatic = 4;

// Both are needed: a modem with full functionality but no ready card counts as off the network,
// and so does a ready card with cfun 0 or 4.
bool radio_ready(const ModemState &m) { return m.cfun == 1 && m.sim == SimState::Ready; }

// The registration the modem reports: nothing while the radio is off or deregistered.
int registration_stat(const ModemState &m, const Registration &r)
{
    // Only the report is masked; r keeps its stat, so the old registration shows again once the
    // radio and card are back and cops_mode is no longer deregistered.
    if (!radio_ready(m) || m.net.cops_mode == kCopsDeregister) return 0;
    return r.stat;
}

bool registered(int stat) { return stat == 1 || stat == 5; }

// Format picks the key: 0 the long name, 1 the short name, otherwise the numeric code. The
// comparison is exact and the first match wins, so of two operators with the same long name the
// earlier one is found. The pointer leads into n.operators and must not be kept across a change of
// that list.
const Operator *find_operator(const NetworkState &n, int format, const std::string &name)
{
    for (const Operator &o : n.operators) {
        const std::string &key = format == 0 ? o.long_name : format == 1 ? o.short_name : o.numeric;
        if (key == name) return &o;
    }
    return nullptr;
}

// Null when current names no listed operator, as after "operators clear"; callers have to check.
const Operator *serving_operator(const NetworkState &n) { return find_operator(n, 2, n.current); }

// "<stat>[,<lac>,<ci>[,<AcT>]]" as reporting mode `mode` gives it; location only while registered.
std::string registration_fields(const ModemState &m, const Registration &r, int mode)
{
    const int stat = registration_stat(m, r);
    std::string text = std::to_string(stat);
    // With mode 2, stat 1, lac 1A2B, ci 00C3, quotes on and an AcT of 2 the result is
    // 1,"1A2B","00C3",2; mode 1 or stat 2 gives the bare stat.
    if (mode != 2 || !registered(stat)) return text;
    const char *q = m.net.reg_quoted ? "\"" : "";
    text += std::string(",") + q + r.lac + q + "," + q + r.ci + q;
    if (m.net.reg_with_act) {
        // Without a listed serving operator the AcT falls back to 2, the value "umts" sets in
        // control_operators.
        const Operator *o = serving_operator(m.net);
        text += "," + std::to_string(o != nullptr ? o->act : 2);
    }
    return text;
}

// One handler for +CREG and +CGREG: the template arguments choose which mode setting and which
// registration it works on. Only the query is answered here; the other forms go to int_setting
// with the bounds 0 and 2. The query line starts with c.name, so its prefix follows the command,
// as in "+CGREG: 1,1".
template <int AtSettings::*Mode, Registration NetworkState::*Service>
AtReply registration_setting(ModemState &m, const AtCommand &c)
{
    if (c.form != AtForm::Query) return int_setting<Mode, 0, 2>(m, c);
    std::string line = c.name + ": ";
    if (m.net.reg_mode_in_front) line += std::to_string(m.at.*Mode) + ",";
    return AtReply::ok({line + registration_fields(m, m.net.*Service, m.at.*Mode)});
}

// The Test form lists the ranges; the other forms report the signal. Just cfun matters, not the
// card, so a modem waiting for a PIN still shows its rssi, while with the radio off both fields
// are 99, unknown.
AtReply handle_csq(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Test) return AtReply::ok({"+CSQ: (0-31,99),(0-7,99)"});
    if (m.cfun != 1) return info_lines(c, {"+CSQ: 99,99"});
    return info_lines(c, {"+CSQ: " + std::to_string(m.net.rssi) + "," + std::to_string(m.net.ber)});
}

// "+JPAS?": the network type and the service domain the modem is attached for.
AtReply handle_jpas(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Test) return AtReply::ok();
    if (c.form != AtForm::Query) return AtReply::error();
    return AtReply::ok({"+JPAS: \"" + m.net.pas_type + "\",\"" + m.net.pas_domain + "\""});
}

// "(<stat>,"long","short","numeric",<AcT>)" for every network, the empty field, and the
// supported modes and formats.
AtReply scan_networks(ModemState &m)
{
    if (!radio_ready(m)) return AtReply::cme(kCmeNoNetworkService);
    std::string line = "+COPS: ";
    for (const Operator &o : m.net.operators) {
        const int stat = o.forbidden ? 3 : o.numeric == m.net.current ? 2 : 1;
        if (&o != &m.net.operators.front()) line += ",";
        line += "(" + std::to_string(stat) + ",\"" + te_text(m, o.long_name) + "\",\"" + te_text(m, o.short_name) +
                "\",\"" + o.numeric + "\"," + std::to_string(o.act) + ")";
    }
    line += ",,(0,1,2,3,4),(0,1,2)";
    AtReply reply = AtReply::ok({line});
    reply.delay_ms = m.net.scan_delay_ms;
    return reply;
}

// A usable match switches to manual and becomes current, in mode 4 too, so +COPS? then shows 1. If
// the name is unknown, forbidden or refused by the scenario, mode 4 still answers OK and returns
// to automatic on the home operator; mode 1 answers an error and leaves the selection as it was.
AtReply select_operator(ModemState &m, int mode, int format, const std::string &name)
{
    const Operator *o = find_operator(m.net, format, name);
    if (o != nullptr && !o->forbidden && !m.net.refuse_manual) {
        m.net.cops_mode = kCopsManual;
        m.net.current = o->numeric;
        return AtReply::ok();
    }
    if (mode == kCopsManualThenAutomatic) {
        m.net.cops_mode = kCopsAutomatic;
        m.net.current = m.net.home;
        return AtReply::ok();
    }
    return AtReply::cme(o != nullptr && o->forbidden ? kCmeNetworkNotAllowed : kCmeNoNetworkService);
}

AtReply handle_cops(ModemState &m, const AtCommand &c)
{
    switch (c.form) {
    case AtForm::Test: return scan_networks(m);
    case AtForm::Query: {
        const Operator *o = serving_operator(m.net);
        std::string line = "+COPS: " + std::to_string(m.net.cops_mode);
        if (o != nullptr && registered(registration_stat(m, m.net.cs))) {
            // Names in the TE character set (27.007 §5.5); the numeric form is digits in every set.
            const std::string name = m.net.cops_format == 0   ? te_text(m, o->long_name)
                                     : m.net.cops_format == 1 ? te_text(m, o->short_name)
                                                              : o->numeric;
            line += "," + std::to_string(m.net.cops_format) + ",\"" + name + "\"," + std::to_string(o->act);
        }
        return AtReply::ok({line});
    }
    case AtForm::Set: break;
    case AtForm::Action: return AtReply::error();
    }
    std::vector<std::string> a = split_args(c.args);
    int mode = 0;
    int format = m.net.cops_format;
    if (a.empty() || a.size() > 4 || !optional_int(a, 0, 0, 4, mode) || !optional_int(a, 1, 0, 2, format))
        return bad_parameters();
    if (mode == kCopsSetFormat) {
        if (a.size() != 2) return bad_parameters();
        m.net.cops_format = format;
        return AtReply::ok();
    }
    if (mode == kCopsAutomatic || mode == kCopsDeregister) {
        m.net.cops_mode = mode;
        if (mode == kCopsAutomatic) m.net.current = m.net.home;
        return AtReply::ok();
    }
    std::optional<std::string> name = a.size() >= 3 ? unquote(a[2]) : std::nullopt;
    if (name && format != 2) name = from_te_text(m, *name);
    if (!name) return bad_parameters();
    if (!radio_ready(m)) return AtReply::cme(kCmeNoNetworkService);
    return select_operator(m, mode, format, *name);
}

AtReply handle_jsnt(ModemState &m, const AtCommand &c)
{
    switch (c.form) {
    case AtForm::Set: {
        std::vector<std::string> a = split_args(c.args);
        // Parsed into locals first, so a bad third field does not leave the first two stored.
        int net = 0, sel = 0, pref = 0;
        if (a.size() != 3 || !optional_int(a, 0, 0, 2, net) || !optional_int(a, 1, 0, 1, sel) ||
            !optional_int(a, 2, 0, 2, pref))
            return bad_parameters();
        m.net.jsnt_net = net;
        m.net.jsnt_sel = sel;
        m.net.jsnt_pref = pref;
        return AtReply::ok();
    }
    case AtForm::Query:
        return AtReply::ok({"+JSNT: " + std::to_string(m.net.jsnt_net) + "," + std::to_string(m.net.jsnt_sel) + "," +
                            std::to_string(m.net.jsnt_pref)});
    case AtForm::Test: return AtReply::ok({"+JSNT: (0-2),(0-1),(0-2)"});
    case AtForm::Action: break;
    }
    return AtReply::error();
}

// ---- control commands ----------------------------------------------------------------------

bool plain_text(const std::string &s)
{
    // These texts end up between quotes in AT response lines, where a quote, comma or line break
    // could split the field or the line.
    return !s.empty() && s.size() <= 64 && s.find_first_of("\",\r\n") == std::string::npos;
}

bool hex_text(const std::string &s, size_t max_digits)
{
    return !s.empty() && s.size() <= max_digits &&
           std::all_of(s.begin(), s.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; });
}

// A three-digit country code and a two- or three-digit network code, written together: "00101" or
// "001001".
bool numeric_code(const std::string &s)
{
    return (s.size() == 5 || s.size() == 6) &&
           std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// "creg <stat> [<lac> <ci>]": the registration changes, and the modem reports it as its
// reporting mode asks (27.007 §7.2: the unsolicited form has no mode in front).
template <int AtSettings::*Mode, Registration NetworkState::*Service>
nlohmann::json control_registration(ModemState &m, const std::vector<std::string> &args)
{
    const char *usage = "usage: <creg|cgreg> <stat 0-5> [<lac hex> <ci hex>]";
    std::optional<int> stat = args.empty() ? std::nullopt : parse_int(args[0]);
    if (!stat || *stat < 0 || *stat > 5 || (args.size() != 1 && args.size() != 3)) return control_error(usage);
    // Edits a copy, so bad hex leaves the stored registration untouched. With stat alone the
    // previous lac and ci stay.
    Registration r = m.net.*Service;
    r.stat = *stat;
    if (args.size() == 3) {
        if (!hex_text(args[1], 4) || !hex_text(args[2], 8)) return control_error(usage);
        r.lac = args[1];
        r.ci = args[2];
    }
    m.net.*Service = r;
    // The line uses the masked stat: "creg 1" with the radio off yields "+CREG: 0". It is queued
    // through emit only when the reporting mode is 1 or higher, and the control answer holds the
    // same line, or null when nothing was queued.
    const std::string line = (Service == &NetworkState::cs ? "+CREG: " : "+CGREG: ") + registration_fields(m, r, m.at.*Mode);
    if (m.at.*Mode >= 1) m.emit(line);
    return control_ok({{"reported", m.at.*Mode >= 1 ? nlohmann::json(line) : nlohmann::json(nullptr)}});
}

nlohmann::json control_regform(ModemState &m, const std::vector<std::string> &args)
{
    // Starts from the standard shape on each call, so words do not add up over calls: "regform
    // act" after "regform no-mode" puts the mode back in front. "standard" itself changes nothing
    // and may stand beside the others.
    bool mode_in_front = true, with_act = false, quoted = true;
    for (const std::string &a : args) {
        if (a == "no-mode") mode_in_front = false;
        else if (a == "act") with_act = true;
        else if (a == "unquoted") quoted = false;
        else if (a != "standard") return control_error("usage: regform [standard] [no-mode] [act] [unquoted]");
    }
    m.net.reg_mode_in_front = mode_in_front;
    m.net.reg_with_act = with_act;
    m.net.reg_quoted = quoted;
    return control_ok();
}

nlohmann::json control_signal(ModemState &m, const std::vector<std::string> &args)
{
    // An rssi left unset stays -1 and fails the check below, while ber may be left out and is then
    // 99, unknown. The bounds 0 to 99 are too wide, so the extra tests cut out the gap: rssi 31
    // and 99 pass, 32 does not.
    int rssi = -1, ber = 99;
    if (args.empty() || args.size() > 2 || !optional_int(args, 0, 0, 99, rssi) || !optional_int(args, 1, 0, 99, ber) ||
        rssi < 0 || (rssi > 31 && rssi != 99) || (ber > 7 && ber != 99))
        return control_error("usage: signal <rssi 0-31|99> [<ber 0-7|99>]");
    m.net.rssi = rssi;
    m.net.ber = ber;
    return control_ok();
}

nlohmann::json control_pas(ModemState &m, const std::vector<std::string> &args)
{
    static const char *const kDomains[] = {"CS_ONLY", "CS_PS", "PS_ONLY"};
    if (args.size() != 2 || !plain_text(args[0]))
        return control_error("usage: pas <network type> CS_ONLY|CS_PS|PS_ONLY");
    bool known = false;
    for (const char *d : kDomains) known = known || args[1] == d;
    if (!known) return control_error("usage: pas <network type> CS_ONLY|CS_PS|PS_ONLY");
    m.net.pas_type = args[0];
    m.net.pas_domain = args[1];
    return control_ok();
}

// "operators clear" | "operators add <mccmnc> <long> <short> [gsm|umts] [forbidden]"
nlohmann::json control_operators(ModemState &m, const std::vector<std::string> &args)
{
    const char *usage = "usage: operators clear | operators add <mcc-mnc> <long> <short> [gsm|umts] [forbidden]";
    if (args.size() == 1 && args[0] == "clear") {
        m.net.operators.clear();
        return control_ok();
    }
    if (args.size() < 4 || args.size() > 6 || args[0] != "add" || !numeric_code(args[1]) || !plain_text(args[2]) ||
        !plain_text(args[3]))
        return control_error(usage);
    // Starts as umts and not forbidden; a later word overrides an earlier one, so "gsm umts" ends
    // with an act of 2.
    Operator o{args[1], args[2], args[3], 2, false};
    for (size_t i = 4; i < args.size(); ++i) {
        if (args[i] == "gsm") o.act = 0;
        else if (args[i] == "umts") o.act = 2;
        else if (args[i] == "forbidden") o.forbidden = true;
        else return control_error(usage);
    }
    // The numeric code is the key: adding a known one replaces its row in place, so the scan keeps
    // its order and gets no second entry for that code.
    auto same = std::find_if(m.net.operators.begin(), m.net.operators.end(),
                             [&](const Operator &x) { return x.numeric == o.numeric; });
    if (same != m.net.operators.end()) *same = o;
    else m.net.operators.push_back(o);
    return control_ok();
}

nlohmann::json control_scandelay(ModemState &m, const std::vector<std::string> &args)
{
    std::optional<int> ms = args.size() == 1 ? parse_int(args[0]) : std::nullopt;
    if (!ms || *ms < 0 || *ms > 600000) return control_error("usage: scandelay <ms 0-600000>");
    m.net.scan_delay_ms = *ms;
    return control_ok();
}

nlohmann::json control_selection(ModemState &m, const std::vector<std::string> &args)
{
    if (args.size() != 1 || (args[0] != "accept" && args[0] != "refuse"))
        return control_error("usage: selection accept|refuse");
    // Read by select_operator; mode 4 still succeeds under "refuse", through its fallback to
    // automatic.
    m.net.refuse_manual = args[0] == "refuse";
    return control_ok();
}

// Any three numbers, so a test can give the library settings the modem would not take itself.
nlohmann::json control_jsnt(ModemState &m, const std::vector<std::string> &args)
{
    std::optional<int> v[3];
    for (size_t i = 0; i < 3 && args.size() == 3; ++i) v[i] = parse_int(args[i]);
    if (args.size() != 3 || !v[0] || !v[1] || !v[2]) return control_error("usage: jsnt <net> <sel> <pref>");
    m.net.jsnt_net = *v[0];
    m.net.jsnt_sel = *v[1];
    m.net.jsnt_pref = *v[2];
    return control_ok();
}

nlohmann::json registration_json(const Registration &r) { return {{"stat", r.stat}, {"lac", r.lac}, {"ci", r.ci}}; }

// Shows stored values, not masked ones: with the radio off "stat" can be 1 here while +CREG?
// reports 0. "creg" and "cgreg" are the reporting modes, and "stat" repeats the value inside "cs".
nlohmann::json network_status(const ModemState &m)
{
    nlohmann::json ops = nlohmann::json::array();
    for (const Operator &o : m.net.operators)
        ops.push_back({{"numeric", o.numeric}, {"long", o.long_name}, {"short", o.short_name}, {"act", o.act},
                       {"forbidden", o.forbidden}});
    return {{"creg", m.at.creg},
            {"cgreg", m.at.cgreg},
            {"stat", m.net.cs.stat},
            {"cs", registration_json(m.net.cs)},
            {"ps", registration_json(m.net.ps)},
            {"regform", {{"mode_in_front", m.net.reg_mode_in_front}, {"act", m.net.reg_with_act},
                         {"quoted", m.net.reg_quoted}}},
            {"rssi", m.net.rssi},
            {"ber", m.net.ber},
            {"pas_type", m.net.pas_type},
            {"pas_domain", m.net.pas_domain},
            {"operators", ops},
            {"current", m.net.current},
            {"cops_mode", m.net.cops_mode},
            {"cops_format", m.net.cops_format},
            {"refuse_manual", m.net.refuse_manual},
            {"scan_delay_ms", m.net.scan_delay_ms},
            {"jsnt", {m.net.jsnt_net, m.net.jsnt_sel, m.net.jsnt_pref}}};
}


// ---- the tables ----------------------------------------------------------------------------

const AtCommandRow kCommands[] = {
    {"+CREG", registration_setting<&AtSettings::creg, &NetworkState::cs>},
    {"+CGREG", registration_setting<&AtSettings::cgreg, &NetworkState::ps>},
    {"+CSQ", handle_csq},
    {"+COPS", handle_cops},
    {"+CTZR", int_setting<&AtSettings::ctzr, 0, 3>},
    {"+CTZU", int_setting<&AtSettings::ctzu, 0, 1>},
    {"+CGEREP", int_pair_setting<&AtSettings::cgerep_mode, 2, &AtSettings::cgerep_bfr, 1>},
    {"+JPAS", handle_jpas},
    {"+JSNT", handle_jsnt},
};

const ControlRow kControls[] = {
    {"creg", "creg <stat> [<lac> <ci>]  (circuit-switched registration; reported as +CREG: when enabled)",
     control_registration<&AtSettings::creg, &NetworkState::cs>},
    {"cgreg", "cgreg <stat> [<lac> <ci>]  (packet-switched registration; reported as +CGREG: when enabled)",
     control_registration<&AtSettings::cgreg, &NetworkState::ps>},
    {"regform", "regform [standard] [no-mode] [act] [unquoted]  (shape of +CREG? / +CGREG? answers)", control_regform},
    {"signal", "signal <rssi> [<ber>]  (what AT+CSQ reports while the radio is on)", control_signal},
    {"pas", "pas <network type> CS_ONLY|CS_PS|PS_ONLY  (what AT+JPAS? reports)", control_pas},
    {"operators", "operators clear | operators add <mcc-mnc> <long> <short> [gsm|umts] [forbidden]  (the scan)",
     control_operators},
    {"scandelay", "scandelay <ms>  (how long AT+COPS=? takes)", control_scandelay},
    {"selection", "selection accept|refuse  (the answer to a manual AT+COPS=1)", control_selection},
    {"jsnt", "jsnt <net> <sel> <pref>  (what AT+JSNT? reports)", control_jsnt},
};

}  // namespace

extern const ServiceArea network_area = {"network", kCommands, kControls, network_status};

}  // namespace modemsim

// Packet data: PDP contexts (27.007 §10.1), the packet dial ATD*99# on the AT port, and the
// network side of the data port.
//
// The data port carries a small line exchange in place of PPP's negotiation:
//   host:    AUTH <authtype> <user hex> <password hex>   ("-" for an empty field)
//   network: UP <local> <remote> <dns1> <dns2>   or   REFUSED auth|no-service|no-context
//   network: DOWN <reason>                       when the network drops the link
//   host:    BYE                                 the host ends the link
#include "data_model.h"

#include "command_helpers.h"
#include "service_area.h"
#include "sim_log.h"
#include "simulator.h"

#include <optional>

namespace modemsim {

namespace {

// The reply to AT+CGDCONT=? spells out this limit as "(1-16)", so the two have to change together.
constexpr int kMaxCid = 16;
constexpr size_t kPortLineLimit = 1024;

// Whether the network would grant packet data right now. Registration state 1 is the home network
// and 5 is roaming. It is worked out afresh for each activation, packet dial and AUTH, so a change
// takes effect at the next request and does not itself end a link that is up.
bool packet_service(const ModemState &m)
{
    return !m.data.refuse_packet && m.cfun == 1 && m.sim == SimState::Ready && (m.net.ps.stat == 1 || m.net.ps.stat == 5) &&
           m.net.pas_domain != "CS_ONLY";
}

// Takes down the link and the state of context 1, which carries it. Calling it with no link does
// nothing, so callers need not check first. It does not write to the data port: a caller that
// wants the host told adds the DOWN line itself.
void end_link(ModemState &m, const char *why)
{
    if (!m.data.link_up) return;
    m.data.link_up = false;
    auto it = m.data.contexts.find(1);
    if (it != m.data.contexts.end()) {
        it->second.active = false;
        it->second.address.clear();
    }
    log_info(std::string("data link down: ") + why);
}

// ---- AT commands -------------------------------------------------------------------------------

AtReply handle_cgdcont(ModemState &m, const AtCommand &c)
{
    switch (c.form) {
    case AtForm::Set: {
        std::vector<std::string> a = split_args(c.args);
        std::optional<int> cid = a.empty() ? std::nullopt : parse_int(a[0]);
        if (!cid || *cid < 1 || *cid > kMaxCid) return bad_parameters();
        if (a.size() == 1) {  // 27.007 §10.1.1: the cid alone undefines the context
            // Without this, link_up would stay true with no context 1 behind it. Erasing a cid
            // that was never defined is no error and answers OK.
            if (m.data.link_up && *cid == 1) end_link(m, "context undefined");
            m.data.contexts.erase(*cid);
            return AtReply::ok();
        }
        std::optional<std::string> type = unquote(a[1]);
        // An omitted or empty APN becomes an empty string, while one without quotes gives none and
        // is refused below.
        std::optional<std::string> apn = a.size() > 2 && !a[2].empty() ? unquote(a[2]) : std::string();
        if (!type || (*type != "IP" && *type != "PPP" && *type != "IPV6") || !apn) return bad_parameters();
        // Reached only when all the values passed, because operator[] creates a missing context.
        // Redefining an existing one changes type and APN but keeps its active flag and address.
        PdpContext &ctx = m.data.contexts[*cid];
        ctx.type = *type;
        ctx.apn = *apn;
        return AtReply::ok();
    }
    case AtForm::Query: {
        std::vector<std::string> lines;
        for (const auto &[cid, ctx] : m.data.contexts)
            lines.push_back("+CGDCONT: " + std::to_string(cid) + ",\"" + ctx.type + "\",\"" + ctx.apn + "\",\"" +
                            ctx.address + "\",0,0");
        return AtReply::ok(lines);
    }
    case AtForm::Test: return AtReply::ok({"+CGDCONT: (1-16),\"IP\",,,(0-2),(0-4)"});
    case AtForm::Action: break;
    }
    return AtReply::error();
}

AtReply handle_cgact(ModemState &m, const AtCommand &c)
{
    switch (c.form) {
    case AtForm::Set: {
        std::vector<std::string> a = split_args(c.args);
        std::optional<int> state = a.empty() ? std::nullopt : parse_int(a[0]);
        if (!state || (*state != 0 && *state != 1)) return bad_parameters();
        // The whole list is checked before anything changes, so an out-of-range cid leaves every
        // context as it was.
        std::vector<int> cids;
        for (size_t i = 1; i < a.size(); ++i) {
            std::optional<int> cid = parse_int(a[i]);
            if (!cid || *cid < 1 || *cid > kMaxCid) return bad_parameters();
            cids.push_back(*cid);
        }
        if (cids.empty())  // all defined contexts (27.007 §10.1.10)
            for (const auto &[cid, ctx] : m.data.contexts) cids.push_back(cid);
        // Only activation needs service; contexts can be deactivated without it.
        if (*state == 1 && !packet_service(m)) return AtReply::cme(kCmeNoNetworkService);
        for (int cid : cids) {
            auto it = m.data.contexts.find(cid);
            // Activating an undefined context fails, and those earlier in the list stay active:
            // "AT+CGACT=1,1,5" with only context 1 defined activates it and then reports error 22.
            // Deactivating an undefined one is skipped, as there is nothing to turn off.
            if (it == m.data.contexts.end()) {
                if (*state == 1) return AtReply::cme(kCmeNotFound);
                continue;
            }
            if (*state == 0 && cid == 1) end_link(m, "context deactivated");
            // Sets the flag only. The address and link_up come from a successful AUTH on the data
            // port, so an active context 1 does not imply a link.
            it->second.active = *state == 1;
        }
        return AtReply::ok();
    }
    case AtForm::Query: {
        std::vector<std::string> lines;
        for (const auto &[cid, ctx] : m.data.contexts)
            lines.push_back("+CGACT: " + std::to_string(cid) + "," + (ctx.active ? "1" : "0"));
        return AtReply::ok(lines);
    }
    case AtForm::Test: return AtReply::ok({"+CGACT: (0,1)"});
    case AtForm::Action: break;
    }
    return AtReply::error();
}

// +CGQREQ / +CGQMIN (27.007 §10.1.4, §10.1.5): the profile is accepted and reported as
// subscribed (all zeros).
AtReply handle_qos(ModemState &m, const AtCommand &c)
{
    switch (c.form) {
    case AtForm::Set: {
        std::vector<std::string> a = split_args(c.args);
        std::optional<int> cid = a.empty() ? std::nullopt : parse_int(a[0]);
        if (!cid || *cid < 1 || *cid > kMaxCid) return bad_parameters();
        // The context need not be defined, and the values after the cid are not examined.
        return AtReply::ok();
    }
    case AtForm::Query: {
        // Both commands share this handler, so the prefix is taken from c.name. With no contexts
        // defined, the answer is a plain OK.
        std::vector<std::string> lines;
        for (const auto &entry : m.data.contexts)
            lines.push_back(c.name + ": " + std::to_string(entry.first) + ",0,0,0,0,0");
        return AtReply::ok(lines);
    }
    case AtForm::Test: return AtReply::ok({c.name + ": \"IP\",(0-3),(0-4),(0-5),(0-9),(0-18,31)"});
    case AtForm::Action: break;
    }
    return AtReply::error();
}

// ATD*99# (27.007 §10.2.1.1): the modem accepts the packet dial with CONNECT and keeps its AT
// port in command mode; the link itself runs on the data port.
AtReply handle_packet_dial(ModemState &m, const AtCommand &)
{
    // Changes no state and does not look for a context; a missing context 1 shows up only when the
    // host sends AUTH.
    if (!packet_service(m)) return AtReply::no_carrier();
    return AtReply::connect();
}

// ---- the data port -----------------------------------------------------------------------------

std::optional<std::string> from_hex(const std::string &hex)
{
    // Must come before the length check, which would refuse the single "-" as odd.
    if (hex == "-") return std::string();
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        auto v = [](char ch) -> int {
            if (ch >= '0' && ch <= '9') return ch - '0';
            if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
            if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
            return -1;
        };
        // The even length checked above guarantees that hex[i + 1] exists.
        int hi = v(hex[i]), lo = v(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "4a" gives 4 * 16 + 10 = 74, the letter J.
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// Handles one line from the host with its line ending removed. Blank lines are ignored, BYE ends
// the link without a reply, and any other line is answered with UP or REFUSED.
void link_line(ModemState &m, const std::string &line)
{
    std::vector<std::string> w = split_control_words(line);
    if (w.empty()) return;
    DataModel &d = m.data;
    if (w[0] == "BYE") {
        end_link(m, "ended by the host");
        return;
    }
    // All four words are required, which is why an empty user or password has to be sent as "-".
    if (w[0] != "AUTH" || w.size() != 4) {
        d.port_out += "REFUSED syntax\r\n";
        return;
    }
    std::optional<std::string> user = from_hex(w[2]), password = from_hex(w[3]);
    auto ctx = d.contexts.find(1);
    // The first reason that applies is reported: service, then context, then credentials. Fields
    // that are not valid hex are refused even when d.user is empty, the setting that accepts any
    // login. That test also comes first so that user and password hold values when they are
    // compared.
    const char *refusal = nullptr;
    if (!packet_service(m)) refusal = "no-service";
    else if (ctx == d.contexts.end()) refusal = "no-context";
    else if (!user || !password || (!d.user.empty() && (*user != d.user || *password != d.password))) refusal = "auth";
    // Returning here leaves a link that is already up untouched.
    if (refusal != nullptr) {
        // The password is never logged.
        log_info(std::string("data link refused (") + refusal + ") for user \"" + (user ? *user : "?") + "\"");
        d.port_out += std::string("REFUSED ") + refusal + "\r\n";
        return;
    }
    // These three fields are the ones end_link resets, so anything added to the setup needs its
    // counterpart there.
    d.link_up = true;
    ctx->second.active = true;
    ctx->second.address = d.local_ip;
    log_info("data link up for user \"" + *user + "\" on APN \"" + ctx->second.apn + "\": " + d.local_ip);
    d.port_out += "UP " + d.local_ip + " " + d.remote_ip + " " + d.dns1 + " " + d.dns2 + "\r\n";
}

// ---- control commands --------------------------------------------------------------------------

nlohmann::json control_packet(ModemState &m, const std::vector<std::string> &args)
{
    if (args.size() != 1 || (args[0] != "accept" && args[0] != "refuse"))
        return control_error("usage: packet accept|refuse");
    // Governs later requests only; use drop-link to end a link that is already up.
    m.data.refuse_packet = args[0] == "refuse";
    return control_ok();
}

nlohmann::json control_drop_link(ModemState &m, const std::vector<std::string> &args)
{
    if (!args.empty()) return control_error("usage: drop-link");
    // end_link would return silently here, so the check is needed to give the caller an error.
    if (!m.data.link_up) return control_error("no data link is up");
    end_link(m, "dropped by the network");
    // Written only for a drop by the network; after BYE the host already knows.
    m.data.port_out += "DOWN network\r\n";
    return control_ok();
}

nlohmann::json control_credentials(ModemState &m, const std::vector<std::string> &args)
{
    // An empty stored user means that any login is accepted. That is why the two-word form below
    // refuses an empty user, though it allows an empty password. With a password after it, "any"
    // is an ordinary user name.
    if (args.size() == 1 && args[0] == "any") {
        m.data.user.clear();
        m.data.password.clear();
        return control_ok();
    }
    if (args.size() != 2 || args[0].empty()) return control_error("usage: credentials any|<user> <password>");
    m.data.user = args[0];
    m.data.password = args[1];
    return control_ok();
}

// Reports link and contexts for the status output, leaving out the credentials and the addresses.
nlohmann::json data_status(const ModemState &m)
{
    nlohmann::json contexts = nlohmann::json::array();
    for (const auto &[cid, ctx] : m.data.contexts)
        contexts.push_back({{"cid", cid}, {"type", ctx.type}, {"apn", ctx.apn}, {"active", ctx.active}});
    return {{"link_up", m.data.link_up}, {"packet_refused", m.data.refuse_packet}, {"contexts", contexts}};
}

// ---- the tables ----------------------------------------------------------------------------

const AtCommandRow kCommands[] = {
    {"+CGDCONT", handle_cgdcont},
    {"+CGACT", handle_cgact},
    {"+CGQREQ", handle_qos},
    {"+CGQMIN", handle_qos},
    {"D*99", handle_packet_dial},
};

const ControlRow kControls[] = {
    {"packet", "packet accept|refuse  (whether the network grants packet service)", control_packet},
    {"drop-link", "drop-link  (the network ends the data link)", control_drop_link},
    {"credentials", "credentials any|<user> <password>  (what the network accepts on the data port)",
     control_credentials},
};

}  // namespace

// Bytes may arrive cut at any point, so port_in keeps the unfinished tail between calls, and one
// call may complete several lines.
void data_port_received(ModemState &m, std::string_view bytes)
{
    DataModel &d = m.data;
    d.port_in.append(bytes);
    for (size_t nl; (nl = d.port_in.find('\n')) != std::string::npos;) {
        std::string line = d.port_in.substr(0, nl);
        // The line is copied out and removed before it is handled, so each pass starts on the next
        // line and the loop ends when no newline is left.
        d.port_in.erase(0, nl + 1);
        // Accepts lines ending in LF as well as CR LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        link_line(m, line);
    }
    // Checked after the loop, so only the unfinished tail counts: 1024 bytes without a newline are
    // kept, 1025 are dropped.
    if (d.port_in.size() > kPortLineLimit) d.port_in.clear();  // no line is that long
}

extern const ServiceArea data_area = {"data", kCommands, kControls, data_status};

}  // namespace modemsim

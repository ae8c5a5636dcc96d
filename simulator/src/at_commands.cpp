/*
 * Runs one AT command line against the modem state and renders the outcome as the bytes the modem
 * sends. execute_line has the text parsed, looks up each command's handler by name across the
 * service areas, and merges the handlers' replies into a single AtReply. The render functions then
 * frame that reply from the AT settings. AtPort renders after the line has run, so a command such
 * as ATV0 or ATQ1 already shapes its own answer. The handlers here cover the basic settings and
 * +CFUN, and their table is published as core_area.
 */
#include "at_commands.h"

#include <cstdio>

#include "command_helpers.h"
#include "service_area.h"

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

// Handlers pass the bare number whatever AT+CMEE says; result_text decides at render time whether
// the host sees a number, a text or plain ERROR.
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

AtReply AtReply::connect()
{
    AtReply r;
    r.final = Final::Connect;
    return r;
}

AtReply AtReply::no_carrier()
{
    AtReply r;
    r.final = Final::NoCarrier;
    return r;
}

namespace {

// ---- generic settings --------------------------------------------------------------------------

// Basic flags ATE, ATQ, ATV: no digit means 0.
template <bool AtSettings::*Field, bool Inverted>
AtReply basic_flag(ModemState &m, const AtCommand &c)
{
    // Inverted is the value stored for digit 0. The three rows below pass false, so ATE0 stores
    // false and ATE1 true. The comparison is textual, so "2" and also "01" are errors.
    if (c.args.empty() || c.args == "0") m.at.*Field = Inverted;
    else if (c.args == "1") m.at.*Field = !Inverted;
    else return AtReply::error();
    return AtReply::ok();
}

// ---- V.250 basic commands ----------------------------------------------------------------------

AtReply handle_attention(ModemState &, const AtCommand &) { return AtReply::ok(); }

AtReply handle_reset_profile(ModemState &m, const AtCommand &c)
{
    if (!c.args.empty() && c.args != "0") return AtReply::error();
    // Replaces the whole settings struct, so echo, result format, CMEE and S0 go back together.
    // State outside m.at, such as cfun and the PDP contexts, is kept.
    m.at = AtSettings{};
    return AtReply::ok();
}

AtReply handle_s0(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Query) {
        char buf[8];
        // Set admits 0 to 255 only, so three digits and the terminator fit the buffer: 2 is
        // reported as "002".
        std::snprintf(buf, sizeof buf, "%03d", m.at.s0_auto_answer);
        return AtReply::ok({buf});
    }
    if (c.form != AtForm::Set) return AtReply::error();
    // "ATS0=" with nothing after it counts as 0. A number too large for int makes parse_int return
    // none and is refused like 256.
    std::optional<int> v = parse_int(c.args.empty() ? "0" : c.args);
    if (!v || *v < 0 || *v > 255) return AtReply::error();
    m.at.s0_auto_answer = *v;
    return AtReply::ok();
}

// ---- phone functionality and SIM (27.007 §8) ---------------------------------------------------

AtReply handle_cfun(ModemState &m, const AtCommand &c)
{
    switch (c.form) {
    case AtForm::Query: return AtReply::ok({"+CFUN: " + std::to_string(m.cfun)});
    case AtForm::Test: return AtReply::ok({"+CFUN: (0,1,4),(0-1)"});
    case AtForm::Set: {
        std::vector<std::string> a = split_args(c.args);
        // optional_int accepts an empty parameter and leaves its output alone, so -1 survives
        // "AT+CFUN=,1" and exposes the missing first value.
        int fun = -1, rst = 0;
        if (a.empty() || a.size() > 2 || !optional_int(a, 0, 0, 4, fun) || fun < 0 ||
            !optional_int(a, 1, 0, 1, rst))
            return bad_parameters();
        // The range check above lets 0 to 4 through; 2 and 3 are refused here.
        if (fun != 0 && fun != 1 && fun != 4) return bad_parameters();
        m.cfun = fun;
        return AtReply::ok();
    }
    case AtForm::Action: break;
    }
    return AtReply::error();
}

// ---- the table ---------------------------------------------------------------------------------

const AtCommandRow kCoreCommands[] = {
    // V.250
    {"", handle_attention},
    {"E", basic_flag<&AtSettings::echo, false>},
    {"Q", basic_flag<&AtSettings::quiet, false>},
    {"V", basic_flag<&AtSettings::verbose, false>},
    {"Z", handle_reset_profile},
    {"&F", handle_reset_profile},
    {"S0", handle_s0},
    // 27.007 control and status
    {"+CMEE", int_setting<&AtSettings::cmee, 0, 2>},
    {"+CFUN", handle_cfun},
};

std::string result_text(const AtSettings &at, const AtReply &r)
{
    switch (r.final) {
    case AtReply::Final::Ok: return at.verbose ? "OK" : "0";
    case AtReply::Final::Error: return at.verbose ? "ERROR" : "4";
    case AtReply::Final::CmeError:
        if (at.cmee == 0) return at.verbose ? "ERROR" : "4";
        // Code 10 reads "+CME ERROR: 10" with CMEE=1 and "+CME ERROR: SIM not inserted" with
        // CMEE=2. ATV0 does not shorten it.
        return "+CME ERROR: " + (at.cmee == 1 ? std::to_string(r.code) : std::string(cme_text(r.code)));
    case AtReply::Final::CmsError:
        if (at.cmee == 0) return at.verbose ? "ERROR" : "4";
        return "+CMS ERROR: " + std::to_string(r.code);
    case AtReply::Final::Connect: return at.verbose ? "CONNECT" : "1";
    case AtReply::Final::NoCarrier: return at.verbose ? "NO CARRIER" : "3";
    case AtReply::Final::Prompt: break;
    }
    return {};
}

}  // namespace

// A const object at namespace scope has internal linkage by default; extern lets other source
// files refer to this one.
extern const ServiceArea core_area = {"core", kCoreCommands, std::span<const ControlRow>{}};

// Compares names exactly, and the parser delivers letters in upper case, so table names must be
// upper case too. If two areas list the same name, the earlier one in service_areas() wins.
const AtCommandRow *find_at_command(std::string_view name)
{
    for (const ServiceArea *area : service_areas())
        for (const AtCommandRow &row : area->commands)
            if (row.name == name) return &row;
    return nullptr;
}

std::optional<AtReply> execute_line(ModemState &m, std::string_view line)
{
    std::optional<std::vector<AtCommand>> cmds = parse_command_line(line);
    if (!cmds) return std::nullopt;
    // Starts as Ok, so a line that parses to no commands, such as "AT;", still answers OK.
    AtReply total;
    for (const AtCommand &c : *cmds) {
        const AtCommandRow *row = find_at_command(c.name);
        // Commands before the unknown one have already taken effect, and their information lines
        // stay in the reply in front of ERROR.
        if (row == nullptr) {
            total.final = AtReply::Final::Error;
            return total;
        }
        AtReply r = row->handler(m, c);
        total.info.insert(total.info.end(), r.info.begin(), r.info.end());
        total.delay_ms += r.delay_ms;
        // Connect and Prompt end the line as well as errors do. The PDU handler and its context
        // must be copied along, because AtPort takes them from this merged reply.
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
    // Tested before quiet, so the prompt goes out even after ATQ1.
    if (reply.final == AtReply::Final::Prompt) return out + "\r\n> ";
    if (at.quiet) return out;
    // With cfun 1, "AT+CFUN?" gives "\r\n+CFUN: 1\r\n\r\nOK\r\n" in verbose mode and "+CFUN:
    // 1\r\n0\r" after ATV0.
    std::string result = result_text(at, reply);
    // V.250 §5.7.1: verbose results are framed by CR LF, numeric ones end with CR only.
    return at.verbose ? out + "\r\n" + result + "\r\n" : out + result + "\r";
}

}  // namespace modemsim

/*
 * Gathers the checks and wording that AT handlers would otherwise repeat: error texts, SIM state,
 * bounded integers and replies of information commands. The integer parsers report a refusal as
 * none or false and leave the error reply to the caller, whereas require_sim_ready supplies the
 * reply itself. Nothing here changes the modem state.
 */
#include "command_helpers.h"

namespace modemsim {

const char *cme_text(int code)
{
    switch (code) {
    case kCmePhoneFailure: return "phone failure";
    case kCmeOperationNotAllowed: return "operation not allowed";
    case kCmeOperationNotSupported: return "operation not supported";
    case kCmeSimNotInserted: return "SIM not inserted";
    case kCmeSimPinRequired: return "SIM PIN required";
    case kCmeSimPukRequired: return "SIM PUK required";
    case kCmeSimFailure: return "SIM failure";
    case kCmeIncorrectPassword: return "incorrect password";
    case kCmeSimPin2Required: return "SIM PIN2 required";
    case kCmeSimPuk2Required: return "SIM PUK2 required";
    case kCmeInvalidIndex: return "invalid index";
    case kCmeNotFound: return "not found";
    case kCmeNoNetworkService: return "no network service";
    case kCmeNetworkTimeout: return "network timeout";
    case kCmeNetworkPersonalisationPinRequired: return "network personalization PIN required";
    case kCmeIncorrectParameters: return "incorrect parameters";
    default: return "unknown";
    }
}

// None means the command may go on; a value is the finished error reply, to be returned as it is.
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

std::string range_text(int lo, int hi)
{
    std::string text = "(";
    text += std::to_string(lo);
    text += '-';
    text += std::to_string(hi);
    text += ')';
    return text;
}

std::optional<int> single_int(const AtCommand &c, int lo, int hi)
{
    std::vector<std::string> a = split_args(c.args);
    // The default must lie in the range as well: with 0 to 2 an empty list gives 0, with 1 to 3 it
    // is refused.
    if (a.empty()) return lo <= 0 && 0 <= hi ? std::optional<int>(0) : std::nullopt;
    if (a.size() != 1) return std::nullopt;
    std::optional<int> v = parse_int(a[0]);
    if (!v || *v < lo || *v > hi) return std::nullopt;
    return v;
}

// True means valid or absent, so the caller must load `out` with its default first. On false `out`
// is also unchanged.
bool optional_int(const std::vector<std::string> &a, size_t i, int lo, int hi, int &out)
{
    if (i >= a.size() || a[i].empty()) return true;
    std::optional<int> v = parse_int(a[i]);
    if (!v || *v < lo || *v > hi) return false;
    out = *v;
    return true;
}

AtReply info_lines(const AtCommand &c, std::vector<std::string> lines)
{
    // The test form answers a bare OK without the lines; Set and Query are errors.
    if (c.form == AtForm::Test) return AtReply::ok();
    if (c.form != AtForm::Action) return AtReply::error();
    return AtReply::ok(std::move(lines));
}

}  // namespace modemsim

// What the service areas' AT handlers share: the modem's error numbers, parameter parsing and the
// generic setting handlers, and the replies of control commands.
#ifndef OMBRIX_SIM_COMMAND_HELPERS_H
#define OMBRIX_SIM_COMMAND_HELPERS_H

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "at_commands.h"
#include "modem_state.h"

namespace modemsim {

// 27.007 §9.2.1 error numbers the modem uses.
constexpr int kCmePhoneFailure = 0;
constexpr int kCmeOperationNotAllowed = 3;
constexpr int kCmeOperationNotSupported = 4;
constexpr int kCmeSimNotInserted = 10;
constexpr int kCmeSimPinRequired = 11;
constexpr int kCmeSimPukRequired = 12;
constexpr int kCmeSimFailure = 13;
constexpr int kCmeIncorrectPassword = 16;
constexpr int kCmeSimPin2Required = 17;
constexpr int kCmeSimPuk2Required = 18;
constexpr int kCmeNotFound = 22;
constexpr int kCmeInvalidIndex = 21;
constexpr int kCmeNoNetworkService = 30;
constexpr int kCmeNetworkTimeout = 31;
constexpr int kCmeNetworkPersonalisationPinRequired = 40;
constexpr int kCmeIncorrectParameters = 50;
constexpr int kCmeUnknown = 100;
// 27.005 §3.2.5
constexpr int kCmsInvalidPduModeParameter = 304;
constexpr int kCmsInvalidTextModeParameter = 305;
constexpr int kCmsInvalidMemoryIndex = 321;

// The verbose text of a +CME ERROR number (AT+CMEE=2).
const char *cme_text(int code);

inline AtReply bad_parameters() { return AtReply::cme(kCmeIncorrectParameters); }

// Commands that need the SIM's files fail as 27.007 §9.2.1 says while the card is locked or missing.
std::optional<AtReply> require_sim_ready(const ModemState &m);

std::string range_text(int lo, int hi);

// One integer parameter in [lo, hi]; an empty list means the default 0 (V.250 §5.3.1).
std::optional<int> single_int(const AtCommand &c, int lo, int hi);
// An optional integer parameter at position i: absent keeps `out`.
bool optional_int(const std::vector<std::string> &a, size_t i, int lo, int hi, int &out);

// An action command that answers with information lines (and OK to its test form).
AtReply info_lines(const AtCommand &c, std::vector<std::string> lines);

// "+X=<n>", "+X?" -> "+X: <n>", "+X=?" -> "+X: (lo-hi)" over one int of a settings struct.
template <typename Settings, int Settings::*Field, int Lo, int Hi>
AtReply int_field_setting(Settings &s, const AtCommand &c)
{
    switch (c.form) {
    case AtForm::Set: {
        std::optional<int> v = single_int(c, Lo, Hi);
        if (!v) return bad_parameters();
        s.*Field = *v;
        return AtReply::ok();
    }
    case AtForm::Query: return AtReply::ok({c.name + ": " + std::to_string(s.*Field)});
    case AtForm::Test: return AtReply::ok({c.name + ": " + range_text(Lo, Hi)});
    case AtForm::Action: break;
    }
    return AtReply::error();
}

// The same over the AT settings that every power cycle restores.
template <int AtSettings::*Field, int Lo, int Hi>
AtReply int_setting(ModemState &m, const AtCommand &c)
{
    return int_field_setting<AtSettings, Field, Lo, Hi>(m.at, c);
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

// Replies of control commands: {"ok":true, ...} or {"ok":false,"error":"..."}.
inline nlohmann::json control_ok(nlohmann::json extra = nlohmann::json::object())
{
    extra["ok"] = true;
    return extra;
}
inline nlohmann::json control_error(const std::string &message) { return {{"ok", false}, {"error", message}}; }

}  // namespace modemsim

#endif

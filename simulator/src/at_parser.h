// Splitting one AT command line into its commands (V.250 §5.2-5.4). Pure functions.
#ifndef OMBRIX_SIM_AT_PARSER_H
#define OMBRIX_SIM_AT_PARSER_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace modemsim {

enum class AtForm {
    Action,  // "AT+CGSN", "ATE0", "ATD123;"
    Set,     // "AT+CMEE=1", "ATS0=0"
    Query,   // "AT+CFUN?", "ATS0?"
    Test,    // "AT+CFUN=?"
};

struct AtCommand {
    std::string name;  // upper case: "" (bare AT), "E", "S0", "&F", "D", "+CPIN", "+JSTM"
    AtForm form = AtForm::Action;
    std::string args;  // text after '=' (Set), the value of a basic command, or the dial string
    bool operator==(const AtCommand &) const = default;
};

// The commands of a line without its terminator; none when the line does not start with "AT"
// (a real modem discards such lines). A bare "AT" gives one command with an empty name.
std::optional<std::vector<AtCommand>> parse_command_line(std::string_view line);

// Parameters of an extended command, split at commas outside quotes, blanks trimmed, quotes kept.
std::vector<std::string> split_args(std::string_view args);
std::optional<int> parse_int(std::string_view text);
// "\"ME\"" -> "ME"; none when the text is not one quoted string.
std::optional<std::string> unquote(std::string_view text);

// The line with every PIN, PUK and password parameter replaced by "****" (the radio library's
// mask, so both sides of the AT port hide the same forms), for the log and the command history.
std::string mask_secrets(std::string_view line);

}  // namespace modemsim

#endif

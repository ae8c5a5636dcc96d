// The modem's AT command set: each service area keeps a table of {command name, handler} rows
// over the ModemState (service_area.h); this file runs command lines through them.
#ifndef OMBRIX_SIM_AT_COMMANDS_H
#define OMBRIX_SIM_AT_COMMANDS_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "at_parser.h"
#include "modem_state.h"

namespace modemsim {

struct AtReply;
// Called with the text the host sent after the "> " prompt, up to Ctrl-Z (27.005 §3.5.1).
using PduHandler = AtReply (*)(ModemState &, const std::string &command_args, const std::string &pdu);

struct AtReply {
    enum class Final { Ok, Error, CmeError, CmsError, Prompt, Connect, NoCarrier };
    std::vector<std::string> info;  // information text lines, in order
    Final final = Final::Ok;
    int code = 0;                   // the +CME / +CMS error number
    PduHandler on_pdu = nullptr;    // with Final::Prompt
    std::string pdu_context;        // handed back to on_pdu
    int delay_ms = 0;               // the modem takes this long to answer (a network scan)

    static AtReply ok(std::vector<std::string> lines = {});
    static AtReply error();
    static AtReply cme(int code);
    static AtReply cms(int code);
    static AtReply connect();     // V.250 §6.3.1: the dial was accepted
    static AtReply no_carrier();  // V.250 §6.3.1: the dial was refused
};

using AtHandler = AtReply (*)(ModemState &, const AtCommand &);

struct AtCommandRow {
    std::string_view name;  // as AtCommand::name: "", "E", "S0", "+CPIN", ...
    AtHandler handler;
};

// The row of a command name in any service area; null when the modem does not know it.
const AtCommandRow *find_at_command(std::string_view name);

// Runs every command of the line in order and stops at the first one that fails (V.250 §5.2.1).
// None when the line is no command line (it does not start with "AT").
std::optional<AtReply> execute_line(ModemState &m, std::string_view line);

// The bytes the modem sends for a reply or an unsolicited line, framed as ATV/ATQ ask.
std::string render_reply(const AtSettings &at, const AtReply &reply);
std::string render_unsolicited(const AtSettings &at, std::string_view line);

}  // namespace modemsim

#endif

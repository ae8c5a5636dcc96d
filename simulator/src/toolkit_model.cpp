// The SIM toolkit through the maker's own commands.
#include "toolkit_model.h"

#include "command_helpers.h"
#include "service_area.h"

namespace modemsim {

namespace {

// "+JSTM": the SIM toolkit main menu as the proactive command the card sent at start-up.
AtReply handle_jstm(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Test) return AtReply::ok();
    if (c.form != AtForm::Action) return AtReply::error();
    if (std::optional<AtReply> e = require_sim_ready(m)) return *e;
    return AtReply::ok({"+JSTM: " + main_menu_proactive_command()});
}


// ---- the tables ----------------------------------------------------------------------------

const AtCommandRow kCommands[] = {
    {"+JSTM", handle_jstm},
};

}  // namespace

extern const ServiceArea toolkit_area = {"toolkit", kCommands, std::span<const ControlRow>{}};

}  // namespace modemsim

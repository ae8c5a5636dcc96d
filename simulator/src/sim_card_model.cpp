// The SIM card: its lock state as +CPIN reports it (27.007 §8.3).
#include "sim_card_model.h"

#include "command_helpers.h"
#include "service_area.h"

namespace modemsim {

namespace {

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


// ---- the tables ----------------------------------------------------------------------------

const AtCommandRow kCommands[] = {
    {"+CPIN", handle_cpin},
};

}  // namespace

extern const ServiceArea sim_card_area = {"sim_card", kCommands, std::span<const ControlRow>{}};

}  // namespace modemsim

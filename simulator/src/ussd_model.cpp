// USSD (27.007 §7.15).
#include "ussd_model.h"

#include "command_helpers.h"
#include "service_area.h"

namespace modemsim {

namespace {

// ---- the tables ----------------------------------------------------------------------------

const AtCommandRow kCommands[] = {
    {"+CUSD", int_setting<&AtSettings::cusd, 0, 2>},
};

}  // namespace

extern const ServiceArea ussd_area = {"ussd", kCommands, std::span<const ControlRow>{}};

}  // namespace modemsim

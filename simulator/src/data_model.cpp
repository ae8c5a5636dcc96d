// Packet data: PDP contexts (27.007 §10) and the data port.
#include "data_model.h"

#include "command_helpers.h"
#include "service_area.h"

namespace modemsim {

extern const ServiceArea data_area = {"data", std::span<const AtCommandRow>{}, std::span<const ControlRow>{}};

}  // namespace modemsim

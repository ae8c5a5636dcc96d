// Identification (27.007 §5, V.250 ATI).
#include "identity_model.h"

#include "command_helpers.h"
#include "service_area.h"

namespace modemsim {

namespace {

// ATI joins three values into one reply: maker, model name and the revision behind "Revision: ".
// m.model must already point at a model row.
AtReply handle_identify(ModemState &m, const AtCommand &c)
{
    return info_lines(c, {m.id.manufacturer, std::string(m.model->name), "Revision: " + m.id.revision});
}
AtReply handle_cgmi(ModemState &m, const AtCommand &c) { return info_lines(c, {m.id.manufacturer}); }
AtReply handle_cgmm(ModemState &m, const AtCommand &c) { return info_lines(c, {std::string(m.model->name)}); }
AtReply handle_cgmr(ModemState &m, const AtCommand &c) { return info_lines(c, {m.id.baseband}); }
AtReply handle_cgsn(ModemState &m, const AtCommand &c) { return info_lines(c, {m.id.imei}); }

AtReply handle_cimi(ModemState &m, const AtCommand &c)
{
    // The IMSI belongs to the card, so an error from require_sim_ready becomes the reply; +CGSN
    // has no such check, as the IMEI is the modem's own.
    if (std::optional<AtReply> e = require_sim_ready(m)) return *e;
    return info_lines(c, {m.id.imsi});
}


// ---- the tables ----------------------------------------------------------------------------

const AtCommandRow kCommands[] = {
    {"I", handle_identify},
    {"+CGMI", handle_cgmi},
    {"+CGMM", handle_cgmm},
    {"+CGMR", handle_cgmr},
    {"+CGSN", handle_cgsn},
    {"+CIMI", handle_cimi},
};

}  // namespace

// The empty span means no control commands here; extern gives this const external linkage.
extern const ServiceArea identity_area = {"identity", kCommands, std::span<const ControlRow>{}};

}  // namespace modemsim

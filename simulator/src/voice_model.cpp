// Calls and the call-related settings (27.007 §7), and the maker's audio channel.
#include "voice_model.h"

#include "command_helpers.h"
#include "service_area.h"

namespace modemsim {

namespace {

AtReply handle_ccwa(ModemState &m, const AtCommand &c)
{
    if (c.form != AtForm::Set) return int_setting<&AtSettings::ccwa, 0, 1>(m, c);
    std::vector<std::string> a = split_args(c.args);
    int n = m.at.ccwa, mode = 0, cls = 7;
    if (a.size() > 3 || !optional_int(a, 0, 0, 1, n) || !optional_int(a, 1, 0, 2, mode) ||
        !optional_int(a, 2, 1, 255, cls))
        return bad_parameters();
    m.at.ccwa = n;
    return AtReply::ok();
}


// ---- the tables ----------------------------------------------------------------------------

const AtCommandRow kCommands[] = {
    {"+CCWA", handle_ccwa},
    {"+CMOD", int_setting<&AtSettings::cmod, 0, 3>},
    {"+CMUT", int_setting<&AtSettings::cmut, 0, 1>},
    {"+CSSN", int_pair_setting<&AtSettings::cssn_n, 1, &AtSettings::cssn_m, 1>},
    {"+COLP", int_setting<&AtSettings::colp, 0, 1>},
    {"+JVOCCH", int_setting<&AtSettings::jvocch, 0, 3>},
};

}  // namespace

extern const ServiceArea voice_area = {"voice", kCommands, std::span<const ControlRow>{}};

}  // namespace modemsim

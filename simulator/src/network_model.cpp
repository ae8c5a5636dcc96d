// The network: registration reports (27.007 §7.2), signal quality, network time settings,
// packet domain event reporting, and the maker's +JPAS network type and service domain.
#include "network_model.h"

#include "command_helpers.h"
#include "service_area.h"

namespace modemsim {

namespace {

// The registration the modem reports: nothing while the radio is off.
int registration_stat(const ModemState &m)
{
    if (m.cfun != 1 || m.sim != SimState::Ready) return 0;
    return m.net.stat;
}

template <int AtSettings::*Field>
AtReply registration_setting(ModemState &m, const AtCommand &c)
{
    if (c.form != AtForm::Query) return int_setting<Field, 0, 2>(m, c);
    int stat = registration_stat(m);
    std::string line = c.name + ": " + std::to_string(m.at.*Field) + "," + std::to_string(stat);
    if (m.at.*Field == 2 && (stat == 1 || stat == 5)) line += ",\"" + m.net.lac + "\",\"" + m.net.ci + "\"";
    return AtReply::ok({line});
}

AtReply handle_csq(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Test) return AtReply::ok({"+CSQ: (0-31,99),(0-7,99)"});
    return info_lines(c, {registration_stat(m) != 0 ? "+CSQ: 20,99" : "+CSQ: 99,99"});
}

// "+JPAS?": the network type and the service domain the modem is attached for.
AtReply handle_jpas(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Test) return AtReply::ok();
    if (c.form != AtForm::Query) return AtReply::error();
    return AtReply::ok({"+JPAS: \"" + m.net.pas_type + "\",\"" + m.net.pas_domain + "\""});
}

nlohmann::json control_pas(ModemState &m, const std::vector<std::string> &args)
{
    static const char *const kDomains[] = {"CS_ONLY", "CS_PS", "PS_ONLY"};
    if (args.size() != 2 || args[0].empty() || args[0].find_first_of("\",\r\n") != std::string::npos)
        return control_error("usage: pas <network type> CS_ONLY|CS_PS|PS_ONLY");
    bool known = false;
    for (const char *d : kDomains) known = known || args[1] == d;
    if (!known) return control_error("usage: pas <network type> CS_ONLY|CS_PS|PS_ONLY");
    m.net.pas_type = args[0];
    m.net.pas_domain = args[1];
    return control_ok();
}

nlohmann::json network_status(const ModemState &m)
{
    return {{"creg", m.at.creg}, {"cgreg", m.at.cgreg}, {"stat", m.net.stat},
            {"pas_type", m.net.pas_type}, {"pas_domain", m.net.pas_domain}};
}


// ---- the tables ----------------------------------------------------------------------------

const AtCommandRow kCommands[] = {
    {"+CREG", registration_setting<&AtSettings::creg>},
    {"+CGREG", registration_setting<&AtSettings::cgreg>},
    {"+CSQ", handle_csq},
    {"+CTZR", int_setting<&AtSettings::ctzr, 0, 3>},
    {"+CTZU", int_setting<&AtSettings::ctzu, 0, 1>},
    {"+CGEREP", int_pair_setting<&AtSettings::cgerep_mode, 2, &AtSettings::cgerep_bfr, 1>},
    {"+JPAS", handle_jpas},
};

const ControlRow kControls[] = {
    {"pas", "pas <network type> CS_ONLY|CS_PS|PS_ONLY  (what AT+JPAS? reports)", control_pas},
};

}  // namespace

extern const ServiceArea network_area = {"network", kCommands, kControls, network_status};

}  // namespace modemsim

// Short messages (27.005 §3): message format, service selection, indications and storage.
#include "sms_model.h"

#include "command_helpers.h"
#include "service_area.h"

#include <algorithm>
#include <cstdio>

namespace modemsim {

namespace {

AtReply handle_csms(ModemState &m, const AtCommand &c)
{
    switch (c.form) {
    case AtForm::Set: {
        std::optional<int> v = single_int(c, 0, 1);
        if (!v) return bad_parameters();
        m.at.csms = *v;
        return AtReply::ok({"+CSMS: 1,1,1"});
    }
    case AtForm::Query: return AtReply::ok({"+CSMS: " + std::to_string(m.at.csms) + ",1,1,1"});
    case AtForm::Test: return AtReply::ok({"+CSMS: (0,1)"});
    case AtForm::Action: break;
    }
    return AtReply::error();
}

AtReply handle_cnmi(ModemState &m, const AtCommand &c)
{
    AtSettings &at = m.at;
    switch (c.form) {
    case AtForm::Set: {
        std::vector<std::string> a = split_args(c.args);
        int v[5] = {at.cnmi_mode, at.cnmi_mt, at.cnmi_bm, at.cnmi_ds, at.cnmi_bfr};
        const int hi[5] = {3, 3, 3, 2, 1};
        if (a.empty() || a.size() > 5) return bad_parameters();
        for (size_t i = 0; i < 5; ++i)
            if (!optional_int(a, i, 0, hi[i], v[i])) return bad_parameters();
        at.cnmi_mode = v[0];
        at.cnmi_mt = v[1];
        at.cnmi_bm = v[2];
        at.cnmi_ds = v[3];
        at.cnmi_bfr = v[4];
        return AtReply::ok();
    }
    case AtForm::Query: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "+CNMI: %d,%d,%d,%d,%d", at.cnmi_mode, at.cnmi_mt, at.cnmi_bm,
                      at.cnmi_ds, at.cnmi_bfr);
        return AtReply::ok({buf});
    }
    case AtForm::Test: return AtReply::ok({"+CNMI: (0-3),(0-3),(0-3),(0-2),(0,1)"});
    case AtForm::Action: break;
    }
    return AtReply::error();
}

constexpr int kStorageCapacity = 50;

AtReply handle_cpms(ModemState &m, const AtCommand &c)
{
    const std::string counts = "0," + std::to_string(kStorageCapacity);
    switch (c.form) {
    case AtForm::Set: {
        std::vector<std::string> a = split_args(c.args);
        if (a.empty() || a.size() > 3) return AtReply::cms(kCmsInvalidPduModeParameter);
        std::string mem[3] = {m.at.cpms[0], m.at.cpms[1], m.at.cpms[2]};
        for (size_t i = 0; i < a.size(); ++i) {
            std::optional<std::string> s = unquote(a[i]);
            if (!s || (*s != "ME" && *s != "SM" && *s != "MT")) return AtReply::cms(kCmsInvalidPduModeParameter);
            mem[i] = *s;
        }
        std::copy(std::begin(mem), std::end(mem), std::begin(m.at.cpms));
        return AtReply::ok({"+CPMS: " + counts + "," + counts + "," + counts});
    }
    case AtForm::Query: {
        std::string line = "+CPMS: ";
        for (int i = 0; i < 3; ++i) line += (i ? ",\"" : "\"") + m.at.cpms[i] + "\"," + counts;
        return AtReply::ok({line});
    }
    case AtForm::Test: return AtReply::ok({"+CPMS: (\"ME\",\"SM\",\"MT\"),(\"ME\",\"SM\",\"MT\"),(\"ME\",\"SM\",\"MT\")"});
    case AtForm::Action: break;
    }
    return AtReply::error();
}

// The store holds no message yet: a valid listing answers OK alone.
AtReply handle_cmgl(ModemState &m, const AtCommand &c)
{
    if (c.form == AtForm::Test)
        return AtReply::ok({m.at.cmgf == 0 ? "+CMGL: (0-4)"
                                            : "+CMGL: (\"REC UNREAD\",\"REC READ\",\"STO UNSENT\",\"STO SENT\",\"ALL\")"});
    std::vector<std::string> a = split_args(c.args);
    if (m.at.cmgf == 0) {
        int stat = 0;
        if (c.form != AtForm::Action && c.form != AtForm::Set) return AtReply::error();
        if (a.size() > 1 || !optional_int(a, 0, 0, 4, stat)) return AtReply::cms(kCmsInvalidPduModeParameter);
    } else if (c.form == AtForm::Set) {
        static const char *const kStats[] = {"REC UNREAD", "REC READ", "STO UNSENT", "STO SENT", "ALL"};
        std::optional<std::string> s = a.size() == 1 ? unquote(a[0]) : std::nullopt;
        if (!s || std::none_of(std::begin(kStats), std::end(kStats), [&](const char *k) { return *s == k; }))
            return AtReply::cms(kCmsInvalidTextModeParameter);
    }
    return AtReply::ok();
}


// ---- the tables ----------------------------------------------------------------------------

const AtCommandRow kCommands[] = {
    {"+CMGF", int_setting<&AtSettings::cmgf, 0, 1>},
    {"+CSMS", handle_csms},
    {"+CNMI", handle_cnmi},
    {"+CPMS", handle_cpms},
    {"+CMGL", handle_cmgl},
};

}  // namespace

extern const ServiceArea sms_area = {"sms", kCommands, std::span<const ControlRow>{}};

}  // namespace modemsim

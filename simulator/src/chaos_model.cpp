// Faults a soak run throws at the host that no single service area makes: bursts of unsolicited
// result codes of every kind the modem sends, as a modem does when it comes back into coverage
// with calls, messages, network and toolkit events queued at once.
#include "at_parser.h"
#include "command_helpers.h"
#include "service_area.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>

namespace modemsim {

namespace {

constexpr int kStormLimit = 10000;

// One unsolicited line, its kind and numbers drawn from `rng`: registration (27.007 §7.2,
// §10.1.20), calls (§6.1, §7.12, §7.6), time zone, packet events, USSD (§7.15), toolkit, one
// line nobody expects and, when `messages`, message and broadcast announcements (27.005
// §3.4.1). Announcements are asked for apart: the host reads each announced message after a
// pause, so a storm full of them holds its requests for many seconds.
std::string storm_line(std::mt19937 &rng, bool messages)
{
    auto pick = [&rng](std::uint32_t n) { return static_cast<int>(rng() % n); };
    int kind = pick(messages ? 16 : 13);
    if (kind >= 11) kind = messages ? kind : kind + 3;  // 11, 12 -> 14, 15 without messages
    switch (kind) {
    case 0: return "+CREG: " + std::to_string(pick(6));
    case 1: {
        char cell[40];
        std::snprintf(cell, sizeof cell, "\"%04X\",\"%08X\"", static_cast<unsigned>(pick(0x10000)),
                      static_cast<unsigned>(rng() & 0x0FFFFFFFu));
        return "+CREG: 2," + std::to_string(1 + 4 * pick(2)) + "," + cell;
    }
    case 2: return "+CGREG: " + std::to_string(pick(6));
    case 3: return "RING";
    case 4: return "+CRING: VOICE";
    case 5: return "NO CARRIER";
    case 6: return "+CCWA: \"+4915112345\",145,1";
    case 7: return "+CLIP: \"+4930123456\",145";
    case 8: return "%CTZV: \"26/12/22,07:00:00+04,0\"";
    case 9: return "+CGEV: NW DETACH";
    case 10: return "+CUSD: 0,\"414243\",15";
    case 11: return "+CMTI: \"ME\"," + std::to_string(1 + pick(50));
    case 12: return "+CDSI: \"SR\"," + std::to_string(1 + pick(50));
    case 13: return "+CBMI: \"ME\"," + std::to_string(1 + pick(50));
    case 14: return "+JEND";
    default: return "+ZCHAOS: " + std::to_string(pick(1000));
    }
}

// "storm <n> [<seed>] [sms]": n lines at once, with message announcements when "sms" is
// given; the same seed gives the same lines.
nlohmann::json control_storm(ModemState &m, const std::vector<std::string> &args)
{
    const char *usage = "usage: storm <n> (1 to 10000) [<seed>] [sms]";
    std::vector<std::string> a = args;
    const bool messages = !a.empty() && a.back() == "sms";
    if (messages) a.pop_back();
    if (a.empty() || a.size() > 2) return control_error(usage);
    const int n = parse_int(a[0]).value_or(0);
    const int seed = a.size() == 2 ? parse_int(a[1]).value_or(-1) : 1;
    if (n < 1 || n > kStormLimit || seed < 0) return control_error(usage);
    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    for (int i = 0; i < n; ++i) m.emit(storm_line(rng, messages));
    return control_ok({{"lines", n}});
}

// ---- the tables ----------------------------------------------------------------------------

const ControlRow kControls[] = {
    {"storm", "storm <n> [<seed>] [sms]  (n unsolicited lines of mixed kinds at once; sms: with message announcements)",
     control_storm},
};

}  // namespace

extern const ServiceArea chaos_area = {"chaos", std::span<const AtCommandRow>{}, kControls};

}  // namespace modemsim

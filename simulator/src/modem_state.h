// Everything the simulated modem remembers. AT settings return to their power-on values on every
// (re)plug and reset; the scenario (SIM card, network) is set through the control interface and
// survives them, as a card stays in its slot while the modem restarts.
#ifndef OMBRIX_SIM_MODEM_STATE_H
#define OMBRIX_SIM_MODEM_STATE_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data_model.h"
#include "identity_model.h"
#include "models.h"
#include "network_model.h"
#include "sim_card_model.h"
#include "sms_model.h"
#include "toolkit_model.h"
#include "ussd_model.h"
#include "voice_model.h"

namespace modemsim {

enum class SimState { Ready, Pin, Puk, PhNet, Absent };

std::optional<SimState> parse_sim_state(std::string_view text);  // "ready", "pin", "puk", "phnet", "absent"
const char *sim_state_name(SimState s);

// Settings a command changes and ATZ / a power cycle restores (V.250, 27.007, 27.005).
struct AtSettings {
    bool echo = true;      // ATE
    bool quiet = false;    // ATQ: no result codes
    bool verbose = true;   // ATV: text result codes framed by CR LF
    int s0_auto_answer = 0;
    int cmee = 0;          // 0 plain ERROR, 1 numeric, 2 verbose +CME ERROR
    int creg = 0;
    int cgreg = 0;
    int ccwa = 0;
    int cmod = 0;
    int cmut = 0;
    int cssn_n = 0;
    int cssn_m = 0;
    int colp = 0;
    int cusd = 0;
    int cgerep_mode = 0;
    int cgerep_bfr = 0;
    int cmgf = 0;          // 0 PDU mode, 1 text mode
    int csms = 0;
    int cnmi_mode = 0, cnmi_mt = 0, cnmi_bm = 0, cnmi_ds = 0, cnmi_bfr = 0;
    std::string cpms[3] = {"ME", "ME", "ME"};
    int ctzr = 0;
    int ctzu = 0;
    int jvocch = 0;
};

// Something the modem does by itself, `delay_ms` after it was asked for: send an unsolicited
// line, or change its own state (which may ask for more).
struct ModemEvent {
    int delay_ms = 0;
    std::string line;                        // sent as an unsolicited result when not empty
    std::function<void(struct ModemState &)> action;  // run when set
};

struct ModemState {
    const ModelInfo *model = nullptr;
    SimState sim = SimState::Ready;
    int cfun = 1;  // 27.007 §8.2: 1 full functionality, 4 radio off, 0 minimum
    AtSettings at;
    // The service areas' own state, each kept by its <area>_model.cpp.
    NetworkState net;
    Identity id;
    SimCardModel card;
    VoiceModel voice;
    SmsModel sms;
    UssdModel ussd;
    ToolkitModel toolkit;
    DataModel data;

    // What the modem will do by itself; the simulator takes these after every command and
    // control command and carries them out when they are due.
    std::vector<ModemEvent> events;
    void emit(std::string line, int delay_ms = 0) { events.push_back({delay_ms, std::move(line), {}}); }
    void after(int delay_ms, std::function<void(ModemState &)> action)
    {
        events.push_back({delay_ms, {}, std::move(action)});
    }

    // A power cycle: the modem forgets its AT settings and what was in progress, and comes up
    // with the radio on.
    void power_on_defaults()
    {
        at = AtSettings{};
        cfun = 1;
        events.clear();
        net.power_on_defaults();
        card.power_on_defaults();
        voice.power_on_defaults();
        sms.power_on_defaults();
        ussd.power_on_defaults();
        toolkit.power_on_defaults();
        data.power_on_defaults();
    }
};

// The STK main menu the modem's own "+JSTM" answers with: a SET UP MENU proactive command
// (TS 102 223 §6.6.7) as upper-case hex, starting with the proactive command tag D0.
std::string main_menu_proactive_command();

}  // namespace modemsim

#endif

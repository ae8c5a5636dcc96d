// One service area of the simulated modem (network, calls, messages, SIM card, ...): its AT
// commands and its control commands, kept in its own <area>_model.cpp next to its state.
#ifndef OMBRIX_SIM_SERVICE_AREA_H
#define OMBRIX_SIM_SERVICE_AREA_H

#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "at_commands.h"
#include "modem_state.h"

namespace modemsim {

// A control command of the simulator's socket ("modemctl <name> args..."); it returns the JSON
// reply (control_ok / control_error). Unsolicited lines and later changes go through
// ModemState::emit / after.
using ControlHandler = nlohmann::json (*)(ModemState &, const std::vector<std::string> &args);

struct ControlRow {
    const char *name;
    const char *usage;
    ControlHandler handler;
};

struct ServiceArea {
    const char *name;
    std::span<const AtCommandRow> commands;
    std::span<const ControlRow> controls;
    // The area's part of "status" (null: none).
    nlohmann::json (*status)(const ModemState &) = nullptr;
};

// Every area, in the order AT commands and control commands are looked up.
std::span<const ServiceArea *const> service_areas();

extern const ServiceArea core_area;
extern const ServiceArea identity_area;
extern const ServiceArea sim_card_area;
extern const ServiceArea network_area;
extern const ServiceArea voice_area;
extern const ServiceArea sms_area;
extern const ServiceArea ussd_area;
extern const ServiceArea toolkit_area;
extern const ServiceArea data_area;
extern const ServiceArea chaos_area;

}  // namespace modemsim

#endif

#include "modem_state.h"

#include <cstdio>

namespace modemsim {

std::optional<SimState> parse_sim_state(std::string_view text)
{
    if (text == "ready") return SimState::Ready;
    if (text == "pin") return SimState::Pin;
    if (text == "puk") return SimState::Puk;
    if (text == "phnet") return SimState::PhNet;
    if (text == "absent") return SimState::Absent;
    return std::nullopt;
}

const char *sim_state_name(SimState s)
{
    switch (s) {
    case SimState::Ready: return "ready";
    case SimState::Pin: return "pin";
    case SimState::Puk: return "puk";
    case SimState::PhNet: return "phnet";
    case SimState::Absent: return "absent";
    }
    return "?";
}

namespace {

// Bytes in a std::string: simple appends, no aliasing of small vectors.
void tlv(std::string &out, unsigned char tag, std::string_view value)
{
    out += static_cast<char>(tag);
    out += static_cast<char>(value.size());
    out += value;
}

std::string item(char id, std::string_view s) { return id + std::string(s); }

}  // namespace

std::string main_menu_proactive_command()
{
    std::string body;
    tlv(body, 0x81, std::string_view("\x01\x25\x00", 3));  // command details: 1, SET UP MENU, no qualifier
    tlv(body, 0x82, "\x81\x82");                           // device identities: UICC to terminal
    tlv(body, 0x85, "SIM Menu");  // alpha identifier (GSM default alphabet, unpacked)
    tlv(body, 0x8F, item(1, "News"));
    tlv(body, 0x8F, item(2, "Games"));
    std::string cmd;
    tlv(cmd, 0xD0, body);  // proactive command tag; the body stays below 128 bytes
    std::string hex;
    for (char b : cmd) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(b));
        hex += buf;
    }
    return hex;
}

}  // namespace modemsim

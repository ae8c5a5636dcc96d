// Packet data: PDP contexts, the packet dial on the AT port and the network side of the data port.
#ifndef OMBRIX_SIM_DATA_MODEL_H
#define OMBRIX_SIM_DATA_MODEL_H

#include <map>
#include <string>
#include <string_view>

namespace modemsim {

// One context of 27.007 §10.1.1, with the state +CGACT reports.
struct PdpContext {
    std::string type = "IP";
    std::string apn;
    std::string address;  // the local address while the link is up
    bool active = false;
};

struct DataModel {
    // What a power cycle forgets.
    std::map<int, PdpContext> contexts;
    bool link_up = false;
    std::string port_in;   // bytes of the data port that do not make a whole line yet
    std::string port_out;  // what the network side sends the host next, on the data port

    // The scenario, kept over power cycles: whether the network grants packet service, which
    // credentials it accepts (an empty user: any), and the addresses it hands out.
    bool refuse_packet = false;
    std::string user, password;
    std::string local_ip = "10.64.0.2", remote_ip = "10.64.0.1";
    std::string dns1 = "10.64.0.53", dns2 = "10.64.0.54";

    void power_on_defaults()
    {
        contexts.clear();
        link_up = false;
        port_in.clear();
        port_out.clear();
    }
};

struct ModemState;
// Bytes the host wrote on the data port: the link exchange (see simulator/README.md).
void data_port_received(ModemState &m, std::string_view bytes);

}  // namespace modemsim

#endif

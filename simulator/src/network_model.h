// The network as the modem sees it: registration (27.007 §7.2), signal, and the maker's +JPAS
// network type and service domain. Scenario values: a power cycle keeps them.
#ifndef OMBRIX_SIM_NETWORK_MODEL_H
#define OMBRIX_SIM_NETWORK_MODEL_H

#include <string>

namespace modemsim {

// Registration as 27.007 §7.2 reports it.
struct NetworkState {
    int stat = 1;  // registered, home network
    std::string lac = "25AF";
    std::string ci = "0001B2C3";
    // "+JPAS:" network type and service domain.
    std::string pas_type = "HSPA";
    std::string pas_domain = "CS_PS";

    void power_on_defaults() {}
};

}  // namespace modemsim

#endif

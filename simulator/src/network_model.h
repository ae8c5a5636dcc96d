// The network as the modem sees it: registration for circuit- and packet-switched service
// (27.007 §7.2, §10.1.20), the operators it can see and the selection (§7.3), signal (§8.5),
// and the maker's +JPAS network type and service domain and +JSNT radio access setting.
// Scenario values: a power cycle keeps them.
#ifndef OMBRIX_SIM_NETWORK_MODEL_H
#define OMBRIX_SIM_NETWORK_MODEL_H

#include <string>
#include <vector>

namespace modemsim {

// One service's registration as 27.007 §7.2 reports it.
struct Registration {
    int stat = 1;  // registered, home network
    std::string lac = "25AF";
    std::string ci = "0001B2C3";
};

// A network the modem finds in a scan.
struct Operator {
    std::string numeric;  // MCC and MNC
    std::string long_name;
    std::string short_name;
    int act = 2;  // 27.007 §7.3 <AcT>: 0 GSM, 2 UTRAN
    bool forbidden = false;
};

struct NetworkState {
    Registration cs;
    Registration ps;
    // How read answers are shaped: the reporting mode in front (27.007) or not, an <AcT> after the
    // cell, the location area and cell in quotes or bare.
    bool reg_mode_in_front = true;
    bool reg_with_act = false;
    bool reg_quoted = true;

    int rssi = 20;
    int ber = 99;
    // "+JPAS:" network type and service domain.
    std::string pas_type = "HSPA";
    std::string pas_domain = "CS_PS";

    std::vector<Operator> operators = {
        {"26201", "Ombrix Telecom", "OMBX", 2, false},
        {"26202", "Other Net", "OTHR", 0, false},
        {"26203", "Barred Net", "BARR", 2, true},
    };
    std::string current = "26201";  // the serving operator's numeric code
    std::string home = "26201";     // where automatic selection goes
    int cops_mode = 0;              // 0 automatic, 1 manual
    bool refuse_manual = false;     // every manual selection is refused
    int scan_delay_ms = 0;          // how long "AT+COPS=?" takes

    // "+JSNT: <net>,<sel>,<pref>": 0,0,2 both radios with WCDMA preferred.
    int jsnt_net = 0;
    int jsnt_sel = 0;
    int jsnt_pref = 2;

    // AT setting: the operator format of "+COPS?" (AT+COPS=3,<format>), 0 long name.
    int cops_format = 0;

    void power_on_defaults() { cops_format = 0; }
};

}  // namespace modemsim

#endif

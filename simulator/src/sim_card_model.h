// The SIM card behind the modem: its lock state is ModemState::sim; its codes with their retry
// counters, the facility locks, a few elementary files and the phonebook are kept here.
#ifndef OMBRIX_SIM_SIM_CARD_MODEL_H
#define OMBRIX_SIM_SIM_CARD_MODEL_H

#include <map>
#include <optional>
#include <string>

namespace modemsim {

struct PhonebookEntry {
    std::string number;  // as +CPBR shows it, "+" included
    int type = 129;      // 24.008 §10.5.4.7: 129 unknown, 145 international
    std::string name;    // UTF-8
};

struct SimCardModel {
    // The card's codes (scenario values, never logged): PIN, PUK, PIN2, PUK2, barring password.
    std::string pin = "1234";
    std::string puk = "12345678";
    std::string pin2 = "5678";
    std::string puk2 = "87654321";
    std::string barring_password = "0000";
    int pin_retries = 3;
    int puk_retries = 10;
    int pin2_retries = 3;

    // Facility locks (27.007 §7.4): "SC" PIN protection, "FD" fixed dialling, barring codes.
    std::map<std::string, bool> locks = {{"SC", true}, {"FD", false}, {"AO", false}, {"OI", false},
                                         {"OX", false}, {"AI", false}, {"IR", false}};

    // Elementary files served by +CRSM.
    std::string iccid = "89014103211118510720";
    std::string spn = "OMBRIX Net";
    std::string msisdn = "+4915112345678";

    // The phonebook ("SM"): locations first..last.
    int pb_first = 1;
    int pb_last = 250;
    std::map<int, PhonebookEntry> phonebook;
    bool jcpbr = false;  // the maker's "+JCPBR": names then come coded as ADN alpha identifiers

    // AT setting: the character set of text parameters (+CSCS), IRA after power-on.
    std::string cscs = "IRA";

    void power_on_defaults() { cscs = "IRA"; }
};

struct ModemState;

// The TE character set of +CSCS applies to the string parameters of commands and answers
// (27.007 §5.5): UTF-8 text as the modem shows it in the set, and a parameter in the set back to
// UTF-8 (nullopt: not text of that set, such as anything but hex in UCS2). Outside UCS2 the
// network's texts pass as they are.
std::string te_text(const ModemState &m, const std::string &utf8);
std::optional<std::string> from_te_text(const ModemState &m, const std::string &text);

}  // namespace modemsim

#endif

// What the modem tells about itself (27.007 §5): maker, model, revision, IMEI, and the card's IMSI.
#ifndef OMBRIX_SIM_IDENTITY_MODEL_H
#define OMBRIX_SIM_IDENTITY_MODEL_H

#include <string>

namespace modemsim {

struct Identity {
    std::string manufacturer = "OMBRIX";
    std::string revision = "W_A1V2.3.1B07";
    // The modem's "+CGMR" line: its baseband name, "BD_" and the revision.
    std::string baseband = "BD_W_A1V2.3.1B07";
    std::string imei = "356938035643809";  // 15 digits, the last the Luhn check digit
    std::string imsi = "001010123456789";
};

}  // namespace modemsim

#endif

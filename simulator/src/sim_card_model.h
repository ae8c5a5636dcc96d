// The SIM card behind the modem: its lock state is ModemState::sim; PINs, facility locks,
// files and the phonebook are kept here.
#ifndef OMBRIX_SIM_SIM_CARD_MODEL_H
#define OMBRIX_SIM_SIM_CARD_MODEL_H

#include <string>

namespace modemsim {

struct SimCardModel {
    void power_on_defaults() {}
};

}  // namespace modemsim

#endif

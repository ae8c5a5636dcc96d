// USSD sessions with the simulated network (27.007 §7.15).
#ifndef OMBRIX_SIM_USSD_MODEL_H
#define OMBRIX_SIM_USSD_MODEL_H

#include <string>

namespace modemsim {

struct UssdModel {
    void power_on_defaults() {}
};

}  // namespace modemsim

#endif

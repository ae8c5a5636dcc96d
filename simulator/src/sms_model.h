// Short messages: the modem's message store and the network's message centre.
#ifndef OMBRIX_SIM_SMS_MODEL_H
#define OMBRIX_SIM_SMS_MODEL_H

#include <string>

namespace modemsim {

struct SmsModel {
    void power_on_defaults() {}
};

}  // namespace modemsim

#endif

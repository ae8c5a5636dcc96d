// Voice calls and the call-related supplementary services of the simulated network.
#ifndef OMBRIX_SIM_VOICE_MODEL_H
#define OMBRIX_SIM_VOICE_MODEL_H

#include <string>

namespace modemsim {

struct VoiceModel {
    void power_on_defaults() {}
};

}  // namespace modemsim

#endif

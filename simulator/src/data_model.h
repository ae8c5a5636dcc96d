// Packet data: PDP contexts, the dial on the AT port and the network side of the data port.
#ifndef OMBRIX_SIM_DATA_MODEL_H
#define OMBRIX_SIM_DATA_MODEL_H

#include <string>

namespace modemsim {

struct DataModel {
    void power_on_defaults() {}
};

}  // namespace modemsim

#endif

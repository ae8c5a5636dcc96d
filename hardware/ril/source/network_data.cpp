/*
 * Packet data, the second file of the network module: the data call over PPP with its wake lock
 * and watchdog, the data call list and the screen state.
 */
#include "ril_common.h"

#include "atchannel.h"

/* ------------------------------------------------------------------ module tables */

extern const RilModule network_data_module = {"network/data", {nullptr, 0}, {nullptr, 0}};

/*
 * SIM services: PIN and PUK entry and change, facility locks, SIM file access and the SIM
 * phonebook.
 */
#include "sim.h"

#include "atchannel.h"

/* ------------------------------------------------------------------ module tables */

extern const RilModule sim_module = {"sim", {nullptr, 0}, {nullptr, 0}};

/*
 * SIM services: PIN and PUK entry and change, facility locks with the modem's retry counters,
 * SIM file access and the SIM phonebook file served from the modem's phonebook commands.
 */
#ifndef SIM_H
#define SIM_H

#include "ril_common.h"

#endif

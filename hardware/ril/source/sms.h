/*
 * Short messages: sending, storing, deleting and acknowledging messages, the service centre
 * address, the read-out of announced and unread messages, and cell broadcast configuration.
 */
#ifndef SMS_H
#define SMS_H

#include "ril_common.h"

/* SIM-ready step: message storage in the modem and new-message indications. */
void setSMSInit();

#endif

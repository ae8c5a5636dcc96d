/*
 * Short messages: sending and storing, incoming messages and status reports, cell broadcast.
 */
#include "sms.h"

#include "atchannel.h"

/* ------------------------------------------------------------------ SIM-ready step */

void setSMSInit()
{
    at_send_command_singleline("AT+CSMS=0", "+CSMS:", nullptr);
    /* 27.005 §3.4.1: new messages and status reports stored and announced by +CMTI / +CDSI. */
    at_send_command("AT+CNMI=3,1,0,2,0", nullptr);
    at_send_command("AT+CPMS=\"ME\",\"ME\",\"ME\"", nullptr);
}

/* ------------------------------------------------------------------ module tables */

extern const RilModule sms_module = {"sms", {nullptr, 0}, {nullptr, 0}};

/* Printable names of the radio interface's request, unsolicited, error and state codes. */
#ifndef PLATFORM_RIL_NAMES_H
#define PLATFORM_RIL_NAMES_H

/* "GET_SIM_STATUS" for RIL_REQUEST_GET_SIM_STATUS; "<unknown request>" otherwise. */
const char *ril_request_name(int request);
/* "RESPONSE_RADIO_STATE_CHANGED" for RIL_UNSOL_RESPONSE_RADIO_STATE_CHANGED; null if unknown. */
const char *ril_unsol_name(int unsol);
/* "RIL_E_SUCCESS" ...; null if unknown. */
const char *ril_errno_name(int e);
/* "RADIO_STATE_OFF" ...; null if unknown. */
const char *ril_radio_state_name(int state);
/* Request / unsolicited code by name, with or without the RIL_REQUEST_ / RIL_UNSOL_ prefix;
 * -1 when unknown. */
int ril_request_from_name(const char *name);
int ril_unsol_from_name(const char *name);

#endif

/*
 * Voice calls: the call list, dialling, answering, hanging up, multiparty operations, DTMF and
 * mute, and the call-related supplementary services.
 */
#include "ril_common.h"

#include "atchannel.h"

/* ------------------------------------------------------------------ SIM-ready step */

void setAudioChannel()
{
    char value[PROPERTY_VALUE_MAX];
    property_get("ril.audio.switch", value, "");
    if (value[0] < '0' || value[0] > '3') {
        RLOGD("[init] not set audio channel type");
        return;
    }
    char command[] = "AT+JVOCCH=0";
    command[sizeof command - 2] = value[0];
    at_send_command(command, nullptr);
}

/* ------------------------------------------------------------------ unsolicited actions */

namespace {

/* The daemon answers with a call list request. */
void reportCallStateChanged(const char *, const char *)
{
    RIL_onUnsolicitedResponse(RIL_UNSOL_RESPONSE_CALL_STATE_CHANGED, nullptr, 0);
}

/* ------------------------------------------------------------------ module tables */

const UnsolRoute kVoiceRoutes[] = {
    {"+CRING:", reportCallStateChanged},
    {"RING", reportCallStateChanged},
    {"NO CARRIER", reportCallStateChanged},
    {"+CCWA", reportCallStateChanged},
    {"HANGUP:", reportCallStateChanged},
};

} // namespace

extern const RilModule voice_module = {"voice", {nullptr, 0}, rowsOf(kVoiceRoutes)};

/*
 * Network registration and selection, and packet data: registration state with radio
 * technology, operator, signal strength, selection, preferred network type, the data call over
 * PPP and the data call list.
 */
#include "ril_common.h"

#include "atchannel.h"

/* ------------------------------------------------------------------ SIM-ready step */

void setRILLockInit()
{
    char value[PROPERTY_VALUE_MAX];
    property_get("ril.lock.state", value, "");
    if (value[0] != '0' && value[0] != '1') {
        ril_property_set("ril.lock.state", "0");
        RLOGD("init ril.lock.state to 0");
    }
}

/* ------------------------------------------------------------------ unsolicited actions */

namespace {

/* The daemon answers with registration state requests. */
void reportNetworkStateChanged(const char *, const char *)
{
    RIL_onUnsolicitedResponse(RIL_UNSOL_RESPONSE_NETWORK_STATE_CHANGED, nullptr, 0);
}

/* Data call changes are reported from the data call's own state, not from packet domain events. */
void ignorePacketDomainEvent(const char *, const char *)
{
    RLOGD("ignore this cgev");
}

/* ------------------------------------------------------------------ module tables */

const UnsolRoute kNetworkRoutes[] = {
    {"+CREG:", reportNetworkStateChanged},
    {"+CGREG:", reportNetworkStateChanged},
    {"+CGEV:", ignorePacketDomainEvent},
};

} // namespace

extern const RilModule network_module = {"network", {nullptr, 0}, rowsOf(kNetworkRoutes)};

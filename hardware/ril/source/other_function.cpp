/*
 * SIM toolkit, USSD and identity: the bridge between the modem's own toolkit commands and the
 * daemon's toolkit requests, USSD, the text encoding helpers, the identity queries and the OEM
 * string hook, and the CLIP query.
 */
#include "ril_common.h"

#include "atchannel.h"

#include <string>

/* ------------------------------------------------------------------ state */

char s_set_up_menu[4097];
std::mutex &s_set_up_menu_mutex = *new std::mutex;

/* ------------------------------------------------------------------ SIM-ready step */

void setSTKInit()
{
    std::string menu;
    {
        std::lock_guard<std::mutex> lock(s_set_up_menu_mutex);
        const char *d0 = std::strstr(s_set_up_menu, "D0");
        if (d0 != nullptr) menu = d0;
    }
    if (menu.empty()) return;
    RLOGD("[STK]onSIMReady: SIM is READY now, we can set up main menu");
    RIL_onUnsolicitedResponse(RIL_UNSOL_STK_PROACTIVE_COMMAND, menu.c_str(), menu.size());
}

/* ------------------------------------------------------------------ unsolicited actions */

namespace {

/* The modem answers a USSD it cannot serve with this error as an unsolicited line. */
void reportUssdNotSupported(const char *, const char *)
{
    RLOGD("CUSD return +CME ERROR: 258, retry operation");
    std::string type = std::to_string(4); /* USSD type: operation not supported */
    const char *response[2] = {type.c_str(), nullptr};
    RIL_onUnsolicitedResponse(RIL_UNSOL_ON_USSD, response, sizeof response);
}

/* ------------------------------------------------------------------ module tables */

const UnsolRoute kOtherFunctionRoutes[] = {
    {"+CME ERROR: 258", reportUssdNotSupported},
};

} // namespace

extern const RilModule other_function_module = {"other_function", {nullptr, 0}, rowsOf(kOtherFunctionRoutes)};

/*
 * The modules' unsolicited lines: every line of the input goes to the route its prefix picks,
 * as the router hands it on where the modem's lines are sorted (network time, call state,
 * registration, message announcements and read answers with their PDU, USSD, the toolkit's
 * menu, items, texts, input requests and session end). The daemon's callbacks are stubs that check what
 * reaches them: a string report is a whole string of the length given, a USSD report two
 * strings or nulls. Input: one byte whose bits say which lines take the next line as their PDU,
 * then lines split at '\n'.
 */
#include "atchannel.h"
#include "fuzz_host.h"
#include "fuzz_lines.h"
#include "ril_common.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void require(bool ok)
{
    if (!ok) std::abort();
}

void checkString(const void *data, size_t datalen)
{
    require(data != nullptr && std::strlen(static_cast<const char *>(data)) == datalen);
}

void onRequestComplete(RIL_Token, RIL_Errno, void *, size_t)
{
    std::abort(); /* a route completes no request */
}

void onUnsolicitedResponse(int code, const void *data, size_t datalen)
{
    switch (code) {
    case RIL_UNSOL_RESPONSE_NEW_SMS:
    case RIL_UNSOL_RESPONSE_NEW_SMS_STATUS_REPORT:
    case RIL_UNSOL_NITZ_TIME_RECEIVED:
    case RIL_UNSOL_STK_PROACTIVE_COMMAND:
    case RIL_UNSOL_STK_EVENT_NOTIFY: checkString(data, datalen); break;
    case RIL_UNSOL_ON_USSD: {
        require(data != nullptr && datalen == 2 * sizeof(char *));
        const char *const *strings = static_cast<const char *const *>(data);
        require(strings[0] != nullptr);
        for (int i = 0; i < 2; ++i)
            if (strings[i] != nullptr) (void)std::strlen(strings[i]);
        break;
    }
    default:
        /* Any other report: its bytes are readable. */
        if (datalen != 0) {
            require(data != nullptr);
            std::vector<unsigned char> copy(static_cast<const unsigned char *>(data),
                                            static_cast<const unsigned char *>(data) + datalen);
        }
        break;
    }
}

/* The timed callbacks a route asks for are not run: they send commands, and no modem is here.
 * Their parameters are numbers, never memory, so dropping them leaks nothing. */
void requestTimedCallback(RIL_TimedCallback, void *, const struct timeval *) {}

const RIL_Env kEnv = {onRequestComplete, onUnsolicitedResponse, requestTimedCallback};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuietHost(0);
    s_rilenv = &kEnv;
    sState.store(RADIO_STATE_SIM_READY);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) return 0;
    const std::uint8_t pduFlags = data[0];
    const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::vector<std::string> lines = fuzzLines(input);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const UnsolRoute *route = findRoute(lines[i].c_str());
        if (route == nullptr) continue;
        const bool withPdu = i < 8 && (pduFlags >> i & 1) != 0 && i + 1 < lines.size();
        /* Exact-size copies, so any read past a terminator is caught. */
        std::vector<char> line(lines[i].begin(), lines[i].end());
        line.push_back('\0');
        std::vector<char> pdu;
        if (withPdu) {
            pdu.assign(lines[i + 1].begin(), lines[i + 1].end());
            pdu.push_back('\0');
        }
        route->action(line.data(), withPdu ? pdu.data() : nullptr);
        if (withPdu) ++i;
    }
    return 0;
}

/*
 * Every request the library handles, sent with no data, with a pointer to data of no length and
 * with data too short for it, as a
 * faulty or hostile client of the daemon can: each is completed exactly once, requests that need
 * data are refused without a command reaching the modem, and the sanitizers see nothing.
 */
#include "../bringup/bringup_fixture.h"

#include <platform/ril_names.h>

#include <set>
#include <string>
#include <vector>

namespace {

/* Requests whose data the library does not read: with none (or any) they are still valid. */
const std::set<int> kTakesNoData = {
    RIL_REQUEST_ANSWER,
    RIL_REQUEST_BASEBAND_VERSION,
    RIL_REQUEST_CANCEL_USSD,
    RIL_REQUEST_CONFERENCE,
    RIL_REQUEST_DATA_CALL_LIST,
    RIL_REQUEST_DEACTIVATE_DATA_CALL, /* there is one data call: it ends that one */
    RIL_REQUEST_DTMF_STOP,
    RIL_REQUEST_GET_CLIR,
    RIL_REQUEST_GET_CURRENT_CALLS,
    RIL_REQUEST_GET_IMEI,
    RIL_REQUEST_GET_IMEISV,
    RIL_REQUEST_GET_IMSI,
    RIL_REQUEST_GET_MUTE,
    RIL_REQUEST_GET_NEIGHBORING_CELL_IDS,
    RIL_REQUEST_GET_PREFERRED_NETWORK_TYPE,
    RIL_REQUEST_GET_SIM_STATUS,
    RIL_REQUEST_GET_SMSC_ADDRESS,
    RIL_REQUEST_GPRS_REGISTRATION_STATE,
    RIL_REQUEST_GSM_GET_BROADCAST_SMS_CONFIG,
    RIL_REQUEST_GSM_SET_BROADCAST_SMS_CONFIG, /* an empty list of ranges adds none */
    RIL_REQUEST_HANGUP_FOREGROUND_RESUME_BACKGROUND,
    RIL_REQUEST_HANGUP_WAITING_OR_BACKGROUND,
    RIL_REQUEST_OEM_HOOK_RAW, /* echoes whatever it is given */
    RIL_REQUEST_OPERATOR,
    RIL_REQUEST_QUERY_AVAILABLE_NETWORKS,
    RIL_REQUEST_QUERY_CALL_WAITING, /* it always asks for every class */
    RIL_REQUEST_QUERY_CLIP,
    RIL_REQUEST_QUERY_NETWORK_SELECTION_MODE,
    RIL_REQUEST_REGISTRATION_STATE,
    RIL_REQUEST_REPORT_STK_SERVICE_IS_RUNNING,
    RIL_REQUEST_RESET_RADIO,
    RIL_REQUEST_SET_NETWORK_SELECTION_AUTOMATIC,
    RIL_REQUEST_SIGNAL_STRENGTH,
    RIL_REQUEST_SWITCH_WAITING_OR_HOLDING_AND_ACTIVE,
    RIL_REQUEST_UDUB,
};

/* Requests for which a single byte is whole data: one character, or a text (read up to the
 * data's end) that the request takes as it is. */
const std::set<int> kOneByteIsWhole = {
    RIL_REQUEST_DTMF,
    RIL_REQUEST_DTMF_START,
    RIL_REQUEST_SEND_USSD,
};

/* Requests whose data is numbers or one text, for which a pointer's worth of zero bytes is
 * valid data (zeros, or an empty text), not short data. */
const std::set<int> kZerosAreValid = {
    RIL_REQUEST_RADIO_POWER,
    RIL_REQUEST_HANGUP,
    RIL_REQUEST_SET_CALL_WAITING,
    RIL_REQUEST_SET_MUTE,
    RIL_REQUEST_SET_CLIR,
    RIL_REQUEST_SET_PREFERRED_NETWORK_TYPE,
    RIL_REQUEST_SET_LOCATION_UPDATES,
    RIL_REQUEST_SCREEN_STATE,
    RIL_REQUEST_SMS_ACKNOWLEDGE,
    RIL_REQUEST_REPORT_SMS_MEMORY_STATUS,
    RIL_REQUEST_GSM_SMS_BROADCAST_ACTIVATION,
};

std::vector<int> handledRequests()
{
    std::vector<int> codes;
    for (const RilModule *module : rilModules())
        for (const RequestRow &row : module->requests) codes.push_back(row.request);
    return codes;
}

class NullAndShortData : public BringUp, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override
    {
        BringUp::SetUp();
        start_to_sim_ready();
        modem.clear_commands();
    }

    /* Sends the request with the given data (copied to a buffer of exactly its size, so a
     * read past it is caught) and checks the outcome. */
    void check(const char *what, const void *bytes, size_t length, bool must_fail)
    {
        SCOPED_TRACE(what);
        const int code = GetParam();
        std::unique_ptr<std::uint8_t[]> buffer;
        if (bytes != nullptr) {
            /* A buffer of no length is still a pointer: a handler that reads it is caught. */
            buffer = std::make_unique<std::uint8_t[]>(length);
            std::memcpy(buffer.get(), bytes, length);
        }
        modem.clear_commands();
        Completion c = daemon.request(code, buffer.get(), length);
        daemon.drain();
        if (must_fail && kTakesNoData.count(code) == 0) {
            EXPECT_NE(c.error, RIL_E_SUCCESS);
            EXPECT_EQ(modem.commands(), std::vector<std::string>{});
        }
        EXPECT_EQ(daemon.violations(), 0u);
    }
};

TEST_P(NullAndShortData, IsCompletedOnceAndRefusedWhenDataIsNeeded)
{
    const int code = GetParam();
    check("no data", nullptr, 0, true);
    const std::uint8_t one_byte = 'A';
    check("data of no length", &one_byte, 0, true);
    check("one byte", &one_byte, 1, kOneByteIsWhole.count(code) == 0);
    const char *one_null_string = nullptr;
    check("one null text", &one_null_string, sizeof one_null_string, kZerosAreValid.count(code) == 0);
    /* Every other length short of two pointers, in zeros: a record or an array cut anywhere,
     * nulls where texts would be. Shorter than an int it is short for every request. */
    if (kTakesNoData.count(code) != 0) return;
    const std::vector<std::uint8_t> zeros(2 * sizeof(char *), 0);
    for (size_t length = 2; length < zeros.size(); ++length) {
        if (length == sizeof(char *)) continue;
        check(("zeros of length " + std::to_string(length)).c_str(), zeros.data(), length, length < sizeof(int));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryHandledRequest, NullAndShortData, ::testing::ValuesIn(handledRequests()),
                         [](const ::testing::TestParamInfo<int> &param) {
                             return std::string(ril_request_name(param.param));
                         });

} // namespace

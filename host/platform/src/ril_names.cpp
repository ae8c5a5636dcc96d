/* Generated from the codes of telephony/ril.h. */
#include "platform/ril_names.h"
#include <telephony/ril.h>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>
namespace {
// Translates radio interface codes to printable names and back, from four constant tables of code
// and name pairs. Unsolicited, error and state codes are found by walking their table row by row.
// Requests go through an index built from their table on first use, so a name is fetched by array
// position and a code by hash. The tables are separate name spaces: "SIGNAL_STRENGTH" is 19 as a
// request and 1009 as an unsolicited code. Returned names are string literals, so callers neither
// free them nor copy them to keep them.
struct Name { int code; const char *name; };
// Names stand here without "RIL_REQUEST_", because that prefix is stripped from the caller's text
// before the search; a row that included it could not be found by its prefixed name. The codes
// also set the size of the index's array, so one very large code would make it allocate up to that
// position.
const Name kRequests[] = {
    {1, "GET_SIM_STATUS"},
    {2, "ENTER_SIM_PIN"},
    {3, "ENTER_SIM_PUK"},
    {4, "ENTER_SIM_PIN2"},
    {5, "ENTER_SIM_PUK2"},
    {6, "CHANGE_SIM_PIN"},
    {7, "CHANGE_SIM_PIN2"},
    {8, "ENTER_NETWORK_DEPERSONALIZATION"},
    {9, "GET_CURRENT_CALLS"},
    {10, "DIAL"},
    {11, "GET_IMSI"},
    {12, "HANGUP"},
    {13, "HANGUP_WAITING_OR_BACKGROUND"},
    {14, "HANGUP_FOREGROUND_RESUME_BACKGROUND"},
    {15, "SWITCH_WAITING_OR_HOLDING_AND_ACTIVE"},
    {16, "CONFERENCE"},
    {17, "UDUB"},
    {18, "LAST_CALL_FAIL_CAUSE"},
    {19, "SIGNAL_STRENGTH"},
    {20, "REGISTRATION_STATE"},
    {21, "GPRS_REGISTRATION_STATE"},
    {22, "OPERATOR"},
    {23, "RADIO_POWER"},
    {24, "DTMF"},
    {25, "SEND_SMS"},
    {26, "SEND_SMS_EXPECT_MORE"},
    {27, "SETUP_DATA_CALL"},
    {28, "SIM_IO"},
    {29, "SEND_USSD"},
    {30, "CANCEL_USSD"},
    {31, "GET_CLIR"},
    {32, "SET_CLIR"},
    {33, "QUERY_CALL_FORWARD_STATUS"},
    {34, "SET_CALL_FORWARD"},
    {35, "QUERY_CALL_WAITING"},
    {36, "SET_CALL_WAITING"},
    {37, "SMS_ACKNOWLEDGE"},
    {38, "GET_IMEI"},
    {39, "GET_IMEISV"},
    {40, "ANSWER"},
    {41, "DEACTIVATE_DATA_CALL"},
    {42, "QUERY_FACILITY_LOCK"},
    {43, "SET_FACILITY_LOCK"},
    {44, "CHANGE_BARRING_PASSWORD"},
    {45, "QUERY_NETWORK_SELECTION_MODE"},
    {46, "SET_NETWORK_SELECTION_AUTOMATIC"},
    {47, "SET_NETWORK_SELECTION_MANUAL"},
    {48, "QUERY_AVAILABLE_NETWORKS"},
    {49, "DTMF_START"},
    {50, "DTMF_STOP"},
    {51, "BASEBAND_VERSION"},
    {52, "SEPARATE_CONNECTION"},
    {53, "SET_MUTE"},
    {54, "GET_MUTE"},
    {55, "QUERY_CLIP"},
    {56, "LAST_DATA_CALL_FAIL_CAUSE"},
    {57, "DATA_CALL_LIST"},
    {58, "RESET_RADIO"},
    {59, "OEM_HOOK_RAW"},
    {60, "OEM_HOOK_STRINGS"},
    {61, "SCREEN_STATE"},
    {62, "SET_SUPP_SVC_NOTIFICATION"},
    {63, "WRITE_SMS_TO_SIM"},
    {64, "DELETE_SMS_ON_SIM"},
    {65, "SET_BAND_MODE"},
    {66, "QUERY_AVAILABLE_BAND_MODE"},
    {67, "STK_GET_PROFILE"},
    {68, "STK_SET_PROFILE"},
    {69, "STK_SEND_ENVELOPE_COMMAND"},
    {70, "STK_SEND_TERMINAL_RESPONSE"},
    {71, "STK_HANDLE_CALL_SETUP_REQUESTED_FROM_SIM"},
    {72, "EXPLICIT_CALL_TRANSFER"},
    {73, "SET_PREFERRED_NETWORK_TYPE"},
    {74, "GET_PREFERRED_NETWORK_TYPE"},
    {75, "GET_NEIGHBORING_CELL_IDS"},
    {76, "SET_LOCATION_UPDATES"},
    {77, "CDMA_SET_SUBSCRIPTION"},
    {78, "CDMA_SET_ROAMING_PREFERENCE"},
    {79, "CDMA_QUERY_ROAMING_PREFERENCE"},
    {80, "SET_TTY_MODE"},
    {81, "QUERY_TTY_MODE"},
    {82, "CDMA_SET_PREFERRED_VOICE_PRIVACY_MODE"},
    {83, "CDMA_QUERY_PREFERRED_VOICE_PRIVACY_MODE"},
    {84, "CDMA_FLASH"},
    {85, "CDMA_BURST_DTMF"},
    {86, "CDMA_VALIDATE_AND_WRITE_AKEY"},
    {87, "CDMA_SEND_SMS"},
    {88, "CDMA_SMS_ACKNOWLEDGE"},
    {89, "GSM_GET_BROADCAST_SMS_CONFIG"},
    {90, "GSM_SET_BROADCAST_SMS_CONFIG"},
    {91, "GSM_SMS_BROADCAST_ACTIVATION"},
    {92, "CDMA_GET_BROADCAST_SMS_CONFIG"},
    {93, "CDMA_SET_BROADCAST_SMS_CONFIG"},
    {94, "CDMA_SMS_BROADCAST_ACTIVATION"},
    {95, "CDMA_SUBSCRIPTION"},
    {96, "CDMA_WRITE_SMS_TO_RUIM"},
    {97, "CDMA_DELETE_SMS_ON_RUIM"},
    {98, "DEVICE_IDENTITY"},
    {99, "EXIT_EMERGENCY_CALLBACK_MODE"},
    {100, "GET_SMSC_ADDRESS"},
    {101, "SET_SMSC_ADDRESS"},
    {102, "REPORT_SMS_MEMORY_STATUS"},
    {103, "REPORT_STK_SERVICE_IS_RUNNING"},
};
// Stored without "RIL_UNSOL_", which lookup() strips from its argument.
const Name kUnsols[] = {
    {1000, "RESPONSE_RADIO_STATE_CHANGED"},
    {1001, "RESPONSE_CALL_STATE_CHANGED"},
    {1002, "RESPONSE_NETWORK_STATE_CHANGED"},
    {1003, "RESPONSE_NEW_SMS"},
    {1004, "RESPONSE_NEW_SMS_STATUS_REPORT"},
    {1005, "RESPONSE_NEW_SMS_ON_SIM"},
    {1006, "ON_USSD"},
    {1007, "ON_USSD_REQUEST"},
    {1008, "NITZ_TIME_RECEIVED"},
    {1009, "SIGNAL_STRENGTH"},
    {1010, "DATA_CALL_LIST_CHANGED"},
    {1011, "SUPP_SVC_NOTIFICATION"},
    {1012, "STK_SESSION_END"},
    {1013, "STK_PROACTIVE_COMMAND"},
    {1014, "STK_EVENT_NOTIFY"},
    {1015, "STK_CALL_SETUP"},
    {1016, "SIM_SMS_STORAGE_FULL"},
    {1017, "SIM_REFRESH"},
    {1018, "CALL_RING"},
    {1019, "RESPONSE_SIM_STATUS_CHANGED"},
    {1020, "RESPONSE_CDMA_NEW_SMS"},
    {1021, "RESPONSE_NEW_BROADCAST_SMS"},
    {1022, "CDMA_RUIM_SMS_STORAGE_FULL"},
    {1023, "RESTRICTED_STATE_CHANGED"},
};
// Unlike the two tables above, these rows hold the full constant name, since find() returns the
// text as it stands. Code 0 is a real entry here and in kStates, so it can't serve as a "not
// found" value.
const Name kErrnos[] = {
    {0, "RIL_E_SUCCESS"},
    {1, "RIL_E_RADIO_NOT_AVAILABLE"},
    {2, "RIL_E_GENERIC_FAILURE"},
    {3, "RIL_E_PASSWORD_INCORRECT"},
    {4, "RIL_E_SIM_PIN2"},
    {5, "RIL_E_SIM_PUK2"},
    {6, "RIL_E_REQUEST_NOT_SUPPORTED"},
    {7, "RIL_E_CANCELLED"},
    {8, "RIL_E_OP_NOT_ALLOWED_DURING_VOICE_CALL"},
    {9, "RIL_E_OP_NOT_ALLOWED_BEFORE_REG_TO_NW"},
    {10, "RIL_E_SMS_SEND_FAIL_RETRY"},
    {11, "RIL_E_SIM_ABSENT"},
};
const Name kStates[] = {
    {0, "RADIO_STATE_OFF"},
    {1, "RADIO_STATE_UNAVAILABLE"},
    {2, "RADIO_STATE_SIM_NOT_READY"},
    {3, "RADIO_STATE_SIM_LOCKED_OR_ABSENT"},
    {4, "RADIO_STATE_SIM_READY"},
    {5, "RADIO_STATE_RUIM_NOT_READY"},
    {6, "RADIO_STATE_RUIM_READY"},
    {7, "RADIO_STATE_RUIM_LOCKED_OR_ABSENT"},
    {8, "RADIO_STATE_NV_NOT_READY"},
    {9, "RADIO_STATE_NV_READY"},
};
// Linear search by code; the first matching row wins. Taking the array by reference lets the
// compiler deduce N, so a table can gain rows without a count to update.
template <size_t N> const char *find(const Name (&table)[N], int code)
{
    for (const Name &n : table)
        if (n.code == code) return n.name;
    return nullptr;
}
// Reverse search, exact and case-sensitive. With "RIL_UNSOL_NITZ_TIME_RECEIVED" the ten-character
// prefix is skipped and "NITZ_TIME_RECEIVED" gives 1008; without the prefix the result is the
// same. An empty name matches no row and gives -1.
template <size_t N> int lookup(const Name (&table)[N], const char *name, const char *prefix)
{
    if (name == nullptr) return -1;
    size_t plen = std::strlen(prefix);
    if (std::strncmp(name, prefix, plen) == 0) name += plen;
    for (const Name &n : table)
        if (std::strcmp(n.name, name) == 0) return n.code;
    return -1;
}
/* The requests by code and by name, indexed once: rild names every request on its way in and
 * again for the library's log, and the table is long. The first row of a code or name wins, as
 * in the searches above. */
struct RequestIndex {
    // Indexed by the request code itself; a null slot is a code without a row, as slot 0 is.
    std::vector<const char *> names;
    // The keys are views into the literals of kRequests, which live as long as the program, so no
    // text is copied.
    std::unordered_map<std::string_view, int> codes;
    RequestIndex()
    {
        for (const Name &n : kRequests) {
            // A negative code can't be an array position; such a row would be left out of both
            // directions.
            if (n.code < 0) continue;
            // Grows to code + 1 so that the code is a valid position, filling gaps with null. Code
            // 103 leaves 104 slots.
            if (static_cast<size_t>(n.code) >= names.size()) names.resize(static_cast<size_t>(n.code) + 1, nullptr);
            if (names[static_cast<size_t>(n.code)] == nullptr) names[static_cast<size_t>(n.code)] = n.name;
            // emplace leaves an existing key alone, which keeps the first row for a repeated name.
            codes.emplace(n.name, n.code);
        }
    }
};
const RequestIndex &requestIndex()
{
    // Built on the first call; the language makes concurrent first callers wait until it is
    // complete. It is const afterwards, so lookups need no lock.
    static const RequestIndex index;
    return index;
}
} // namespace

const char *ril_request_name(int request)
{
    const RequestIndex &index = requestIndex();
    // The sign is tested before the cast, which would turn a negative request into a huge
    // position. Request 104 fails the size test, while 0 passes it and reads a null slot; both end
    // in the fallback text.
    const char *n = request >= 0 && static_cast<size_t>(request) < index.names.size()
                        ? index.names[static_cast<size_t>(request)]
                        : nullptr;
    // Never null, unlike the other name functions here, so the result can go straight to a "%s".
    return n ? n : "<unknown request>";
}
const char *ril_unsol_name(int unsol) { return find(kUnsols, unsol); }
const char *ril_errno_name(int e) { return find(kErrnos, e); }
const char *ril_radio_state_name(int state) { return find(kStates, state); }
int ril_request_from_name(const char *name)
{
    // Must come before the view is made, as building a string_view from a null pointer is
    // undefined.
    if (name == nullptr) return -1;
    std::string_view n = name;
    constexpr std::string_view kPrefix = "RIL_REQUEST_";
    // substr shortens its count for names under twelve characters, so short input is merely
    // unequal, and remove_prefix runs only when the whole prefix is there. "RIL_REQUEST_DIAL"
    // becomes "DIAL" and gives 10.
    if (n.substr(0, kPrefix.size()) == kPrefix) n.remove_prefix(kPrefix.size());
    const RequestIndex &index = requestIndex();
    const auto it = index.codes.find(n);
    return it != index.codes.end() ? it->second : -1;
}
int ril_unsol_from_name(const char *name) { return lookup(kUnsols, name, "RIL_UNSOL_"); }

/*
 * Translates between JSON and the C records of the radio interface, driven by two constant tables
 * that hold one row per request code and one per unsolicited code. find_request and find_unsol
 * turn a code into its Shape. encode_request checks JSON data against the request's Shape and
 * builds the record, keeping the memory it points to in one NativeRequest; decode goes the other
 * way and turns a payload into JSON, noting a mismatch next to the value instead of failing.
 * read_plain_request is a narrow reader for request lines that carry just an id and a name, and it
 * gives up on other forms. No call leaves state behind for the next.
 */
#include "ril_marshal.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <limits>

namespace rilmarshal {

namespace {

using json = nlohmann::ordered_json;
using S = Shape;

// One row per request code: the data the platform's daemon hands the library and the record
// the library completes with. Element counts are those the platform sends; `required` marks the
// string entries that must be present (a null there would reach the modem as a missing value).
constexpr RequestShape kRequests[] = {
    {RIL_REQUEST_GET_SIM_STATUS, S::None, S::CardStatus},
    {RIL_REQUEST_ENTER_SIM_PIN, S::Strings, S::Ints, 1, 2, 0x1},
    {RIL_REQUEST_ENTER_SIM_PUK, S::Strings, S::Ints, 2, 3, 0x3},
    {RIL_REQUEST_ENTER_SIM_PIN2, S::Strings, S::Ints, 1, 2, 0x1},
    {RIL_REQUEST_ENTER_SIM_PUK2, S::Strings, S::Ints, 2, 3, 0x3},
    {RIL_REQUEST_CHANGE_SIM_PIN, S::Strings, S::Ints, 2, 3, 0x3},
    {RIL_REQUEST_CHANGE_SIM_PIN2, S::Strings, S::Ints, 2, 3, 0x3},
    {RIL_REQUEST_ENTER_NETWORK_DEPERSONALIZATION, S::Strings, S::Ints, 1, 1, 0x1},
    {RIL_REQUEST_GET_CURRENT_CALLS, S::None, S::Calls},
    {RIL_REQUEST_DIAL, S::Dial, S::None},
    {RIL_REQUEST_GET_IMSI, S::None, S::String},
    {RIL_REQUEST_HANGUP, S::Ints, S::None, 1, 1},
    {RIL_REQUEST_HANGUP_WAITING_OR_BACKGROUND, S::None, S::None},
    {RIL_REQUEST_HANGUP_FOREGROUND_RESUME_BACKGROUND, S::None, S::None},
    {RIL_REQUEST_SWITCH_WAITING_OR_HOLDING_AND_ACTIVE, S::None, S::None},
    {RIL_REQUEST_CONFERENCE, S::None, S::None},
    {RIL_REQUEST_UDUB, S::None, S::None},
    {RIL_REQUEST_LAST_CALL_FAIL_CAUSE, S::None, S::Ints},
    {RIL_REQUEST_SIGNAL_STRENGTH, S::None, S::Ints},
    {RIL_REQUEST_REGISTRATION_STATE, S::None, S::Strings},
    {RIL_REQUEST_GPRS_REGISTRATION_STATE, S::None, S::Strings},
    {RIL_REQUEST_OPERATOR, S::None, S::Strings},
    {RIL_REQUEST_RADIO_POWER, S::Ints, S::None, 1, 1},
    {RIL_REQUEST_DTMF, S::String, S::None},
    {RIL_REQUEST_SEND_SMS, S::Strings, S::SmsResponse, 2, 2, 0x2},
    {RIL_REQUEST_SEND_SMS_EXPECT_MORE, S::Strings, S::SmsResponse, 2, 2, 0x2},
    // radio technology, data profile, APN, user, password, authentication type[, protocol], and
    // further entries a vendor may use (the dial string at the position "ril.phonenumber.position"
    // names, up to 15)
    {RIL_REQUEST_SETUP_DATA_CALL, S::Strings, S::Strings, 6, 16, 0x4},
    {RIL_REQUEST_SIM_IO, S::SimIo, S::SimIoResponse},
    {RIL_REQUEST_SEND_USSD, S::String, S::None},
    {RIL_REQUEST_CANCEL_USSD, S::None, S::None},
    {RIL_REQUEST_GET_CLIR, S::None, S::Ints},
    {RIL_REQUEST_SET_CLIR, S::Ints, S::None, 1, 1},
    {RIL_REQUEST_QUERY_CALL_FORWARD_STATUS, S::CallForwardInfo, S::CallForwardInfos},
    {RIL_REQUEST_SET_CALL_FORWARD, S::CallForwardInfo, S::None},
    {RIL_REQUEST_QUERY_CALL_WAITING, S::Ints, S::Ints, 1, 1},
    {RIL_REQUEST_SET_CALL_WAITING, S::Ints, S::None, 2, 2},
    {RIL_REQUEST_SMS_ACKNOWLEDGE, S::Ints, S::None, 1, 2},
    {RIL_REQUEST_GET_IMEI, S::None, S::String},
    {RIL_REQUEST_GET_IMEISV, S::None, S::String},
    {RIL_REQUEST_ANSWER, S::None, S::None},
    {RIL_REQUEST_DEACTIVATE_DATA_CALL, S::Strings, S::None, 1, 2, 0x1},
    // facility, password, service class
    {RIL_REQUEST_QUERY_FACILITY_LOCK, S::Strings, S::Ints, 1, 3, 0x1},
    // facility, lock ("0"/"1"), password, service class
    {RIL_REQUEST_SET_FACILITY_LOCK, S::Strings, S::Ints, 3, 4, 0x7},
    {RIL_REQUEST_CHANGE_BARRING_PASSWORD, S::Strings, S::None, 3, 3, 0x7},
    {RIL_REQUEST_QUERY_NETWORK_SELECTION_MODE, S::None, S::Ints},
    {RIL_REQUEST_SET_NETWORK_SELECTION_AUTOMATIC, S::None, S::None},
    {RIL_REQUEST_SET_NETWORK_SELECTION_MANUAL, S::String, S::None},
    {RIL_REQUEST_QUERY_AVAILABLE_NETWORKS, S::None, S::Strings},
    {RIL_REQUEST_DTMF_START, S::String, S::None},
    {RIL_REQUEST_DTMF_STOP, S::None, S::None},
    {RIL_REQUEST_BASEBAND_VERSION, S::None, S::String},
    {RIL_REQUEST_SEPARATE_CONNECTION, S::Ints, S::None, 1, 1},
    {RIL_REQUEST_SET_MUTE, S::Ints, S::None, 1, 1},
    {RIL_REQUEST_GET_MUTE, S::None, S::Ints},
    {RIL_REQUEST_QUERY_CLIP, S::None, S::Ints},
    {RIL_REQUEST_LAST_DATA_CALL_FAIL_CAUSE, S::None, S::Ints},
    {RIL_REQUEST_DATA_CALL_LIST, S::None, S::DataCallResponses},
    {RIL_REQUEST_RESET_RADIO, S::None, S::None},
    {RIL_REQUEST_OEM_HOOK_RAW, S::Raw, S::Raw},
    // category, AT command line[, answer prefix]
    {RIL_REQUEST_OEM_HOOK_STRINGS, S::Strings, S::Strings, 2, 3, 0x3},
    {RIL_REQUEST_SCREEN_STATE, S::Ints, S::None, 1, 1},
    {RIL_REQUEST_SET_SUPP_SVC_NOTIFICATION, S::Ints, S::None, 1, 1},
    {RIL_REQUEST_WRITE_SMS_TO_SIM, S::SmsWriteArgs, S::Ints},
    {RIL_REQUEST_DELETE_SMS_ON_SIM, S::Ints, S::None, 1, 1},
    {RIL_REQUEST_SET_BAND_MODE, S::Ints, S::None, 1, 1},
    {RIL_REQUEST_QUERY_AVAILABLE_BAND_MODE, S::None, S::Ints},
    {RIL_REQUEST_STK_GET_PROFILE, S::None, S::String},
    {RIL_REQUEST_STK_SET_PROFILE, S::String, S::None},
    {RIL_REQUEST_STK_SEND_ENVELOPE_COMMAND, S::String, S::String},
    {RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE, S::String, S::None},
    {RIL_REQUEST_STK_HANDLE_CALL_SETUP_REQUESTED_FROM_SIM, S::Ints, S::None, 1, 1},
    {RIL_REQUEST_EXPLICIT_CALL_TRANSFER, S::None, S::None},
    {RIL_REQUEST_SET_PREFERRED_NETWORK_TYPE, S::Ints, S::None, 1, 1},
    {RIL_REQUEST_GET_PREFERRED_NETWORK_TYPE, S::None, S::Ints},
    {RIL_REQUEST_GET_NEIGHBORING_CELL_IDS, S::None, S::NeighboringCells},
    {RIL_REQUEST_SET_LOCATION_UPDATES, S::Ints, S::None, 1, 1},
    {RIL_REQUEST_CDMA_SET_SUBSCRIPTION, S::Ints, S::None, 1, 1},
    {RIL_REQUEST_CDMA_SET_ROAMING_PREFERENCE, S::Ints, S::None, 1, 1},
    {RIL_REQUEST_CDMA_QUERY_ROAMING_PREFERENCE, S::None, S::Ints},
    {RIL_REQUEST_SET_TTY_MODE, S::Ints, S::None, 1, 1},
    {RIL_REQUEST_QUERY_TTY_MODE, S::None, S::Ints},
    {RIL_REQUEST_CDMA_SET_PREFERRED_VOICE_PRIVACY_MODE, S::Ints, S::None, 1, 1},
    {RIL_REQUEST_CDMA_QUERY_PREFERRED_VOICE_PRIVACY_MODE, S::None, S::Ints},
    {RIL_REQUEST_CDMA_FLASH, S::String, S::None},
    {RIL_REQUEST_CDMA_BURST_DTMF, S::String, S::None},
    {RIL_REQUEST_CDMA_VALIDATE_AND_WRITE_AKEY, S::String, S::None},
    // The CDMA message records are not part of this interface generation's GSM subset:
    // they travel as raw bytes.
    {RIL_REQUEST_CDMA_SEND_SMS, S::Raw, S::SmsResponse},
    {RIL_REQUEST_CDMA_SMS_ACKNOWLEDGE, S::Raw, S::None},
    {RIL_REQUEST_GSM_GET_BROADCAST_SMS_CONFIG, S::None, S::BroadcastConfigs},
    {RIL_REQUEST_GSM_SET_BROADCAST_SMS_CONFIG, S::BroadcastConfigs, S::None, 1, 64},
    {RIL_REQUEST_GSM_SMS_BROADCAST_ACTIVATION, S::Ints, S::None, 1, 1},
    {RIL_REQUEST_CDMA_GET_BROADCAST_SMS_CONFIG, S::None, S::Raw},
    {RIL_REQUEST_CDMA_SET_BROADCAST_SMS_CONFIG, S::Raw, S::None},
    {RIL_REQUEST_CDMA_SMS_BROADCAST_ACTIVATION, S::Ints, S::None, 1, 1},
    {RIL_REQUEST_CDMA_SUBSCRIPTION, S::None, S::Strings},
    {RIL_REQUEST_CDMA_WRITE_SMS_TO_RUIM, S::Raw, S::Ints},
    {RIL_REQUEST_CDMA_DELETE_SMS_ON_RUIM, S::Ints, S::None, 1, 1},
    {RIL_REQUEST_DEVICE_IDENTITY, S::None, S::Strings},
    {RIL_REQUEST_EXIT_EMERGENCY_CALLBACK_MODE, S::None, S::None},
    {RIL_REQUEST_GET_SMSC_ADDRESS, S::None, S::String},
    {RIL_REQUEST_SET_SMSC_ADDRESS, S::String, S::None},
    {RIL_REQUEST_REPORT_SMS_MEMORY_STATUS, S::Ints, S::None, 1, 1},
    {RIL_REQUEST_REPORT_STK_SERVICE_IS_RUNNING, S::None, S::None},
};

// Pairs an unsolicited code with the shape of its payload. Unlike a request row it has one shape
// and no counts, since this data is only decoded.
struct UnsolShape {
    int code;
    Shape data;
};

// Ordered by code without gaps, because find_unsol uses the distance from RIL_UNSOL_RESPONSE_BASE
// as the index. A new code goes at the end, and the assertion on the table size must then name it.
constexpr UnsolShape kUnsols[] = {
    {RIL_UNSOL_RESPONSE_RADIO_STATE_CHANGED, S::None},
    {RIL_UNSOL_RESPONSE_CALL_STATE_CHANGED, S::None},
    {RIL_UNSOL_RESPONSE_NETWORK_STATE_CHANGED, S::None},
    {RIL_UNSOL_RESPONSE_NEW_SMS, S::String},
    {RIL_UNSOL_RESPONSE_NEW_SMS_STATUS_REPORT, S::String},
    {RIL_UNSOL_RESPONSE_NEW_SMS_ON_SIM, S::Ints},
    {RIL_UNSOL_ON_USSD, S::Strings},
    {RIL_UNSOL_ON_USSD_REQUEST, S::None},
    {RIL_UNSOL_NITZ_TIME_RECEIVED, S::String},
    {RIL_UNSOL_SIGNAL_STRENGTH, S::Ints},
    {RIL_UNSOL_DATA_CALL_LIST_CHANGED, S::DataCallResponses},
    // The notification record is outside this interface's record set: raw bytes.
    {RIL_UNSOL_SUPP_SVC_NOTIFICATION, S::Raw},
    {RIL_UNSOL_STK_SESSION_END, S::None},
    {RIL_UNSOL_STK_PROACTIVE_COMMAND, S::String},
    {RIL_UNSOL_STK_EVENT_NOTIFY, S::String},
    {RIL_UNSOL_STK_CALL_SETUP, S::Ints},
    {RIL_UNSOL_SIM_SMS_STORAGE_FULL, S::None},
    {RIL_UNSOL_SIM_REFRESH, S::Ints},
    {RIL_UNSOL_CALL_RING, S::None},
    {RIL_UNSOL_RESPONSE_SIM_STATUS_CHANGED, S::None},
    {RIL_UNSOL_RESPONSE_CDMA_NEW_SMS, S::Raw},
    {RIL_UNSOL_RESPONSE_NEW_BROADCAST_SMS, S::Raw},
    {RIL_UNSOL_CDMA_RUIM_SMS_STORAGE_FULL, S::None},
    {RIL_UNSOL_RESTRICTED_STATE_CHANGED, S::Ints},
};

// Request codes start at 1, so the last code equals the number of rows. A request added to the
// interface needs its row at the end and its name here.
static_assert(std::size(kRequests) == RIL_REQUEST_REPORT_STK_SERVICE_IS_RUNNING, "one row per request code");
// The first unsolicited code is the base itself, hence the + 1: codes from base to base + 3 would
// need 4 rows.
static_assert(std::size(kUnsols) == RIL_UNSOL_RESTRICTED_STATE_CHANGED - RIL_UNSOL_RESPONSE_BASE + 1,
              "one row per unsolicited code");

// Runs at compile time and proves what the size assertions can't: that no two rows are swapped or
// doubled. Without it a misplaced row would make the lookups return the shape of a different code,
// and the library would be handed the wrong record type.
constexpr bool rows_in_code_order()
{
    // Row 0 has to hold code 1, row 1 code 2 and so on, which is the inverse of the code - 1 in
    // find_request.
    for (size_t i = 0; i < std::size(kRequests); ++i)
        if (kRequests[i].code != static_cast<int>(i) + 1) return false;
    // Here row 0 holds the base code itself, so there is no offset of one as in the request table.
    for (size_t i = 0; i < std::size(kUnsols); ++i)
        if (kUnsols[i].code != RIL_UNSOL_RESPONSE_BASE + static_cast<int>(i)) return false;
    return true;
}
static_assert(rows_in_code_order(), "rows are indexed by code");

// ---- JSON to records ----

bool get_int(const json &v, int &out)
{
    if (v.is_number_integer() || v.is_number_unsigned()) {
        // The JSON library also reports unsigned numbers as integers, so they have to be taken out
        // first. Read as a signed 64-bit value, 18446744073709551615 would become -1 and pass the
        // range check below.
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            // The value is refused, not truncated: 2147483648 is one above INT_MAX and fails, and
            // out keeps what it held.
            if (u > static_cast<std::uint64_t>(INT_MAX)) return false;
            out = static_cast<int>(u);
            return true;
        }
        auto i = v.get<std::int64_t>();
        // With the unsigned case gone, what arrives here is usually negative, but a signed value
        // built in code can be too large as well, so both ends are checked.
        if (i < INT_MIN || i > INT_MAX) return false;
        out = static_cast<int>(i);
        return true;
    }
    // Floating-point numbers end here even when they are whole, such as 1.0, and so do booleans,
    // strings and null.
    return false;
}

// A text the library can take as a C string: no NUL inside.
bool text_ok(const json &v) { return v.is_string() && v.get_ref<const std::string &>().find('\0') == std::string::npos; }

// Value of one hex digit in either case, for example 'b' gives 11 - that is 'b' - 'a' + 10. For
// other characters it returns false and leaves v untouched.
bool hex_value(char c, int &v)
{
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return false;
    return true;
}

// Decodes two digits per byte, the inverse of to_hex apart from also taking capitals. An empty
// string is valid and gives no bytes. On failure out may be left partly filled, so a caller must
// drop it then, as encode_request does by dropping the whole request.
bool from_hex(const std::string &s, std::vector<std::uint8_t> &out)
{
    if (s.size() % 2 != 0) return false;
    out.clear();
    out.reserve(s.size() / 2);
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = 0, lo = 0;
        if (!hex_value(s[i], hi) || !hex_value(s[i + 1], lo)) return false;
        // The first digit is the high half: "1f" gives 1 * 16 + 15 = 31.
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return true;
}

// Checks that an object has exactly the given fields (the required ones present).
bool check_fields(const json &o, std::initializer_list<const char *> required, std::initializer_list<const char *> optional,
                  std::string &error)
{
    if (!o.is_object()) {
        error = "expected an object";
        return false;
    }
    // This tests presence only. A required field that is there but null passes, and is refused
    // later by get_int or text_field, which look at the type.
    for (const char *f : required)
        if (!o.contains(f)) {
            error = std::string("missing field \"") + f + "\"";
            return false;
        }
    // The second pass goes over the fields the object really has, so that a misspelt optional name
    // is reported instead of silently leaving the default in place. The first unknown name ends
    // the check.
    for (auto it = o.begin(); it != o.end(); ++it) {
        bool known = false;
        for (const char *f : required) known = known || it.key() == f;
        for (const char *f : optional) known = known || it.key() == f;
        if (!known) {
            error = "unknown field \"" + it.key() + "\"";
            return false;
        }
    }
    return true;
}

// Reads one int field into a record. Absence counts as success, so a required field must have gone
// through check_fields before, otherwise its absence goes unnoticed. A field that is present has
// to be an int in range; an explicit null is an error, not a request for the default.
bool int_field(const json &o, const char *name, int &out, std::string &error)
{
    if (!o.contains(name)) return true; // optional ones keep their default
    if (!get_int(o.at(name), out)) {
        error = std::string("field \"") + name + "\" must be an int";
        return false;
    }
    return true;
}

// ---- records to JSON ----

json text_or_null(const char *p)
{
    // A null pointer and an empty string stay distinct in the JSON: null against "". The check
    // also has to come before std::string, which must not be built from a null pointer.
    if (p == nullptr) return nullptr;
    return json(std::string(p));
}

// Copies the bytes instead of dereferencing an int pointer, so the source may have any alignment.
int read_int(const void *p)
{
    int v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Converts one call record. State and flags go out as plain numbers, and the fields keep the order
// written here because the JSON type is the ordered one. uusInfo starts as null and is replaced
// only when the call has such a record.
json call_json(const RIL_Call &c)
{
    json j = {{"state", static_cast<int>(c.state)},
              {"index", c.index},
              {"toa", c.toa},
              {"isMpty", static_cast<int>(c.isMpty)},
              {"isMT", static_cast<int>(c.isMT)},
              {"als", static_cast<int>(c.als)},
              {"isVoice", static_cast<int>(c.isVoice)},
              {"isVoicePrivacy", static_cast<int>(c.isVoicePrivacy)},
              {"number", text_or_null(c.number)},
              {"numberPresentation", c.numberPresentation},
              {"name", text_or_null(c.name)},
              {"namePresentation", c.namePresentation},
              {"uusInfo", nullptr}};
    if (c.uusInfo != nullptr) {
        const RIL_UUS_Info &u = *c.uusInfo;
        json uj = {{"uusType", u.uusType}, {"uusDcs", u.uusDcs}, {"uusLength", u.uusLength}, {"uusData", nullptr}};
        // The length comes from the library, so bytes are read only for 1 to 4096. Outside that
        // range uusLength is still reported as given while uusData stays null: a length of 5000
        // shows as 5000 with no data.
        if (u.uusData != nullptr && u.uusLength > 0 && u.uusLength <= 4096)
            uj["uusData"] = to_hex(u.uusData, static_cast<size_t>(u.uusLength));
        j["uusInfo"] = uj;
    }
    return j;
}

// Used for query results through pointer_array. The field names are those encode_request accepts
// for the same record, so a decoded entry has the form of request data.
json forward_json(const RIL_CallForwardInfo &f)
{
    return {{"status", f.status},           {"reason", f.reason}, {"serviceClass", f.serviceClass},
            {"toa", f.toa},                 {"number", text_or_null(f.number)},
            {"timeSeconds", f.timeSeconds}};
}

// Mirrors the field names of the request side, with one difference in form: selected comes out as
// a number, though encode_request also takes true and false.
json config_json(const RIL_GSM_BroadcastSmsConfigInfo &c)
{
    return {{"fromServiceId", c.fromServiceId},
            {"toServiceId", c.toServiceId},
            {"fromCodeScheme", c.fromCodeScheme},
            {"toCodeScheme", c.toCodeScheme},
            {"selected", static_cast<int>(c.selected)}};
}

// Converts one entry of the card status; decode decides how many entries of the fixed array are
// passed here.
json app_json(const RIL_AppStatus &a)
{
    return {{"app_type", static_cast<int>(a.app_type)},
            {"app_state", static_cast<int>(a.app_state)},
            {"perso_substate", static_cast<int>(a.perso_substate)},
            {"aid_ptr", text_or_null(a.aid_ptr)},
            {"app_label_ptr", text_or_null(a.app_label_ptr)},
            {"pin1_replaced", a.pin1_replaced},
            {"pin1", static_cast<int>(a.pin1)},
            {"pin2", static_cast<int>(a.pin2)}};
}

// Decodes an array of pointers to records; null entries become null.
template <typename T, typename F>
Decoded pointer_array(const void *data, size_t length, F to_json)
{
    Decoded d;
    d.value = json::array();
    // A bad length doesn't stop the decoding. With 8-byte pointers a length of 20 gives two
    // entries plus this problem, and the 4 bytes left over are not read.
    if (length % sizeof(void *) != 0) d.problem = "length is not a multiple of the pointer size";
    // The payload is an array of pointers, not of records, and is read in place, so it has to be
    // aligned for pointers.
    auto *const *p = static_cast<T *const *>(data);
    // A null entry keeps its place as JSON null, so the positions of the later entries still match
    // the library's array.
    for (size_t i = 0; i < length / sizeof(void *); ++i) d.value.push_back(p[i] ? to_json(*p[i]) : json(nullptr));
    return d;
}

// Must succeed before a payload is viewed as a single record T, since reading the fields of a
// shorter one would run past its end. On a mismatch it only sets the problem; the caller then puts
// the raw bytes in the value as hex.
template <typename T>
bool exact_size(size_t length, Decoded &d)
{
    if (length == sizeof(T)) return true;
    d.problem = "length " + std::to_string(length) + " is not the record size " + std::to_string(sizeof(T));
    return false;
}

} // namespace

// Names a shape for error texts and problems. The brackets mark the shapes that carry a list of
// records.
const char *shape_name(Shape s)
{
    switch (s) {
    case S::None: return "none";
    case S::Ints: return "ints";
    case S::Strings: return "strings";
    case S::String: return "string";
    case S::Raw: return "raw";
    case S::Dial: return "RIL_Dial";
    case S::SimIo: return "RIL_SIM_IO";
    case S::SmsWriteArgs: return "RIL_SMS_WriteArgs";
    case S::CallForwardInfo: return "RIL_CallForwardInfo";
    case S::BroadcastConfigs: return "RIL_GSM_BroadcastSmsConfigInfo[]";
    case S::CardStatus: return "RIL_CardStatus";
    case S::Calls: return "RIL_Call[]";
    case S::SimIoResponse: return "RIL_SIM_IO_Response";
    case S::SmsResponse: return "RIL_SMS_Response";
    case S::CallForwardInfos: return "RIL_CallForwardInfo[]";
    case S::NeighboringCells: return "RIL_NeighboringCell[]";
    case S::DataCallResponses: return "RIL_Data_Call_Response[]";
    }
    // Reached only when s holds a value that none of the cases lists.
    return "?";
}

// Finds the row of a request code by index, without a search. The result points into the constant
// table, so it stays valid for the whole run and is not to be freed.
const RequestShape *find_request(int code)
{
    // Code 0 and negative codes are refused first, as code - 1 would otherwise index before the
    // table. Code 1 gives row 0, and the highest code valid here is the number of rows.
    if (code < 1 || code > static_cast<int>(std::size(kRequests))) return nullptr;
    return &kRequests[code - 1];
}

// Tells whether an unsolicited code is known and, if the caller wants it, its shape. For an
// unknown code *shape is left as it was, so the result has to be checked before the shape is used.
bool find_unsol(int code, Shape *shape)
{
    int i = code - RIL_UNSOL_RESPONSE_BASE;
    if (i < 0 || i >= static_cast<int>(std::size(kUnsols))) return false;
    // A null shape pointer is allowed, for a caller that only asks whether the code exists.
    if (shape != nullptr) *shape = kUnsols[i].data;
    return true;
}

namespace {

// A cursor over a request line for read_plain_request: each step takes one JSON token or fails.
struct PlainReader {
    // A view of the caller's line, not a copy; the texts handed out by text() point into the same
    // bytes.
    std::string_view s;
    // Index of the next unread character. It never goes beyond s.size(), which literal() relies
    // on: substr throws when its start lies past the end.
    size_t at = 0;

    // Skips the four characters JSON counts as white space. At the end of the line it does
    // nothing.
    void blanks()
    {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
    }
    bool take(char c)
    {
        // Blanks are skipped before a token and not after it, so the caller has to skip those
        // behind the last token itself.
        blanks();
        if (at >= s.size() || s[at] != c) return false;
        ++at;
        return true;
    }
    // A string of printable ASCII without escapes: exactly its bytes, as the JSON reader reads it.
    bool text(std::string_view &out)
    {
        // Once the quote is taken, reading goes on from the very next character, so blanks inside
        // the string are kept.
        if (!take('"')) return false;
        const size_t start = at;
        for (; at < s.size(); ++at) {
            const char c = s[at];
            if (c == '"') {
                out = s.substr(start, at - start);
                ++at;
                return true;
            }
            // A backslash would make the text differ from its bytes, so it ends the attempt. Bytes
            // from 0x80 up are refused whether char is signed or not: as signed they are negative
            // and below 0x20, as unsigned they are above 0x7e.
            if (c == '\\' || c < 0x20 || c > 0x7e) return false;
        }
        // The line ended before the closing quote. out is not set on either failure.
        return false;
    }
    bool literal(std::string_view word)
    {
        // Near the end of the line substr returns fewer characters, so a cut word such as "nul"
        // compares unequal instead of being read too far. Blanks are not skipped here; id() has
        // done so.
        if (s.substr(at, word.size()) != word) return false;
        at += word.size();
        return true;
    }
    // An integer as JSON writes one (no leading zeros), small enough for either integer type.
    bool integer(Json &out)
    {
        const bool negative = at < s.size() && s[at] == '-';
        size_t i = at + (negative ? 1 : 0);
        const size_t first = i;
        std::uint64_t v = 0;
        // A long run of digits may wrap v, which is well defined for an unsigned type, and the
        // digit count below then refuses the number.
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + static_cast<unsigned>(s[i] - '0');
        const size_t digits = i - first;
        // With 18 digits the largest value is 999999999999999999, below the limit of a signed
        // 64-bit integer, so the negation further down can't overflow. The other two tests refuse
        // a lone minus sign and forms such as 007, while a single 0 passes.
        if (digits == 0 || digits > 18 || (digits > 1 && s[first] == '0')) return false;
        // A fraction or an exponent makes it a floating-point number.
        if (i < s.size() && (s[i] == '.' || s[i] == 'e' || s[i] == 'E')) return false;
        // The position moves only once the number is accepted.
        at = i;
        // As the JSON reader types them: unsigned unless negative.
        if (negative) out = -static_cast<std::int64_t>(v);
        else out = v;
        return true;
    }
    // Reads an id, which may be a string, null or an integer. The type is kept, so 7 and "7"
    // remain different ids.
    bool id(Json &out)
    {
        blanks();
        if (at >= s.size()) return false;
        if (s[at] == '"') {
            std::string_view t;
            if (!text(t)) return false;
            // Copies the text, so unlike the request name the id doesn't depend on the line once
            // it is read.
            out = std::string(t);
            return true;
        }
        if (s[at] == 'n') {
            if (!literal("null")) return false;
            out = nullptr;
            return true;
        }
        // Whatever else starts here, such as true, an array or an object, has no leading digit or
        // minus sign and so fails in integer().
        return integer(out);
    }
};

} // namespace

// Reads a line like {"id":7,"request":"X"} without building a JSON document; the two members may
// come in either order. False means that the line isn't of this simple form, not that it is
// invalid JSON. id may already be overwritten and name set in that case, so neither is to be used.
// On success name points into line and is valid only as long as its bytes are.
bool read_plain_request(std::string_view line, Json &id, std::string_view &name)
{
    PlainReader r{line};
    bool have_id = false, have_name = false;
    if (!r.take('{')) return false;
    // Exactly two members are read and each key is taken once, so a successful loop has seen both.
    // A second "id" fails the first condition, falls through to the last branch and ends the
    // attempt, as an unknown key does.
    for (int member = 0; member < 2; ++member) {
        if (member == 1 && !r.take(',')) return false;
        std::string_view key;
        if (!r.text(key) || !r.take(':')) return false;
        if (key == "id" && !have_id) {
            if (!r.id(id)) return false;
            have_id = true;
        } else if (key == "request" && !have_name) {
            // The view is limited in length and can't be empty, so a caller needs no check for
            // either.
            if (!r.text(name) || name.empty() || name.size() > kMaxPlainName) return false;
            have_name = true;
        } else {
            return false;
        }
    }
    if (!r.take('}')) return false;
    // Blanks such as a trailing newline are allowed after the brace, but other characters there
    // make the line fail.
    r.blanks();
    return r.at == line.size();
}

// Writes two lower-case digits per byte, high half first: the byte 31 gives "1f". A length of 0
// gives an empty string and reads nothing.
std::string to_hex(const void *data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(length * 2);
    auto *b = static_cast<const std::uint8_t *>(data);
    for (size_t i = 0; i < length; ++i) {
        s.push_back(digits[b[i] >> 4]);
        s.push_back(digits[b[i] & 0xf]);
    }
    return s;
}

// Makes a writable, NUL-terminated copy that lives as long as the request, for the char pointers
// in the C records. Each text has its own buffer on the heap, so pointers returned earlier stay
// valid when texts_ gains further entries. The caller must not free the result.
char *NativeRequest::text(const std::string &s)
{
    // One byte more than the text, filled with NUL; the copy below leaves that last byte alone.
    std::vector<char> &t = texts_.emplace_back(s.size() + 1, '\0');
    std::copy(s.begin(), s.end(), t.begin());
    return t.data();
}

// Checks data against the row's shape and builds what the library takes: a pointer and a length.
// Both describe memory owned by the returned object, so it has to stay alive while they are in
// use. On the first mismatch the result is null and error says what was expected; the half-built
// request is freed on return.
std::unique_ptr<NativeRequest> encode_request(const RequestShape &shape, const json &data, std::string &error)
{
    auto r = std::make_unique<NativeRequest>();
    // Returns null so that a case can set the error and leave in one statement.
    auto fail = [&](const std::string &why) {
        error = std::string(shape_name(shape.request)) + " expected: " + why;
        return nullptr;
    };
    // Text fields of records: a string, or null where `nullable`.
    auto text_field = [&](const json &o, const char *name, bool nullable, char *&out) -> bool {
        // A missing field and an explicit null are treated alike: null pointer where that is
        // allowed, an error where it isn't. As this helper sets the complete error itself, its
        // callers return nullptr directly; going through fail would replace the message.
        if (!o.contains(name) || o.at(name).is_null()) {
            if (!nullable) {
                error = std::string(shape_name(shape.request)) + " expected: field \"" + name + "\" must be a string";
                return false;
            }
            out = nullptr;
            return true;
        }
        // Also refuses a string with a NUL inside, which the library would see cut short at that
        // point.
        if (!text_ok(o.at(name))) {
            error = std::string(shape_name(shape.request)) + " expected: field \"" + name + "\" must be a string";
            return false;
        }
        out = r->text(o.at(name).get<std::string>());
        return true;
    };
    // Both limits are inclusive and come from the table row.
    auto count_ok = [&](size_t n) {
        return n >= static_cast<size_t>(shape.min_count) && n <= static_cast<size_t>(shape.max_count);
    };
    // Gives "2" for equal limits and "1 to 3" otherwise.
    auto count_text = [&] {
        return shape.min_count == shape.max_count ? std::to_string(shape.min_count)
                                                  : std::to_string(shape.min_count) + " to " + std::to_string(shape.max_count);
    };

    switch (shape.request) {
    case S::None:
        // Data has to be JSON null; even an empty array or object is refused.
        if (!data.is_null()) return fail("no data");
        return r;

    case S::Ints: {
        if (!data.is_array() || !count_ok(data.size())) return fail("an array of " + count_text() + " ints");
        for (const auto &v : data) {
            int i = 0;
            if (!get_int(v, i)) return fail("an array of " + count_text() + " ints");
            r->ints_.push_back(i);
        }
        // Taken only after the loop, because adding an element can move the vector's storage and
        // would leave an earlier pointer dangling.
        r->data_ = r->ints_.data();
        // The length is in bytes, not elements: two 4-byte ints give 8.
        r->length_ = r->ints_.size() * sizeof(int);
        return r;
    }

    case S::Strings: {
        if (!data.is_array() || !count_ok(data.size()))
            return fail("an array of " + count_text() + " strings");
        for (size_t i = 0; i < data.size(); ++i) {
            const json &v = data[i];
            // Bit i of the mask stands for entry i. For RIL_REQUEST_SETUP_DATA_CALL the mask 0x4
            // has only bit 2 set, so entry 2, the APN, must be a string and the others may be
            // null. The test i < 32 comes first because shifting by the width of the type or more
            // is undefined; entries from there on count as optional.
            bool required = i < 32 && (shape.required & (1u << i)) != 0;
            if (v.is_null() && !required) {
                r->ptrs_.push_back(nullptr);
            } else if (text_ok(v)) {
                r->ptrs_.push_back(r->text(v.get<std::string>()));
            } else {
                return fail("entry " + std::to_string(i) + " to be a string" + (required ? "" : " or null"));
            }
        }
        r->data_ = r->ptrs_.data();
        // Counts the pointers' bytes, with null entries included, and not the length of the texts.
        r->length_ = r->ptrs_.size() * sizeof(char *);
        return r;
    }

    case S::String:
        if (!text_ok(data)) return fail("a string");
        r->data_ = r->text(data.get<std::string>());
        // The length leaves out the terminating NUL, which matches what decode expects of a string
        // payload.
        r->length_ = data.get_ref<const std::string &>().size();
        return r;

    case S::Raw: {
        if (!data.is_string() || !from_hex(data.get<std::string>(), r->raw_))
            return fail("a hex string of whole bytes");
        // An empty hex string is passed as null with length 0, since data() of an empty vector
        // needn't be null.
        r->data_ = r->raw_.empty() ? nullptr : r->raw_.data();
        r->length_ = r->raw_.size();
        return r;
    }

    case S::Dial: {
        std::string why;
        // uusInfo is accepted only as null: user-to-user signalling is not carried.
        if (!check_fields(data, {"address"}, {"clir", "uusInfo"}, why)) return fail(why);
        if (data.contains("uusInfo") && !data.at("uusInfo").is_null()) return fail("\"uusInfo\" to be null");
        if (!text_field(data, "address", false, r->dial_.address)) return nullptr;
        // clir may be left out, in which case the record keeps its initial value.
        if (!int_field(data, "clir", r->dial_.clir, why)) return fail(why);
        // The record lies inside the request object, so no separate allocation is needed for it.
        r->data_ = &r->dial_;
        r->length_ = sizeof(RIL_Dial);
        return r;
    }

    case S::SimIo: {
        std::string why;
        RIL_SIM_IO &s = r->sim_io_;
        if (!check_fields(data, {"command", "fileid"}, {"path", "p1", "p2", "p3", "data", "pin2"}, why))
            return fail(why);
        if (!data.contains("command") || !get_int(data.at("command"), s.command)) return fail("\"command\" as an int");
        if (!get_int(data.at("fileid"), s.fileid)) return fail("\"fileid\" as an int");
        // The chain stops at the first bad field, so why describes that one.
        if (!int_field(data, "p1", s.p1, why) || !int_field(data, "p2", s.p2, why) || !int_field(data, "p3", s.p3, why))
            return fail(why);
        // Each of the three may be missing or null and then reaches the library as a null pointer.
        if (!text_field(data, "path", true, s.path) || !text_field(data, "data", true, s.data) ||
            !text_field(data, "pin2", true, s.pin2))
            return nullptr;
        r->data_ = &s;
        r->length_ = sizeof(RIL_SIM_IO);
        return r;
    }

    case S::SmsWriteArgs: {
        std::string why;
        RIL_SMS_WriteArgs &w = r->write_args_;
        if (!check_fields(data, {"status", "pdu"}, {"smsc"}, why)) return fail(why);
        if (!get_int(data.at("status"), w.status)) return fail("\"status\" as an int");
        if (!text_field(data, "pdu", false, w.pdu) || !text_field(data, "smsc", true, w.smsc)) return nullptr;
        r->data_ = &w;
        r->length_ = sizeof(RIL_SMS_WriteArgs);
        return r;
    }

    case S::CallForwardInfo: {
        std::string why;
        RIL_CallForwardInfo &f = r->forward_;
        if (!check_fields(data, {"status", "reason"}, {"serviceClass", "toa", "number", "timeSeconds"}, why))
            return fail(why);
        // check_fields has made sure that status and reason are present, so int_field's tolerance
        // of missing fields matters only for the optional three.
        if (!int_field(data, "status", f.status, why) || !int_field(data, "reason", f.reason, why) ||
            !int_field(data, "serviceClass", f.serviceClass, why) || !int_field(data, "toa", f.toa, why) ||
            !int_field(data, "timeSeconds", f.timeSeconds, why))
            return fail(why);
        if (!text_field(data, "number", true, f.number)) return nullptr;
        r->data_ = &f;
        r->length_ = sizeof(RIL_CallForwardInfo);
        return r;
    }

    case S::BroadcastConfigs: {
        if (!data.is_array() || !count_ok(data.size())) return fail("an array of " + count_text() + " records");
        // Sized once before the records are filled, so that they don't move when their addresses
        // are collected below.
        r->configs_.resize(data.size());
        for (size_t i = 0; i < data.size(); ++i) {
            std::string why;
            const json &o = data[i];
            RIL_GSM_BroadcastSmsConfigInfo &c = r->configs_[i];
            if (!check_fields(o, {"fromServiceId", "toServiceId", "fromCodeScheme", "toCodeScheme", "selected"}, {}, why) ||
                !int_field(o, "fromServiceId", c.fromServiceId, why) || !int_field(o, "toServiceId", c.toServiceId, why) ||
                !int_field(o, "fromCodeScheme", c.fromCodeScheme, why) ||
                !int_field(o, "toCodeScheme", c.toCodeScheme, why))
                return fail("record " + std::to_string(i) + ": " + why);
            const json &sel = o.at("selected");
            // -1 stands for "not acceptable". Both a value that isn't an int and an int such as 2
            // end up there, while true becomes 1 and false 0.
            int s = -1;
            if (sel.is_boolean()) s = sel.get<bool>() ? 1 : 0;
            else if (!get_int(sel, s) || (s != 0 && s != 1)) s = -1;
            if (s < 0) return fail("record " + std::to_string(i) + ": \"selected\" as 0, 1, true or false");
            c.selected = static_cast<unsigned char>(s);
        }
        // The library takes an array of pointers to the records. It is built after all of them are
        // checked, and configs_ must not grow afterwards.
        for (auto &c : r->configs_) r->config_ptrs_.push_back(&c);
        r->data_ = r->config_ptrs_.data();
        r->length_ = r->config_ptrs_.size() * sizeof(RIL_GSM_BroadcastSmsConfigInfo *);
        return r;
    }

    // Shapes that only describe responses arrive here, which means that the table row is wrong and
    // not the client's data.
    default:
        error = std::string("no request carries ") + shape_name(shape.request);
        return nullptr;
    }
}

// Turns a payload into JSON by its shape. It has no failure result: when length and shape disagree
// it returns what could be read, in some cases the raw bytes as hex, and describes the fault in
// problem. Texts and numbers are copied, so the result doesn't depend on the payload's memory
// afterwards.
Decoded decode(Shape shape, const void *data, size_t length)
{
    Decoded d;
    if (data == nullptr) {
        // No payload. A length without data is a fault of the sender; nothing can be read.
        if (length != 0) d.problem = "null data with length " + std::to_string(length);
        // For these shapes a client gets [] instead of having to handle a missing list.
        if (shape == S::Ints || shape == S::Strings || shape == S::Calls || shape == S::CallForwardInfos ||
            shape == S::NeighboringCells || shape == S::DataCallResponses || shape == S::BroadcastConfigs)
            d.value = json::array(); // an empty list is passed as null, 0
        return d;
    }
    switch (shape) {
    case S::None:
        // A pointer with length 0 counts as no payload. If bytes do come, they are kept as hex so
        // that they can be looked at.
        if (length != 0) {
            d.value = to_hex(data, length);
            d.problem = "unexpected payload of " + std::to_string(length) + " bytes";
        }
        return d;

    case S::Raw:
        d.value = to_hex(data, length);
        return d;

    case S::Ints: {
        d.value = json::array();
        if (length % sizeof(int) != 0) d.problem = "length is not a multiple of sizeof(int)";
        auto *b = static_cast<const std::uint8_t *>(data);
        // Whole ints only: a length of 10 gives two 4-byte ints and the problem above. read_int
        // takes care of alignment.
        for (size_t i = 0; i < length / sizeof(int); ++i) d.value.push_back(read_int(b + i * sizeof(int)));
        return d;
    }

    case S::Strings: {
        d.value = json::array();
        if (length % sizeof(char *) != 0) d.problem = "length is not a multiple of sizeof(char *)";
        auto *const *p = static_cast<const char *const *>(data);
        for (size_t i = 0; i < length / sizeof(char *); ++i) d.value.push_back(text_or_null(p[i]));
        return d;
    }

    case S::String: {
        auto *p = static_cast<const char *>(data);
        // The text is read up to its NUL, so the payload must have one; length is used only for
        // the comparison below.
        size_t n = std::strlen(p);
        d.value = std::string(p, n);
        // The expected length excludes the NUL: "abc" sent with length 4 is still decoded as
        // "abc", but with a problem.
        if (n != length)
            d.problem = "string length " + std::to_string(n) + " but length " + std::to_string(length) + " given";
        return d;
    }

    case S::CardStatus: {
        if (!exact_size<RIL_CardStatus>(length, d)) {
            d.value = to_hex(data, length);
            return d;
        }
        const auto &c = *static_cast<const RIL_CardStatus *>(data);
        // num_applications is reported as the library gave it, even when it is out of range and
        // fewer entries follow.
        d.value = {{"card_state", static_cast<int>(c.card_state)},
                   {"universal_pin_state", static_cast<int>(c.universal_pin_state)},
                   {"gsm_umts_subscription_app_index", c.gsm_umts_subscription_app_index},
                   {"cdma_subscription_app_index", c.cdma_subscription_app_index},
                   {"num_applications", c.num_applications},
                   {"applications", json::array()}};
        // The count is limited before the loop because it indexes a fixed array in the record.
        // With -1 no entry is read, and with a count above RIL_CARD_MAX_APPS just that many are.
        int n = c.num_applications;
        if (n < 0 || n > RIL_CARD_MAX_APPS) {
            d.problem = "num_applications " + std::to_string(n) + " outside 0.." + std::to_string(RIL_CARD_MAX_APPS);
            n = n < 0 ? 0 : RIL_CARD_MAX_APPS;
        }
        for (int i = 0; i < n; ++i) d.value["applications"].push_back(app_json(c.applications[i]));
        return d;
    }

    case S::SimIoResponse: {
        if (!exact_size<RIL_SIM_IO_Response>(length, d)) {
            d.value = to_hex(data, length);
            return d;
        }
        const auto &s = *static_cast<const RIL_SIM_IO_Response *>(data);
        d.value = {{"sw1", s.sw1}, {"sw2", s.sw2}, {"simResponse", text_or_null(s.simResponse)}};
        return d;
    }

    case S::SmsResponse: {
        if (!exact_size<RIL_SMS_Response>(length, d)) {
            d.value = to_hex(data, length);
            return d;
        }
        const auto &s = *static_cast<const RIL_SMS_Response *>(data);
        d.value = {{"messageRef", s.messageRef}, {"ackPDU", text_or_null(s.ackPDU)}, {"errorCode", s.errorCode}};
        return d;
    }

    case S::DataCallResponses: {
        d.value = json::array();
        if (length % sizeof(RIL_Data_Call_Response) != 0)
            d.problem = "length is not a multiple of sizeof(RIL_Data_Call_Response)";
        // The records themselves lie one after another here, in contrast to the pointer arrays of
        // the list shapes below.
        auto *p = static_cast<const RIL_Data_Call_Response *>(data);
        for (size_t i = 0; i < length / sizeof(RIL_Data_Call_Response); ++i)
            d.value.push_back({{"cid", p[i].cid},
                               {"active", p[i].active},
                               {"type", text_or_null(p[i].type)},
                               {"apn", text_or_null(p[i].apn)},
                               {"address", text_or_null(p[i].address)}});
        return d;
    }

    case S::Calls:
        return pointer_array<const RIL_Call>(data, length, call_json);
    case S::CallForwardInfos:
        return pointer_array<const RIL_CallForwardInfo>(data, length, forward_json);
    case S::NeighboringCells:
        return pointer_array<const RIL_NeighboringCell>(data, length, [](const RIL_NeighboringCell &c) {
            return json{{"cid", text_or_null(c.cid)}, {"rssi", c.rssi}};
        });
    case S::BroadcastConfigs:
        return pointer_array<const RIL_GSM_BroadcastSmsConfigInfo>(data, length, config_json);

    case S::Dial:
    case S::SimIo:
    case S::SmsWriteArgs:
    case S::CallForwardInfo:
        break;
    }
    // Reached by the shapes that only describe request data. The bytes are kept as hex together
    // with the problem.
    d.value = to_hex(data, length);
    d.problem = std::string("no response carries ") + shape_name(shape);
    return d;
}

} // namespace rilmarshal

/*
 * Network registration and selection: registration state with radio technology, operator,
 * signal strength, restricted state, network selection, the network scan, the preferred network
 * type, the serving cell and location updates. Packet data is in network_data.cpp.
 */
#include "network.h"

#include "atchannel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

/* ------------------------------------------------------------------ answer prefixes and constants */

constexpr const char kCregPrefix[] = "+CREG:";
constexpr const char kCgregPrefix[] = "+CGREG:";
constexpr const char kJpasPrefix[] = "+JPAS:";
constexpr const char kCsqPrefix[] = "+CSQ:";
constexpr const char kCopsPrefix[] = "+COPS:";
constexpr const char kJsntPrefix[] = "+JSNT:";

/* Long, short and numeric name, each asked for after setting its format (27.007 §7.3). */
constexpr const char kOperatorQuery[] = "AT+COPS=3,0;+COPS?;+COPS=3,1;+COPS?;+COPS=3,2;+COPS?";
constexpr int kOperatorLines = 3;

/* The channel's default; selection can wait for a registration attempt, a scan for a search of every band. */
constexpr std::int64_t kQueryTimeoutMs = 10000;
constexpr std::int64_t kSelectionTimeoutMs = 60000;
constexpr std::int64_t kScanTimeoutMs = 180000;

/* The modem reports no level for the serving cell; the daemon shows this constant. */
constexpr int kServingCellRssi = -75;

/* "+CREG: <n>,<stat>,<lac>,<ci>,<AcT>" has four commas; packet domain answers may add <rac>. */
constexpr int kMaxCregCommas = 4;
constexpr int kMaxCgregCommas = 5;

/* Network type names of "+JPAS:" and the daemon's radio technology numbers. */
const struct {
    const char *networkType;
    int technology;
} kRadioTechnologies[] = {
    {"GSM", 1}, {"GPRS", 1}, {"EDGE", 2}, {"UMTS", 3}, {"3G", 3}, {"HSDPA", 9}, {"HSUPA", 10}, {"HSPA", 11},
};

/* ------------------------------------------------------------------ pure parsers of modem lines */

/* The tokenizer cuts the line in place: each parser works on its own copy. */
struct LineCursor {
    explicit LineCursor(const char *line) : text(line != nullptr ? line : ""), cur(text.data()) {}
    std::string text;
    char *cur;
};

int countChar(const char *s, char c)
{
    int n = 0;
    for (; s != nullptr && *s != '\0'; ++s)
        if (*s == c) ++n;
    return n;
}

/* 27.007 §7.2 gives "[<n>,]<stat>[,<lac>,<ci>[,<AcT>]]": the reporting mode leads only in read
 * answers, so the comma count tells the layout. Two commas is status with location; one, three
 * and more have the mode in front. */
bool modeLeads(int commas)
{
    return commas != 0 && commas != 2;
}

int readRegistration(const char *line, bool requireLocation, RegistrationInfo *out)
{
    LineCursor c(line);
    if (at_tok_start(&c.cur) < 0) return -1;
    const int commas = countChar(c.cur, ',');
    if (commas > kMaxCregCommas) return -1;
    if (requireLocation && commas < 2) return -1;
    int ignored = 0;
    RegistrationInfo info;
    if (modeLeads(commas) && at_tok_nextint(&c.cur, &ignored) < 0) return -1;
    if (at_tok_nextint(&c.cur, &info.status) < 0) return -1;
    info.hasLocation = commas >= 2;
    if (info.hasLocation &&
        (at_tok_nexthexint(&c.cur, &info.lac) < 0 || at_tok_nexthexint(&c.cur, &info.cid) < 0))
        return -1;
    /* The serving cell reader insists on a readable fifth value; registration leaves it. */
    if (requireLocation && commas == kMaxCregCommas && at_tok_nexthexint(&c.cur, &ignored) < 0) return -1;
    *out = info;
    return 0;
}

} // namespace

int parseRegistrationLine(const char *line, RegistrationInfo *out)
{
    return readRegistration(line, false, out);
}

int parseServingCellLine(const char *line, RegistrationInfo *out)
{
    return readRegistration(line, true, out);
}

int parseRegistrationStatus(const char *line, int maxCommas, int *status)
{
    LineCursor c(line);
    if (at_tok_start(&c.cur) < 0) return -1;
    const int commas = countChar(c.cur, ',');
    if (commas > maxCommas) return -1;
    int ignored = 0;
    if (modeLeads(commas) && at_tok_nextint(&c.cur, &ignored) < 0) return -1;
    return at_tok_nextint(&c.cur, status);
}

int parseNetworkTypeLine(const char *line, NetworkTypeInfo *out)
{
    LineCursor c(line);
    char *type = nullptr;
    if (at_tok_start(&c.cur) < 0 || at_tok_nextstr(&c.cur, &type) < 0) return -1;
    NetworkTypeInfo info;
    info.networkType = type;
    char *domain = nullptr;
    if (at_tok_hasmore(&c.cur) && at_tok_nextstr(&c.cur, &domain) == 0) info.serviceDomain = domain;
    *out = info;
    return 0;
}

int radioTechnologyOf(const char *networkType)
{
    if (networkType == nullptr) return 0;
    for (const auto &row : kRadioTechnologies)
        if (std::strcmp(row.networkType, networkType) == 0) return row.technology;
    return 0;
}

int parseSignalLine(const char *line, SignalInfo *out)
{
    LineCursor c(line);
    SignalInfo info;
    if (at_tok_start(&c.cur) < 0 || at_tok_nextint(&c.cur, &info.rssi) < 0 || at_tok_nextint(&c.cur, &info.ber) < 0)
        return -1;
    *out = info;
    return 0;
}

/* "+COPS: <mode>[,<format>,<oper>[,<AcT>]]": without a registered network only the mode is
 * given. */
int parseOperatorLine(const char *line, std::optional<std::string> *name)
{
    LineCursor c(line);
    int ignored = 0;
    if (at_tok_start(&c.cur) < 0 || at_tok_nextint(&c.cur, &ignored) < 0) return -1;
    name->reset();
    if (!at_tok_hasmore(&c.cur)) return 0;
    if (at_tok_nextint(&c.cur, &ignored) < 0) return -1;
    if (!at_tok_hasmore(&c.cur)) return 0;
    char *oper = nullptr;
    if (at_tok_nextstr(&c.cur, &oper) < 0) return -1;
    *name = std::string(oper);
    return 0;
}

int parseSelectionModeLine(const char *line, int *mode)
{
    LineCursor c(line);
    if (at_tok_start(&c.cur) < 0) return -1;
    return at_tok_nextint(&c.cur, mode);
}

/* "+COPS: (<stat>,long,short,numeric[,<AcT>]),...,,(modes),(formats)" (27.007 §7.3). Every
 * network opens a parenthesis, and so do the two trailing lists: the count of "(" bounds the
 * networks, and the empty field before the lists ends them. */
/* Whether the field at `cur` (quoted or not) is the last of its parenthesised entry. */
static bool entryClosesAfterField(const char *cur)
{
    if (cur == nullptr) return false;
    while (*cur == ' ') ++cur;
    if (*cur == '"') {
        cur = std::strchr(cur + 1, '"');
        if (cur == nullptr) return false;
        ++cur;
        while (*cur == ' ') ++cur;
        return *cur == ')';
    }
    for (; *cur != '\0' && *cur != ','; ++cur)
        if (*cur == ')') return true;
    return false;
}

int parseAvailableNetworksLine(const char *line, std::vector<AvailableNetwork> *out)
{
    LineCursor c(line);
    if (at_tok_start(&c.cur) < 0) return -1;
    const int bound = countChar(c.cur, '(');
    std::vector<AvailableNetwork> networks;
    for (int i = 0; i < bound; ++i) {
        char *status = nullptr;
        if (at_tok_nextstr(&c.cur, &status) < 0) return -1;
        if (status[0] == '\0') break;
        char *longName = nullptr;
        char *shortName = nullptr;
        char *numeric = nullptr;
        char *technology = nullptr;
        if (at_tok_nextstr(&c.cur, &longName) < 0 || at_tok_nextstr(&c.cur, &shortName) < 0) return -1;
        /* 27.007 §7.3: <AcT> is optional, so an entry may close right after its numeric name. */
        const bool closesAfterNumeric = entryClosesAfterField(c.cur);
        if (at_tok_nextstr(&c.cur, &numeric) < 0 || numeric == nullptr) return -1;
        if (closesAfterNumeric) {
            if (char *paren = std::strchr(numeric, ')')) *paren = '\0';
        } else if (at_tok_nextstr(&c.cur, &technology) < 0) {
            return -1;
        }
        AvailableNetwork net;
        /* The status token is "(" and the digits. */
        net.status = static_cast<int>(std::strtol(status + 1, nullptr, 10));
        net.longName = longName;
        net.shortName = shortName;
        net.numeric = numeric;
        networks.push_back(std::move(net));
    }
    *out = std::move(networks);
    return 0;
}

const char *networkStatusToRilString(int status)
{
    switch (status) {
    case 0: return "unknown";
    case 1: return "available";
    case 2: return "current";
    case 3: return "forbidden";
    default: return nullptr;
    }
}

int parseJsntLine(const char *line, JsntSetting *out)
{
    LineCursor c(line);
    JsntSetting s;
    if (at_tok_start(&c.cur) < 0 || at_tok_nextint(&c.cur, &s.responsenet) < 0 ||
        at_tok_nextint(&c.cur, &s.responsesel) < 0 || at_tok_nextint(&c.cur, &s.responsepref) < 0)
        return -1;
    *out = s;
    return 0;
}

/* <net> 1 and 2 lock the modem to GSM or WCDMA; otherwise <pref> 2 prefers WCDMA and 0 or 1
 * leave the choice to the modem. */
int preferredTypeOfJsnt(const JsntSetting &setting)
{
    if (setting.responsenet == 1) return 1;
    if (setting.responsenet == 2) return 2;
    if (setting.responsepref == 2) return 0;
    if (setting.responsepref == 0 || setting.responsepref == 1) return 3;
    return 0;
}

const char *jsntArgumentOfType(int type)
{
    switch (type) {
    case 0: return "0,0,2"; /* GSM and WCDMA, WCDMA preferred */
    case 1: return "1,0,0"; /* GSM only */
    case 2: return "2,0,0"; /* WCDMA only */
    default: return "0,0,0"; /* GSM and WCDMA, the modem's choice */
    }
}

bool isNumericOperatorCode(const char *code)
{
    if (code == nullptr) return false;
    size_t n = 0;
    for (; code[n] != '\0'; ++n)
        if (n >= 6 || code[n] < '0' || code[n] > '9') return false;
    return n == 5 || n == 6;
}

/* ------------------------------------------------------------------ handlers */

namespace {

/* A query counts as answered only on a success final line with its answer line. */
bool answered(int err, const ATResponseHandle &resp)
{
    return err == 0 && resp.ok() && resp->p_intermediates != nullptr;
}

enum class QueryResult { Read, Unreadable, Unanswered };

/* Sends a single-line query and hands its answer line to `parse` (0 on success). Unanswered is
 * a time-out or a closed channel: the modem is gone or silent. An OK without the answer line,
 * or an error, is an answer the query cannot use. */
template <typename Parse>
QueryResult queryLineResult(const char *command, const char *prefix, Parse parse,
                            std::int64_t timeoutMs = kQueryTimeoutMs)
{
    ATResponseHandle resp;
    const int err = at_send_command_singleline_timeout(command, prefix, timeoutMs, resp.out());
    if (at_unanswered(err)) return QueryResult::Unanswered;
    return answered(err, resp) && parse(resp->p_intermediates->line) == 0 ? QueryResult::Read
                                                                            : QueryResult::Unreadable;
}

/* True when the query was answered and its line read. */
template <typename Parse>
bool queryLine(const char *command, const char *prefix, Parse parse, std::int64_t timeoutMs = kQueryTimeoutMs)
{
    return queryLineResult(command, prefix, parse, timeoutMs) == QueryResult::Read;
}

void completeFailure(RIL_Token t)
{
    RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
}

/* The request's int, or -1 when the daemon sent none. */
int requestInt(const void *data, size_t datalen)
{
    if (data == nullptr || datalen < sizeof(int)) return -1;
    return *static_cast<const int *>(data);
}

/* Radio technology from "+JPAS:"; a modem that cannot tell gives 0, never a failure. -1 when
 * the modem did not answer: it is gone or silent, and the registration read before is stale. */
int queryRadioTechnology()
{
    NetworkTypeInfo info;
    switch (queryLineResult("AT+JPAS?", kJpasPrefix,
                            [&](const char *line) { return parseNetworkTypeLine(line, &info); })) {
    case QueryResult::Read: return radioTechnologyOf(info.networkType.c_str());
    case QueryResult::Unreadable: return 0;
    case QueryResult::Unanswered: break;
    }
    return -1;
}

void requestRegistrationState(int request, void *, size_t, RIL_Token t)
{
    const char *command = nullptr;
    const char *prefix = nullptr;
    if (request == RIL_REQUEST_REGISTRATION_STATE) {
        command = "AT+CREG?";
        prefix = kCregPrefix;
    } else if (request == RIL_REQUEST_GPRS_REGISTRATION_STATE) {
        command = "AT+CGREG?";
        prefix = kCgregPrefix;
    }
    RegistrationInfo reg;
    if (command == nullptr ||
        !queryLine(command, prefix, [&](const char *line) { return parseRegistrationLine(line, &reg); })) {
        RLOGE("[DATA]requestRegistrationState must never return an error when radio is on");
        completeFailure(t);
        return;
    }
    /* Both services are reported with the technology of the one radio link. */
    const int radioTechnology = queryRadioTechnology();
    if (radioTechnology < 0) {
        completeFailure(t);
        return;
    }
    char status[16], lac[16], cid[16], technology[16];
    std::snprintf(status, sizeof status, "%d", reg.status);
    std::snprintf(lac, sizeof lac, "%04x", static_cast<unsigned>(reg.lac));
    std::snprintf(cid, sizeof cid, "%08x", static_cast<unsigned>(reg.cid));
    std::snprintf(technology, sizeof technology, "%d", radioTechnology);
    char *response[4] = {status, reg.hasLocation && reg.lac > 0 ? lac : nullptr,
                         reg.hasLocation && reg.cid > 0 ? cid : nullptr, technology};
    RIL_onRequestComplete(t, RIL_E_SUCCESS, response, sizeof response);
}

void requestSignalStrength(void *, size_t, RIL_Token t)
{
    SignalInfo signal;
    if (!queryLine("AT+CSQ", kCsqPrefix, [&](const char *line) { return parseSignalLine(line, &signal); })) {
        RLOGE("[DATA]requestSignalStrength must never return an error when radio is on");
        completeFailure(t);
        return;
    }
    int response[2] = {signal.rssi, signal.ber};
    RIL_onRequestComplete(t, RIL_E_SUCCESS, response, sizeof response);
    /* The daemon refreshes registration and operator with every signal reading. */
    RIL_onUnsolicitedResponse(RIL_UNSOL_RESPONSE_NETWORK_STATE_CHANGED, nullptr, 0);
}

bool readOperatorNames(const ATResponse *resp, std::optional<std::string> (&names)[kOperatorLines])
{
    int lines = 0;
    for (const ATLine *p = resp->p_intermediates; p != nullptr; p = p->p_next, ++lines)
        if (lines >= kOperatorLines || parseOperatorLine(p->line, &names[lines]) < 0) return false;
    return lines == kOperatorLines;
}

void requestOperator(void *, size_t, RIL_Token t)
{
    ATResponseHandle resp;
    std::optional<std::string> names[kOperatorLines];
    const int err = at_send_command_multiline(kOperatorQuery, kCopsPrefix, resp.out());
    if (err != 0 || !resp.ok() || !readOperatorNames(resp.get(), names)) {
        RLOGE("[DATA]requestOperator must not return error when radio is on");
        completeFailure(t);
        return;
    }
    char *response[kOperatorLines];
    for (int i = 0; i < kOperatorLines; ++i) response[i] = names[i] ? names[i]->data() : nullptr;
    RIL_onRequestComplete(t, RIL_E_SUCCESS, response, sizeof response);
}

/* The selection mode of "AT+COPS?". */
QueryResult querySelectionMode(int *mode)
{
    return queryLineResult("AT+COPS?", kCopsPrefix,
                           [&](const char *line) { return parseSelectionModeLine(line, mode); });
}

void requestQueryNetworkSelectionMode(void *, size_t, RIL_Token t)
{
    int mode = 0;
    if (querySelectionMode(&mode) != QueryResult::Read) {
        RLOGE("[DATA]requestQueryNetworkSelectionMode must never return error when radio is on");
        completeFailure(t);
        return;
    }
    RIL_onRequestComplete(t, RIL_E_SUCCESS, &mode, sizeof mode);
}

/* A modem already selecting automatically is left alone: "AT+COPS=0" makes it search again. One
 * left in manual selection is switched back, and its refusal is reported. */
void requestSetNetworkSelectionAutomatic(void *, size_t, RIL_Token t)
{
    int mode = -1;
    const QueryResult queried = querySelectionMode(&mode);
    /* A modem that did not answer the question would not answer the selection either: it
     * would hold the request for the selection's minute as well. */
    if (queried == QueryResult::Unanswered) {
        completeFailure(t);
        return;
    }
    if (queried == QueryResult::Read && mode == 0) {
        RIL_onRequestComplete(t, RIL_E_SUCCESS, nullptr, 0);
        return;
    }
    ATResponseHandle resp;
    const int err = at_send_command_timeout("AT+COPS=0", kSelectionTimeoutMs, resp.out());
    RIL_onRequestComplete(t, err == 0 && resp.ok() ? RIL_E_SUCCESS : RIL_E_GENERIC_FAILURE, nullptr, 0);
}

void requestSetNetworkSelectionManual(void *data, size_t datalen, RIL_Token t)
{
    /* The code goes into a quoted AT argument: only digits may reach the modem. */
    const std::string operatorCode = requestText(data, datalen).value_or(std::string());
    if (!isNumericOperatorCode(operatorCode.c_str())) {
        RLOGE("[DATA]requestSetNetworkSelectionManual: not a numeric operator code");
        completeFailure(t);
        return;
    }
    const std::string command = "AT+COPS=1,2,\"" + operatorCode + "\"";
    ATResponseHandle resp;
    const int err = at_send_command_timeout(command.c_str(), kSelectionTimeoutMs, resp.out());
    /* Without a final line the modem's selection state is unknown: no fallback, no success. */
    if (err != 0 || !resp) {
        completeFailure(t);
        return;
    }
    if (resp.ok()) {
        RIL_onRequestComplete(t, RIL_E_SUCCESS, nullptr, 0);
        return;
    }
    /* Refused: back to automatic selection, so the modem is not left without a network. The
     * modem may search before it answers, as for the automatic selection's own request. */
    const int fallback = at_send_command_timeout("AT+COPS=0", kSelectionTimeoutMs, nullptr);
    RIL_onRequestComplete(t, fallback < 0 ? RIL_E_GENERIC_FAILURE : RIL_E_SUCCESS, nullptr, 0);
}

void requestQueryAvailableNetworks(void *, size_t, RIL_Token t)
{
    std::vector<AvailableNetwork> networks;
    if (!queryLine(
            "AT+COPS=?", kCopsPrefix, [&](const char *line) { return parseAvailableNetworksLine(line, &networks); },
            kScanTimeoutMs)) {
        RLOGE("[DATA]ERROR - requestQueryAvailableNetworks() failed");
        completeFailure(t);
        return;
    }
    std::vector<const char *> response;
    for (const AvailableNetwork &net : networks) {
        response.push_back(net.longName.c_str());
        response.push_back(net.shortName.c_str());
        response.push_back(net.numeric.c_str());
        response.push_back(networkStatusToRilString(net.status));
    }
    RIL_onRequestComplete(t, RIL_E_SUCCESS, response.empty() ? nullptr : response.data(),
                          response.size() * sizeof(const char *));
}

void requestGetPreferredNetworkType(void *, size_t, RIL_Token t)
{
    JsntSetting setting;
    if (!queryLine("AT+JSNT?", kJsntPrefix, [&](const char *line) { return parseJsntLine(line, &setting); })) {
        RLOGE("[DATA]ERROR: requestGetPreferredNetworkType() failed\n");
        completeFailure(t);
        return;
    }
    int type = preferredTypeOfJsnt(setting);
    RIL_onRequestComplete(t, RIL_E_SUCCESS, &type, sizeof type);
}

void requestSetPreferredNetworkType(void *data, size_t datalen, RIL_Token t)
{
    ATResponseHandle resp;
    int err = -1;
    if (data != nullptr && datalen >= sizeof(int)) {
        const std::string command = std::string("AT+JSNT=") + jsntArgumentOfType(requestInt(data, datalen));
        err = at_send_command(command.c_str(), resp.out());
    }
    if (err != 0 || !resp.ok()) {
        RLOGE("[DATA]ERROR: requestSetPreferredNetworkType() failed\n");
        completeFailure(t);
        return;
    }
    RIL_onRequestComplete(t, RIL_E_SUCCESS, nullptr, 0);
}

/* The modem tells only its serving cell, so that is the one neighbouring cell reported. */
void requestNeighboringCellIds(void *, size_t, RIL_Token t)
{
    RegistrationInfo reg;
    if (!queryLine("AT+CREG?", kCregPrefix, [&](const char *line) { return parseServingCellLine(line, &reg); })) {
        completeFailure(t);
        return;
    }
    /* A cell identity of 0 or below names no cell: the list is empty. */
    if (reg.cid <= 0) {
        RIL_onRequestComplete(t, RIL_E_SUCCESS, nullptr, 0);
        return;
    }
    char cid[16];
    std::snprintf(cid, sizeof cid, "%08x", static_cast<unsigned>(reg.cid));
    RIL_NeighboringCell cell = {cid, kServingCellRssi};
    RIL_NeighboringCell *cells[1] = {&cell};
    RIL_onRequestComplete(t, RIL_E_SUCCESS, cells, sizeof cells);
}

/* With reporting mode 2 the modem's "+CREG:" lines carry location area and cell (27.007 §7.2). */
void requestSetLocationUpdates(void *data, size_t datalen, RIL_Token t)
{
    const int on = requestInt(data, datalen);
    const char *command = on == 1 ? "AT+CREG=2" : on == 0 ? "AT+CREG=1" : nullptr;
    /* The modem's final answer is not judged: a modem without mode 2 keeps reporting mode 1. */
    if (command == nullptr || at_send_command(command, nullptr) < 0) {
        completeFailure(t);
        return;
    }
    RIL_onRequestComplete(t, RIL_E_SUCCESS, nullptr, 0);
}

} // namespace

void unsolRestrictedStateChanged()
{
    int circuit = 0;
    int packet = 0;
    if (!queryLine("AT+CREG?", kCregPrefix,
                   [&](const char *line) { return parseRegistrationStatus(line, kMaxCregCommas, &circuit); }) ||
        !queryLine("AT+CGREG?", kCgregPrefix,
                   [&](const char *line) { return parseRegistrationStatus(line, kMaxCgregCommas, &packet); })) {
        RLOGE("ERROR: requestRestrictedStateChanged() failed\n");
        return;
    }
    /* Status 0: not registered and not searching, so the service is out of reach. */
    int restricted = RIL_RESTRICTED_STATE_NONE;
    if (circuit == 0) restricted |= RIL_RESTRICTED_STATE_CS_ALL;
    if (packet == 0) restricted |= RIL_RESTRICTED_STATE_PS_ALL;
    RIL_onUnsolicitedResponse(RIL_UNSOL_RESTRICTED_STATE_CHANGED, &restricted, sizeof restricted);
}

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

const RequestRow kNetworkRequests[] = {
    {RIL_REQUEST_SIGNAL_STRENGTH, requestSignalStrength},
    {RIL_REQUEST_REGISTRATION_STATE, requestRegistrationState},
    {RIL_REQUEST_GPRS_REGISTRATION_STATE, requestRegistrationState},
    {RIL_REQUEST_OPERATOR, requestOperator},
    {RIL_REQUEST_QUERY_NETWORK_SELECTION_MODE, requestQueryNetworkSelectionMode},
    {RIL_REQUEST_SET_NETWORK_SELECTION_AUTOMATIC, requestSetNetworkSelectionAutomatic},
    {RIL_REQUEST_SET_NETWORK_SELECTION_MANUAL, requestSetNetworkSelectionManual},
    {RIL_REQUEST_QUERY_AVAILABLE_NETWORKS, requestQueryAvailableNetworks},
    {RIL_REQUEST_SET_PREFERRED_NETWORK_TYPE, requestSetPreferredNetworkType},
    {RIL_REQUEST_GET_PREFERRED_NETWORK_TYPE, requestGetPreferredNetworkType},
    {RIL_REQUEST_GET_NEIGHBORING_CELL_IDS, requestNeighboringCellIds},
    {RIL_REQUEST_SET_LOCATION_UPDATES, requestSetLocationUpdates},
};

const UnsolRoute kNetworkRoutes[] = {
    {kCregPrefix, reportNetworkStateChanged},
    {kCgregPrefix, reportNetworkStateChanged},
    {"+CGEV:", ignorePacketDomainEvent},
};

} // namespace

extern const RilModule network_module = {"network", rowsOf(kNetworkRequests), rowsOf(kNetworkRoutes)};

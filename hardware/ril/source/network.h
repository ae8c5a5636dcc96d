/*
 * Network registration and selection: the records the module reads out of the modem's answer
 * lines, the pure parsers that fill them (tested and fuzzed on their own), and the restricted
 * state report.
 */
#ifndef NETWORK_H
#define NETWORK_H

#include "ril_common.h"

#include <optional>
#include <string>
#include <vector>

/* One "+CREG:" / "+CGREG:" answer (27.007 §7.2, §10.1.20). */
struct RegistrationInfo {
    int status = 0;
    bool hasLocation = false;
    int lac = 0; /* location area code */
    int cid = 0; /* cell identity */
};

/* Registration as the registration requests read it: the comma count tells whether the mode
 * leads and whether location follows; more than four commas fails. 0 on success, -1 otherwise. */
int parseRegistrationLine(const char *line, RegistrationInfo *out);
/* The serving cell out of a "+CREG:" answer: it must carry location (two to four commas); a fifth
 * value must read as hexadecimal. 0 on success, -1 otherwise. */
int parseServingCellLine(const char *line, RegistrationInfo *out);
/* Only the status, for the restricted state: `maxCommas` is 4 for "+CREG:", 5 for "+CGREG:". */
int parseRegistrationStatus(const char *line, int maxCommas, int *status);

/* "+JPAS:" with the network type and the service domain, e.g. +JPAS: "HSPA","CS_PS". */
struct NetworkTypeInfo {
    std::string networkType;
    std::string serviceDomain; /* empty when the modem gave none */
};
int parseNetworkTypeLine(const char *line, NetworkTypeInfo *out);
/* The daemon's radio technology number of a network type name; 0 when not known. */
int radioTechnologyOf(const char *networkType);

/* "+CSQ: <rssi>,<ber>" (27.007 §8.5), passed on unchanged. */
struct SignalInfo {
    int rssi = 99;
    int ber = 99;
};
int parseSignalLine(const char *line, SignalInfo *out);

/* One "+COPS: <mode>[,<format>,<oper>...]" line; the name is empty (nullopt) when not given. */
int parseOperatorLine(const char *line, std::optional<std::string> *name);
/* The selection mode of "+COPS:" (0 automatic, 1 manual). */
int parseSelectionModeLine(const char *line, int *mode);

/* One network of a "+COPS=?" scan (27.007 §7.3). */
struct AvailableNetwork {
    int status = 0;
    std::string longName;
    std::string shortName;
    std::string numeric;
};
int parseAvailableNetworksLine(const char *line, std::vector<AvailableNetwork> *out);
/* "unknown", "available", "current", "forbidden"; null for any other status. */
const char *networkStatusToRilString(int status);

/* The modem's "+JSNT: <net>,<sel>,<pref>" radio access setting. */
struct JsntSetting {
    int responsenet = 0;
    int responsesel = 0;
    int responsepref = 0;
};
int parseJsntLine(const char *line, JsntSetting *out);
/* The daemon's preferred network type of a setting, and the "AT+JSNT=" argument of a type. */
int preferredTypeOfJsnt(const JsntSetting &setting);
const char *jsntArgumentOfType(int type);

/* True for what a numeric operator code is (country and network code: 5 or 6 digits). */
bool isNumericOperatorCode(const char *code);

/* Reports RIL_UNSOL_RESTRICTED_STATE_CHANGED from both registrations. Sends AT commands, so it
 * runs on the event thread only. */
void unsolRestrictedStateChanged();

#endif

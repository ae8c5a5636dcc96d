/*
 * Packet data: the data call over PPP, its wake lock and watchdog, the data call list and the
 * screen state. The parsers of the modem's packet domain answers are pure (line in, record out).
 */
#ifndef NETWORK_DATA_H
#define NETWORK_DATA_H

#include "ril_common.h"

#include <string>

/* 1 once init was asked to start the PPP service, 0 once asked to stop it; event thread only. */
extern int pppd;

/* ---- parsers of modem lines ---- */

/* The "+JPAS:" service domains that include packet service. */
bool domainAllowsPacketService(const std::string &domain);

/* "+CGACT: <cid>,<state>" (27.007 §10.1.10). */
bool parseCgactLine(const char *line, int *cid, int *state);
/* "+CGDCONT: <cid>,<PDP_type>,<APN>,<PDP_addr>,..." (27.007 §10.1.1). */
struct PdpContextLine {
    int cid = -1;
    std::string type, apn, address;
};
/* The context identifier alone, -1 when it cannot be read. */
int parseCgdcontCid(const char *line);
bool parseCgdcontLine(const char *line, PdpContextLine *out);

/* ---- pure rules ---- */

/* The two leading decimal digits of "ril.phonenumber.position", -1 when it does not start so. */
int phoneNumberPosition(const char *value);
/* False for text that would change an AT command it is spliced into: a quote, a semicolon, a
 * backslash or a control character. Null counts as safe (nothing is spliced). */
bool isSafeAtText(const char *text);
/* A user name or password the PPP service can take: fits a property, and holds no quote,
 * backslash or control character. Null counts as fine (none given). */
bool isPppCredential(const char *text);
/* The platform's authentication type: none given, or "0" to "3". */
bool isAuthType(const char *text);
/* The ppp0 operstate text of a link that carries traffic ("up", or "unknown" for PPP). */
bool operstateIsUp(const char *text);
/* Whether the PPP link's addresses are usable: any local address for an MMS APN; otherwise a
 * local address and a real primary DNS server too. */
bool linkAccepted(bool isMmsApn, const char *localIp, const char *primaryDns);

/* ---- operations ---- */

/* Takes (1) or drops (0) the wake lock "ril_command"; 1 when it changed the lock. */
int contrlRILLock(int state);
/* The dial string: "*99#", or the request string "ril.phonenumber.position" names. */
void getPhoneNumber(const char **phonenumber, void *data, size_t datalen);
/* 1 when the modem's service domain includes packet service, -1 when the channel is closed,
 * else 0. */
int isReadyForConnetion();

void setupDataCallRASMode(void *data, size_t datalen, RIL_Token t);
void requestSetupDataCall(void *data, size_t datalen, RIL_Token t);
void requestDeactivateDataCall(void *data, size_t datalen, RIL_Token t);
/* `t` points at the request's token; null reports the list unsolicited. */
void requestOrSendDataCallList(RIL_Token *t);
void requestDataCallList(void *data, size_t datalen, RIL_Token t);
/* A timed callback that reports the list unsolicited. */
void onDataCallListChanged(void *param);
void requestScreenState(void *data, size_t datalen, RIL_Token t);

#endif

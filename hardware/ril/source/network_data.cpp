/*
 * Packet data, the second file of the network module: the data call over PPP with its wake lock
 * and watchdog, the data call list and the screen state.
 *
 * The packet data never passes through the library. The set-up prepares context 1 on the AT
 * port, checks that the modem is attached for packet service, dials once to see that the modem
 * accepts it, and asks init to start the PPP service "pppd_gprs" on the data port; the service
 * reports through properties and the ppp0 interface's operstate file.
 */
#include "network_data.h"

#include "atchannel.h"
#include "network.h"
#include "sms.h"
#include "voice.h"

#include <hardware_legacy/power.h>
#include <platform/clock.h>
#include <platform/device_root.h>

#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

/* ------------------------------------------------------------------ answer prefixes, constants */

namespace {

constexpr const char kCgactPrefix[] = "+CGACT:";
constexpr const char kCgdcontPrefix[] = "+CGDCONT:";
constexpr const char kJpasPrefix[] = "+JPAS:";
/* The screen state handling asks with the prefix without its colon. */
constexpr const char kCgactScreenPrefix[] = "+CGACT";

constexpr const char *kPppService = "pppd_gprs";
constexpr const char *kPppOperstatePath = "/sys/class/net/ppp0/operstate";
constexpr const char *kWakeLockName = "ril_command";
constexpr const char *kDefaultDialString = "*99#";

constexpr std::uint64_t kCommandPauseUs = 200000;
constexpr std::uint64_t kReadinessPauseUs = 500000;
constexpr std::uint64_t kDialPauseUs = 200000;
constexpr std::uint64_t kBeforeStartPauseUs = 1000000;
constexpr std::uint64_t kLinkPassPauseUs = 1000000;
constexpr int kReadinessChecks = 20; /* for the whole request, not per attempt */
constexpr int kDialTries = 3;
constexpr int kLinkPasses = 15;
constexpr int kAttempts = 3;
constexpr int kLinkPassSeconds = 1;

/* Not 180: the modem's first attach may take a while after the library comes up. */
constexpr std::uint64_t kWatchdogStartUs = 190ull * 1000000;
constexpr std::uint64_t kWatchdogPassUs = 5ull * 1000000;

/* Phone numbers of a set-up request live at positions 6 to 99 (the standard strings come first). */
constexpr int kFirstVendorPosition = 6;
constexpr int kLastVendorPosition = 99;

/* The standard strings of RIL_REQUEST_SETUP_DATA_CALL, counted from 0. */
constexpr size_t kApnIndex = 2;
constexpr size_t kUserIndex = 3;
/* An APN is at most 100 octets (23.003 §9.1). */
constexpr size_t kMaxApnLength = 100;
constexpr size_t kPasswordIndex = 4;
constexpr size_t kAuthTypeIndex = 5;

} // namespace

/* ------------------------------------------------------------------ state */

/* 1 once init was asked to start the PPP service, 0 once asked to stop it; event thread only. */
int pppd = 0;

namespace {

char local_ip[PROPERTY_VALUE_MAX];
char local_pdns[PROPERTY_VALUE_MAX];
char local_sdns[PROPERTY_VALUE_MAX];
char phonenumber_position_string[PROPERTY_VALUE_MAX];

/* True while the modem may still hold context 1 because its deactivation went unanswered: a
 * tear-down then sends it again even though the PPP service is stopped. Event thread only. */
bool s_deactivationUnanswered = false;

} // namespace

/* ------------------------------------------------------------------ pure parsers */

bool domainAllowsPacketService(const std::string &domain)
{
    static const char *const kPacketDomains[] = {"CS_PS", "PS_ONLY", "cs_ps", "ps_only"};
    for (const char *d : kPacketDomains)
        if (domain == d) return true;
    return false;
}

int phoneNumberPosition(const char *value)
{
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (value == nullptr || !digit(value[0]) || !digit(value[1])) return -1;
    return (value[0] - '0') * 10 + (value[1] - '0');
}

bool isSafeAtText(const char *text)
{
    if (text == nullptr) return true;
    /* A backslash inside a string constant starts a hex escape (V.250 §5.4.2.2): "\22" would
     * reach the modem as a quote of the value. */
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p)
        if (*p == '"' || *p == ';' || *p == '\\' || *p < 0x20 || *p == 0x7f) return false;
    return true;
}

bool isPppCredential(const char *text)
{
    if (text == nullptr) return true;
    /* Published as a property, which holds PROPERTY_VALUE_MAX - 1 characters: a longer one
     * would not be written and the last call's credentials would be used. */
    if (std::strlen(text) >= PROPERTY_VALUE_MAX) return false;
    /* The PPP service writes it inside double quotes into pppd's options, where a quote ends
     * the word, a backslash escapes and a line end starts another option. */
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p)
        if (*p == '"' || *p == '\\' || *p < 0x20 || *p == 0x7f) return false;
    return true;
}

bool isAuthType(const char *text)
{
    /* PAP and CHAP as the platform numbers them: 0 none, 1 PAP, 2 CHAP, 3 either. */
    return text == nullptr || text[0] == '\0' || (text[0] >= '0' && text[0] <= '3' && text[1] == '\0');
}

bool operstateIsUp(const char *text)
{
    return std::strncmp(text, "up", 2) == 0 || std::strncmp(text, "unknown", 7) == 0;
}

bool linkAccepted(bool isMmsApn, const char *localIp, const char *primaryDns)
{
    if (localIp[0] == '\0') return false;
    if (isMmsApn) return true;
    /* Placeholders some networks hand out before the real servers are known. */
    return primaryDns[0] != '\0' && std::strcmp(primaryDns, "10.11.12.13") != 0 &&
           std::strcmp(primaryDns, "10.11.12.14") != 0;
}

bool parseCgactLine(const char *line, int *cid, int *state)
{
    if (line == nullptr) return false;
    std::string copy(line);
    char *cur = copy.data();
    return at_tok_start(&cur) >= 0 && at_tok_nextint(&cur, cid) >= 0 && at_tok_nextint(&cur, state) >= 0;
}

int parseCgdcontCid(const char *line)
{
    if (line == nullptr) return -1;
    std::string copy(line);
    char *cur = copy.data();
    int cid = -1;
    if (at_tok_start(&cur) < 0 || at_tok_nextint(&cur, &cid) < 0) return -1;
    return cid;
}

bool parseCgdcontLine(const char *line, PdpContextLine *out)
{
    if (line == nullptr) return false;
    std::string copy(line);
    char *cur = copy.data();
    char *type = nullptr, *apn = nullptr, *address = nullptr;
    if (at_tok_start(&cur) < 0 || at_tok_nextint(&cur, &out->cid) < 0 || at_tok_nextstr(&cur, &type) < 0 ||
        at_tok_nextstr(&cur, &apn) < 0 || at_tok_nextstr(&cur, &address) < 0)
        return false;
    out->type = type;
    out->apn = apn;
    out->address = address;
    return true;
}

/* ------------------------------------------------------------------ wake lock */

int contrlRILLock(int state)
{
    char value[PROPERTY_VALUE_MAX];
    property_get("ril.lock.state", value, "");
    if (state == 1) {
        if (value[0] == '0') {
            acquire_wake_lock(PARTIAL_WAKE_LOCK, kWakeLockName);
            ril_property_set("ril.lock.state", "1");
            RLOGD("acquire ril wake_lock success");
            return 1;
        }
        RLOGD("ril.lock.state!=0,we have acquire ril wake_lock before");
        return 0;
    }
    if (state == 0) {
        if (value[0] == '1') {
            release_wake_lock(kWakeLockName);
            ril_property_set("ril.lock.state", "0");
            RLOGD("release ril wake_lock success");
            return 1;
        }
        RLOGD("ril.lock.state!=1,we have release ril wake_lock before");
        return 0;
    }
    RLOGD("wrong state,will return");
    return 0;
}

/* ------------------------------------------------------------------ data call set-up */

namespace {

/* The request's string at `index`, or null when the request is shorter. */
const char *requestString(void *data, size_t datalen, size_t index)
{
    const size_t count = data != nullptr ? datalen / sizeof(char *) : 0;
    return index < count ? static_cast<const char **>(data)[index] : nullptr;
}

bool isPresent(const char *text)
{
    return text != nullptr && text[0] != '\0';
}

void propertyGet(const char *key, char (&value)[PROPERTY_VALUE_MAX])
{
    property_get(key, value, "");
}

/* "AT+CGACT=0,1": context 1 deactivated (27.007 §10.1.10). Returns the channel's result; only
 * an answered command clears the doubt a lost one left. */
int deactivateContext()
{
    const int err = at_send_command("AT+CGACT=0,1", nullptr);
    s_deactivationUnanswered = err < 0;
    return err;
}

/* Context 1 from scratch: deactivated, defined on the APN as IP without data or header
 * compression (27.007 §10.1.1), default quality of service (§10.1.4, §10.1.5), packet domain
 * events buffered in the modem (§10.1.19). The answers are not examined: a modem that refuses
 * fails later at the readiness check or the dial. A closed channel (the modem unplugged, or
 * given up on after time-outs) answers nothing more: false, and the set-up ends at once. */
bool preparePdpContext(const char *apn)
{
    if (deactivateContext() == AT_ERROR_CHANNEL_CLOSED) return false;
    platform_sleep_us(kCommandPauseUs);
    const std::string define = std::string("AT+CGDCONT=1,\"IP\",\"") + apn + "\",,0,0";
    if (at_send_command(define.c_str(), nullptr) == AT_ERROR_CHANNEL_CLOSED) return false;
    struct Step {
        const char *command;
        std::uint64_t pauseUs;
    };
    static const Step kQualityAndEvents[] = {
        {"AT+CGQREQ=1", kCommandPauseUs},
        {"AT+CGQMIN=1", kCommandPauseUs},
        {"AT+CGEREP=1,0", kCommandPauseUs},
    };
    for (const Step &step : kQualityAndEvents) {
        if (at_send_command(step.command, nullptr) == AT_ERROR_CHANNEL_CLOSED) return false;
        platform_sleep_us(step.pauseUs);
    }
    return at_send_command_multiline("AT+CGACT?", kCgactPrefix, nullptr) != AT_ERROR_CHANNEL_CLOSED;
}

/* At most 20 checks for the whole request: `checks` carries the count across attempts, so an
 * attempt that finds them spent makes none. A closed channel ends the checks at once: no answer
 * can come any more. */
bool waitForReadiness(int &checks)
{
    int ready = 0;
    while (ready == 0 && checks < kReadinessChecks) {
        ready = isReadyForConnetion();
        ++checks;
        RLOGD("[DATA] try_connect_numbers:%d", checks);
        if (ready < 0) break;
        platform_sleep_us(kReadinessPauseUs);
    }
    if (ready != 1) RLOGD("[DATA] not ready for connection ,setup data call will exit ");
    return ready == 1;
}

/* The modem answers the packet dial with CONNECT when it accepts it (27.007 §10.2.1.1). */
bool dialPacketService(const char *dialString)
{
    const std::string command = std::string("ATD") + dialString;
    for (int attempt = 1; attempt <= kDialTries; ++attempt) {
        ATResponseHandle resp;
        const int err = at_send_command(command.c_str(), resp.out());
        if (err == AT_ERROR_CHANNEL_CLOSED) return false;
        platform_sleep_us(kDialPauseUs);
        RLOGD("[DATA]try_send_at_times:%d", attempt);
        if (err == 0 && resp.ok()) return true;
    }
    return false;
}

void clearPppResult()
{
    ril_property_set("net.gprs.ppp-exit", "");
    ril_property_set("net.ppp0.local-ip", "");
}

void stopPppService()
{
    ril_property_set("ctl.stop", kPppService);
    pppd = 0;
}

enum class LinkWait { Accepted, Failed };

/* Up to 15 passes a second apart: the PPP service's exit code ends the wait at once. */
LinkWait waitForLink(bool isMmsApn)
{
    const std::string operstate = platform_path(kPppOperstatePath);
    for (int r = kLinkPasses; r >= 1; --r) {
        char exitCode[PROPERTY_VALUE_MAX];
        propertyGet("net.gprs.ppp-exit", exitCode);
        if (exitCode[0] != '\0') {
            RLOGW("[DATA] PPPd exit with code %s", exitCode);
            return LinkWait::Failed;
        }
        const int fd = open(operstate.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            RLOGW("[DATA]Can not detect PPP state in %s. Will retry %d times after %d seconds", kPppOperstatePath,
                  r - 1, kLinkPassSeconds);
        } else {
            char state[21] = {};
            const ssize_t n = read(fd, state, sizeof state - 1);
            close(fd);
            if (n < 0) state[0] = '\0';
            if (operstateIsUp(state)) {
                local_ip[0] = '\0';
                propertyGet("net.ppp0.local-ip", local_ip);
                propertyGet("net.ppp0.dns1", local_pdns);
                propertyGet("net.ppp0.dns2", local_sdns);
                RLOGD("[DATA]local_pdns:%s", local_pdns);
                RLOGD("[DATA]local_sdns:%s", local_sdns);
                if (linkAccepted(isMmsApn, local_ip, local_pdns)) {
                    RLOGD("[DATA]PPP link is up with local IP address %s", local_ip);
                    return LinkWait::Accepted;
                }
                RLOGW("[DATA]PPP link is up but no local IP is assigned. Will retry %d times after %d seconds", r,
                      kLinkPassSeconds);
            } else {
                RLOGW("[DATA]PPP link status in %s is %s. Will retry %d times after %d seconds", kPppOperstatePath,
                      state, r, kLinkPassSeconds);
            }
        }
        platform_sleep_us(kLinkPassPauseUs);
    }
    return LinkWait::Failed;
}

void completeSetupFailure(RIL_Token t)
{
    contrlRILLock(0);
    RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
}

} // namespace

void getPhoneNumber(const char **phonenumber, void *data, size_t datalen)
{
    phonenumber_position_string[0] = '\0';
    property_get("ril.phonenumber.position", phonenumber_position_string, "");
    RLOGD("[DATA]phonenumber_position_string = %s", phonenumber_position_string);

    const int position = phoneNumberPosition(phonenumber_position_string);
    if (position >= 0) {
        RLOGD("[DATA]Enter get vendor phonenumber");
        RLOGD("[DATA]phone number store in data[%d]", position);
        const int strings = static_cast<int>(datalen / sizeof(char *));
        const char *chosen = requestString(data, datalen, static_cast<size_t>(position));
        /* A null string at the chosen position dials the default, as no number at all does. */
        if (position >= kFirstVendorPosition && position <= kLastVendorPosition && position < strings &&
            chosen != nullptr) {
            *phonenumber = chosen;
            RLOGD("[DATA]phonenumber:%s", *phonenumber);
            return;
        }
        RLOGD("[DATA]phone number store position not correct");
        RLOGD("[DATA]phonenumber_position_int = %d", position);
        RLOGD("[DATA](datalen/sizeof(data)) = %d", strings);
    } else {
        RLOGD("[DATA]can not get vendor property for phone number");
    }
    RLOGD("[DATA]Enter default");
    *phonenumber = kDefaultDialString;
    RLOGD("[DATA]phonenumber:%s", *phonenumber);
}

int isReadyForConnetion()
{
    ATResponseHandle resp;
    const int err = at_send_command_singleline("AT+JPAS?", kJpasPrefix, resp.out());
    if (err < 0 || !resp.ok() || resp->p_intermediates == nullptr) {
        RLOGW("[DATA]isReadyForConnetion() error happened");
        return err == AT_ERROR_CHANNEL_CLOSED ? -1 : 0;
    }
    /* A line without a domain (or with one that cannot be read) is not ready, but not an error. */
    NetworkTypeInfo info;
    if (parseNetworkTypeLine(resp->p_intermediates->line, &info) < 0) {
        RLOGW("[DATA]isReadyForConnetion() error happened");
        return 0;
    }
    return domainAllowsPacketService(info.serviceDomain) ? 1 : 0;
}

void setupDataCallRASMode(void *data, size_t datalen, RIL_Token t)
{
    const char *apn = requestString(data, datalen, kApnIndex);
    const char *username = requestString(data, datalen, kUserIndex);
    const char *password = requestString(data, datalen, kPasswordIndex);
    const char *authtype = requestString(data, datalen, kAuthTypeIndex);
    const char *phonenumber = kDefaultDialString;
    getPhoneNumber(&phonenumber, data, datalen);
    RLOGD("phonenumber:%s", phonenumber);

    /* Both are spliced into AT commands: a quote, a semicolon or a line end would change what
     * the modem runs, and the dial string follows ATD unquoted, where a modifier such as ">"
     * or "L" would dial something else. Refused before anything is published or sent. */
    if (!isSafeAtText(apn) || (apn != nullptr && std::strlen(apn) > kMaxApnLength) || !isDialString(phonenumber)) {
        RLOGE("[DATA]APN or dial string refused: quotes, semicolons and control characters are not allowed");
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    /* The credentials reach properties and pppd's options: refused before either is written. */
    if (!isPppCredential(username) || !isPppCredential(password) || !isAuthType(authtype)) {
        RLOGE("[DATA]user name, password or authentication type refused");
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    if (apn == nullptr) apn = ""; /* an empty APN lets the network choose (27.007 §10.1.1) */

    if (isPresent(username)) {
        ril_property_set("ril.private.username", username);
        RLOGD("[DATA]use my own username");
    } else {
        ril_property_set("ril.private.username", "");
    }
    ril_property_set("ril.private.password", isPresent(password) ? password : "");
    ril_property_set("ril.private.authtype", authtype != nullptr ? authtype : "");

    char apnType[PROPERTY_VALUE_MAX];
    propertyGet("ril.apn.type", apnType);
    const bool isMmsApn = std::strncmp(apnType, "mms", 3) == 0;
    RLOGD("[DATA]is_mms_apn:%d", isMmsApn ? 1 : 0);

    contrlRILLock(1);

    int readinessChecks = 0;
    for (int attempts = 0;;) {
        if (pppd == 1) {
            RLOGW("[DATA]Stop PPPD before activating PDP");
            stopPppService();
        }
        if (!preparePdpContext(apn) || !waitForReadiness(readinessChecks)) {
            completeSetupFailure(t);
            return;
        }
        const bool dialled = dialPacketService(phonenumber);
        clearPppResult();
        if (!dialled) {
            completeSetupFailure(t);
            return;
        }
        platform_sleep_us(kBeforeStartPauseUs);
        clearPppResult();

        const int started = ril_property_set("ctl.start", kPppService);
        pppd = 1;
        if (started < 0) {
            RLOGW("[DATA]Can not start PPPd");
            completeSetupFailure(t);
            return;
        }
        RLOGD("[DATA] PPPD started");

        const LinkWait link = waitForLink(isMmsApn);
        ++attempts;
        RLOGD("[DATA]try_start_ppp_times:%d", attempts);
        if (link == LinkWait::Accepted) break;
        if (attempts >= kAttempts) {
            /* The service stays requested: the next set-up or tear-down stops it. */
            completeSetupFailure(t);
            return;
        }
        stopPppService();
    }

    contrlRILLock(0);
    const char *response[3] = {"1", "ppp0", local_ip};
    RIL_onRequestComplete(t, RIL_E_SUCCESS, response, sizeof response);
}

void requestSetupDataCall(void *data, size_t datalen, RIL_Token t)
{
    /* Without the APN field the request is malformed: nothing is torn down or set up. */
    if (data == nullptr || datalen < (kApnIndex + 1) * sizeof(char *)) {
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    setupDataCallRASMode(data, datalen, t);
}

void requestDeactivateDataCall(void *data, size_t datalen, RIL_Token t)
{
    (void)data;
    (void)datalen;
    if (pppd == 0 && !s_deactivationUnanswered) {
        RIL_onRequestComplete(t, RIL_E_SUCCESS, nullptr, 0);
        return;
    }
    if (pppd == 1) {
        RLOGW("[DATA]Stop  PPPd");
        if (ril_property_set("ctl.stop", kPppService) < 0) {
            RLOGW("Can not stop PPPd");
            RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
            return;
        }
        pppd = 0;
    }
    /* A modem that did not answer the deactivation may still hold the context, which the
     * daemon must not take as gone: its retry sends the deactivation again. */
    const int err = deactivateContext();
    RIL_onRequestComplete(t, err < 0 ? RIL_E_GENERIC_FAILURE : RIL_E_SUCCESS, nullptr, 0);
}

/* ------------------------------------------------------------------ watchdog */

void *checkppp(void *param)
{
    (void)param;
    RLOGD("[checkppp]:enter OMBRIX checkppp");
    platform_sleep_us(kWatchdogStartUs);
    RLOGD("[checkppp]:waited 190s");

    int ppp_state = 0;
    char localIp[PROPERTY_VALUE_MAX];
    char remoteIp[PROPERTY_VALUE_MAX];
    for (;;) {
        property_get("net.ppp0.local-ip", localIp, "");
        property_get("net.ppp0.remote-ip", remoteIp, "");
        if (localIp[0] != '\0' && remoteIp[0] != '\0') {
            if (ppp_state == 0) RLOGD("[checkppp]:ppp is up, local %s remote %s", localIp, remoteIp);
            ppp_state = 1;
        } else if (ppp_state == 1) {
            /* Only the loss is reported; the daemon asks for the list and decides. */
            RIL_onUnsolicitedResponse(RIL_UNSOL_DATA_CALL_LIST_CHANGED, nullptr, 0);
            RLOGD("[checkppp]:ppp has terminated");
            ppp_state = 0;
        }
        platform_sleep_us(kWatchdogPassUs);
    }
    return nullptr;
}

/* ------------------------------------------------------------------ data call list */

void requestOrSendDataCallList(RIL_Token *t)
{
    auto fail = [t] {
        if (t != nullptr)
            RIL_onRequestComplete(*t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        else
            RIL_onUnsolicitedResponse(RIL_UNSOL_DATA_CALL_LIST_CHANGED, nullptr, 0);
    };

    ATResponseHandle resp;
    int err = at_send_command_multiline("AT+CGACT?", kCgactPrefix, resp.out());
    if (err != 0 || !resp.ok()) {
        fail();
        return;
    }

    /* The strings each record points at, kept until the report is made. */
    struct Strings {
        std::string type, apn, address;
    };
    std::vector<RIL_Data_Call_Response> records;
    std::vector<Strings> strings;
    for (ATLine *p = resp->p_intermediates; p != nullptr; p = p->p_next) {
        RIL_Data_Call_Response record{};
        record.cid = -1;
        record.active = -1;
        if (!parseCgactLine(p->line, &record.cid, &record.active)) {
            fail();
            return;
        }
        records.push_back(record);
    }
    strings.resize(records.size());

    err = at_send_command_multiline("AT+CGDCONT?", kCgdcontPrefix, resp.out());
    if (err != 0 || !resp.ok()) {
        fail();
        return;
    }
    for (ATLine *p = resp->p_intermediates; p != nullptr; p = p->p_next) {
        const int cid = parseCgdcontCid(p->line);
        if (cid < 0) {
            fail();
            return;
        }
        size_t i = 0;
        while (i < records.size() && records[i].cid != cid) ++i;
        if (i == records.size()) continue; /* a context the activation list did not name */
        PdpContextLine context;
        if (!parseCgdcontLine(p->line, &context)) {
            fail();
            return;
        }
        strings[i] = {context.type, context.apn, context.address};
    }
    resp.reset();

    for (size_t i = 0; i < records.size(); ++i) {
        records[i].type = strings[i].type.data();
        records[i].apn = strings[i].apn.data();
        records[i].address = strings[i].address.data();
    }
    void *list = records.empty() ? nullptr : records.data();
    const size_t length = records.size() * sizeof(RIL_Data_Call_Response);
    if (t != nullptr)
        RIL_onRequestComplete(*t, RIL_E_SUCCESS, list, length);
    else
        RIL_onUnsolicitedResponse(RIL_UNSOL_DATA_CALL_LIST_CHANGED, list, length);
}

void requestDataCallList(void *data, size_t datalen, RIL_Token t)
{
    (void)data;
    (void)datalen;
    requestOrSendDataCallList(&t);
}

void onDataCallListChanged(void *param)
{
    (void)param;
    requestOrSendDataCallList(nullptr);
}

/* ------------------------------------------------------------------ screen state */

void requestScreenState(void *data, size_t datalen, RIL_Token t)
{
    if (data == nullptr || datalen < sizeof(int)) {
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    int on = 0;
    std::memcpy(&on, data, sizeof on);
    if (on == 0) {
        RLOGD("******** Screen State OFF ********");
        const int err = at_send_command_singleline("AT+CGACT?", kCgactScreenPrefix, nullptr);
        contrlRILLock(0);
        /* The answer is not needed, but a modem that gave none is gone or silent. */
        RIL_onRequestComplete(t, err < 0 ? RIL_E_GENERIC_FAILURE : RIL_E_SUCCESS, nullptr, 0);
        return;
    }
    if (on != 1) {
        RIL_onRequestComplete(t, RIL_E_SUCCESS, nullptr, 0);
        return;
    }

    RLOGD("********Screen State On ********");
    if (GetUnreadSms() != 0) RLOGD("[SMS]get unread sms failed!!!");

    int cid = 0, state = 0;
    {
        ATResponseHandle resp;
        const int err = at_send_command_singleline("AT+CGACT?", kCgactScreenPrefix, resp.out());
        if (err < 0 || !resp.ok() || resp->p_intermediates == nullptr ||
            !parseCgactLine(resp->p_intermediates->line, &cid, &state)) {
            RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
            return;
        }
    }
    /* The first context went down while the PPP service is still asked for: tell the daemon. */
    if (state == 0 && pppd == 1) requestOrSendDataCallList(nullptr);
    RIL_onRequestComplete(t, RIL_E_SUCCESS, nullptr, 0);
}

/* ------------------------------------------------------------------ module tables */

namespace {

const RequestRow kRequests[] = {
    {RIL_REQUEST_SETUP_DATA_CALL, requestSetupDataCall},
    {RIL_REQUEST_DEACTIVATE_DATA_CALL, requestDeactivateDataCall},
    {RIL_REQUEST_DATA_CALL_LIST, requestDataCallList},
    {RIL_REQUEST_SCREEN_STATE, requestScreenState},
};

} // namespace

extern const RilModule network_data_module = {"network/data", rowsOf(kRequests), {nullptr, 0}};

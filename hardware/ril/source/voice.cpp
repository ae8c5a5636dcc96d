/*
 * Voice calls: the call list, dialling, answering, hanging up, multiparty operations, DTMF and
 * mute, and the call-related supplementary services (forwarding, waiting, CLIR).
 *
 * Call control does not judge the modem: a dial, answer or hang-up completes with success
 * whatever the modem answered, and the daemon learns what happened from the call list it asks
 * for at every call state report.
 */
#include "voice.h"

#include "atchannel.h"

#include <platform/clock.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

/* ------------------------------------------------------------------ answer prefixes, constants */

namespace {

constexpr const char kClccPrefix[] = "+CLCC:";
constexpr const char kCmutPrefix[] = "+CMUT:";
constexpr const char kCcfcPrefix[] = "+CCFC:";
constexpr const char kCcwaPrefix[] = "+CCWA:";
constexpr const char kClirPrefix[] = "+CLIR:";

/* The modem needs this long after "AT+CHLD=1" before the call it resumed is usable. */
constexpr std::uint64_t kResumeBackgroundPauseUs = 1000000;

/* The dialling digits of ATD (27.007 §6.2). Its V.250 modifiers (",", "P", "W" and the like)
 * are ignored by the modem, so "0301p123" would dial 0301123: the pause and wait characters of
 * the phone's dialler are the platform's to strip before it dials, and are refused here. */
constexpr const char kDialCharacters[] = "0123456789+*#ABCD";
/* The called party number holds at most 80 digits (24.008 §10.5.4.7: 40 octets of BCD); the
 * international "+" is carried by the type of number, not as a digit. */
constexpr size_t kMaxDialDigits = 80;
/* The tones of +VTS. */
constexpr const char kDtmfTones[] = "0123456789*#ABCD";
/* A "+CLCC:" number is kept only when it starts like a dialable number. */
constexpr const char kNumberStart[] = "+0123456789";

/* ------------------------------------------------------------------ state */

/* A call state report is waiting on the daemon's timer. Read and written only on the event
 * thread (the call list handler and the report itself), so it needs no lock. */
bool s_callStatePollPending = false;

/* The microphone was muted for a continuous tone and is to be unmuted when the tone stops. Only
 * the event thread's handlers touch it. */
bool s_dtmfMuted = false;

} // namespace

/* ------------------------------------------------------------------ pure parsers */

int clccStateToRILState(int state, RIL_CallState *p_state)
{
    switch (state) {
    case 0: *p_state = RIL_CALL_ACTIVE; return 0;
    case 1: *p_state = RIL_CALL_HOLDING; return 0;
    case 2: *p_state = RIL_CALL_DIALING; return 0;
    case 3: *p_state = RIL_CALL_ALERTING; return 0;
    case 4: *p_state = RIL_CALL_INCOMING; return 0;
    case 5: *p_state = RIL_CALL_WAITING; return 0;
    default: return -1;
    }
}

namespace {

bool readCLCCFields(char *line, RIL_Call *p_call)
{
    char *cur = line;
    int state = 0;
    int mode = 0;
    if (at_tok_start(&cur) < 0 || at_tok_nextint(&cur, &p_call->index) < 0 ||
        at_tok_nextbool(&cur, &p_call->isMT) < 0 || at_tok_nextint(&cur, &state) < 0 ||
        clccStateToRILState(state, &p_call->state) < 0 || at_tok_nextint(&cur, &mode) < 0 ||
        at_tok_nextbool(&cur, &p_call->isMpty) < 0)
        return false;
    p_call->isVoice = mode == 0 ? 1 : 0;

    if (!at_tok_hasmore(&cur)) return true;
    if (at_tok_nextstr(&cur, &p_call->number) < 0) {
        p_call->number = nullptr;
        return true;
    }
    /* Some networks send an empty or alphanumeric text here: no number the daemon can dial back. */
    const char *number = p_call->number;
    if (number != nullptr && (number[0] == '\0' || std::strchr(kNumberStart, number[0]) == nullptr))
        p_call->number = nullptr;
    /* The type follows a number; an alpha name after it (27.007 §7.18) is not used. */
    return at_tok_nextint(&cur, &p_call->toa) >= 0;
}

} // namespace

int callFromCLCCLine(char *line, RIL_Call *p_call)
{
    if (readCLCCFields(line, p_call)) return 0;
    RLOGE("[VOICE]invalid CLCC line\n");
    return -1;
}

int callForwardFromCCFCLine(char *line, int position, RIL_CallForwardInfo *p_info)
{
    char *cur = line;
    char *ignored = nullptr;
    if (at_tok_start(&cur) < 0 || at_tok_nextint(&cur, &p_info->status) < 0 ||
        at_tok_nextint(&cur, &p_info->serviceClass) < 0)
        return -1;
    if (!at_tok_hasmore(&cur)) return 0;
    if (at_tok_nextstr(&cur, &p_info->number) < 0) return -1;
    if (!at_tok_hasmore(&cur)) return 0;
    const int err = at_tok_nextint(&cur, &p_info->toa);
    RLOGD("[VOICE]forwardPool[%d].toa=%d", position, p_info->toa);
    if (err < 0) return -1;
    /* The subaddress and its type are not part of the daemon's record. */
    for (int skipped = 0; skipped < 2; ++skipped) {
        if (!at_tok_hasmore(&cur)) return 0;
        if (at_tok_nextstr(&cur, &ignored) < 0) return -1;
    }
    if (!at_tok_hasmore(&cur)) return 0;
    return at_tok_nextint(&cur, &p_info->timeSeconds) < 0 ? -1 : 0;
}

int callWaitingFromCCWALine(char *line, int *p_status, int *p_class)
{
    char *cur = line;
    if (at_tok_start(&cur) < 0 || at_tok_nextint(&cur, p_status) < 0 || at_tok_nextint(&cur, p_class) < 0)
        return -1;
    return 0;
}

bool isDialString(const char *address)
{
    if (address == nullptr || address[0] == '\0') return false;
    size_t digits = 0;
    for (const char *p = address; *p != '\0'; ++p) {
        if (std::strchr(kDialCharacters, *p) == nullptr) return false;
        /* Only the leading "+" is free: any other counts, or a run of them would pass unbounded. */
        if ((p != address || *p != '+') && ++digits > kMaxDialDigits) return false;
    }
    return true;
}

bool isDtmfTone(char tone)
{
    return tone != '\0' && std::strchr(kDtmfTones, tone) != nullptr;
}

/* ------------------------------------------------------------------ handlers */

namespace {

void completeEmpty(RIL_Token t, RIL_Errno e)
{
    RIL_onRequestComplete(t, e, nullptr, 0);
}

/* True when v lies in [low, high]. */
bool within(int v, int low, int high)
{
    return v >= low && v <= high;
}

/* 27.007 parameter ranges: a value outside them is refused before anything is sent, since the
 * setting commands report the modem's refusal as success. */
constexpr int kMaxForwardReason = 5; /* §7.11 <reason>: 0 unconditional to 5 all conditional */
constexpr int kMaxForwardMode = 4;   /* §7.11 <mode>: 0 disable to 4 erase */
constexpr int kMaxClirMode = 2;      /* §7.7 <n>: 0 subscription default, 1 invoke, 2 suppress */
constexpr int kMaxClassOrType = 255; /* <classx> a sum of 1 to 128, <type> one octet */

/* Sends a single-line query and reads the first `count` integers of its answer line. */
bool queryInts(const char *command, const char *prefix, int count, int *answer)
{
    ATResponseHandle response;
    const int err = at_send_command_singleline(command, prefix, response.out());
    if (err < 0 || !response.ok() || response->p_intermediates == nullptr) return false;
    char *cur = response->p_intermediates->line;
    if (at_tok_start(&cur) < 0) return false;
    for (int i = 0; i < count; ++i)
        if (at_tok_nextint(&cur, &answer[i]) < 0) return false;
    return true;
}

/* The request's n ints, or null when the daemon handed over fewer. */
const int *requestInts(void *data, size_t datalen, size_t n)
{
    return (data != nullptr && datalen >= n * sizeof(int)) ? static_cast<const int *>(data) : nullptr;
}

/* Call control: the modem's answer is not judged (the call list tells what became of the
 * calls), but a command that got no answer at all (the modem gone, closed or silent) is no
 * success: the platform would wait for a call that the modem never heard of. */
void sendCallControl(const char *command, RIL_Token t)
{
    const int err = at_send_command(command, nullptr);
    completeEmpty(t, err < 0 ? RIL_E_GENERIC_FAILURE : RIL_E_SUCCESS);
}

/* Setting commands fail only when the channel does; the modem's refusal is not passed on. */
void sendSetting(const std::string &command, RIL_Token t)
{
    const int err = at_send_command(command.c_str(), nullptr);
    completeEmpty(t, err < 0 ? RIL_E_GENERIC_FAILURE : RIL_E_SUCCESS);
}

/* A command followed by its integer parameters, comma-separated. */
std::string withInts(const char *command, std::initializer_list<int> values)
{
    std::string text = command;
    const char *separator = "";
    for (int v : values) {
        text.append(separator).append(std::to_string(v));
        separator = ",";
    }
    return text;
}

void sendCallStateChanged(void *)
{
    s_callStatePollPending = false;
    RIL_onUnsolicitedResponse(RIL_UNSOL_RESPONSE_CALL_STATE_CHANGED, nullptr, 0);
}

bool isBeingSetUpOrWaiting(RIL_CallState state)
{
    return state != RIL_CALL_ACTIVE && state != RIL_CALL_HOLDING;
}

void requestGetCurrentCalls(void *, size_t, RIL_Token t)
{
    ATResponseHandle response;
    const int err = at_send_command_multiline("AT+CLCC", kClccPrefix, response.out());
    if (err < 0 || !response.ok()) {
        completeEmpty(t, RIL_E_GENERIC_FAILURE);
        return;
    }
    size_t lines = 0;
    for (ATLine *p = response->p_intermediates; p != nullptr; p = p->p_next) ++lines;

    std::vector<RIL_Call> calls(lines);
    std::vector<RIL_Call *> valid;
    valid.reserve(lines);
    bool repoll = false;
    for (ATLine *p = response->p_intermediates; p != nullptr; p = p->p_next) {
        RIL_Call &call = calls[valid.size()];
        if (callFromCLCCLine(p->line, &call) < 0) {
            call = RIL_Call{};
            continue;
        }
        repoll = repoll || isBeingSetUpOrWaiting(call.state);
        valid.push_back(&call);
    }
    RIL_onRequestComplete(t, RIL_E_SUCCESS, valid.empty() ? nullptr : valid.data(), valid.size() * sizeof(RIL_Call *));

    /* The modem announces neither the far end alerting nor answering: while a call is being set
     * up or waits to be answered, the daemon is told to look again. One report is enough however
     * many call lists were asked for meanwhile, or every extra ring would start another loop. */
    if (repoll && !s_callStatePollPending) {
        s_callStatePollPending = true;
        RIL_requestTimedCallback(sendCallStateChanged, nullptr, &TIMEVAL_CALLSTATEPOLL);
    }
}

const char *clirSuffix(int clir)
{
    switch (clir) {
    case 1: return "I"; /* suppress the own number for this call (27.007 §6.2) */
    case 2: return "i"; /* show it */
    default: return "";
    }
}

void requestDial(void *data, size_t datalen, RIL_Token t)
{
    const auto *dial = static_cast<const RIL_Dial *>(data);
    /* The address is spliced into ATD: a quote, semicolon or line end would end or change the
     * command. Refused before anything is sent, so no call appears in the next call list. */
    if (dial == nullptr || datalen < offsetof(RIL_Dial, clir) + sizeof dial->clir || !isDialString(dial->address)) {
        RLOGE("[VOICE]refused a dial string the modem cannot take");
        completeEmpty(t, RIL_E_GENERIC_FAILURE);
        return;
    }
    RLOGD("[VOICE]It's OMBRIX dial");
    const std::string command = std::string("ATD") + dial->address + clirSuffix(dial->clir) + ";";
    sendCallControl(command.c_str(), t);
}

void requestAnswer(void *, size_t, RIL_Token t)
{
    sendCallControl("ATA", t);
}

/* Ends the calls in progress; the index the daemon names is not needed for that. */
void requestHangup(void *data, size_t datalen, RIL_Token t)
{
    /* The call's index is not used (the modem ends the call with +CHUP), but a request without
     * one is malformed and must not end a call. */
    if (data == nullptr || datalen < sizeof(int)) {
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    sendCallControl("AT+CHUP", t);
}

/* 27.007 §7.13 +CHLD: 0 releases held or waiting calls, 1 releases the active ones and accepts
 * the other, 2 swaps, 2x holds all but x, 3 joins. */
void requestHangupWaitingOrBackground(void *, size_t, RIL_Token t)
{
    sendCallControl("AT+CHLD=0", t);
}

void requestHangupForegroundResumeBackground(void *, size_t, RIL_Token t)
{
    if (at_send_command("AT+CHLD=1", nullptr) < 0) {
        completeEmpty(t, RIL_E_GENERIC_FAILURE);
        return;
    }
    platform_sleep_us(kResumeBackgroundPauseUs);
    completeEmpty(t, RIL_E_SUCCESS);
}

void requestSwitchWaitingOrHoldingAndActive(void *, size_t, RIL_Token t)
{
    sendCallControl("AT+CHLD=2", t);
}

void requestConference(void *, size_t, RIL_Token t)
{
    sendCallControl("AT+CHLD=3", t);
}

void requestUDUB(void *, size_t, RIL_Token t)
{
    sendCallControl("ATH=\"BUSY\"", t);
}

void requestSeparateConnection(void *data, size_t datalen, RIL_Token t)
{
    const int *party = requestInts(data, datalen, 1);
    /* "2x" takes one digit: a call index of 1 to 9. */
    if (party == nullptr || *party < 1 || *party > 9) {
        completeEmpty(t, RIL_E_GENERIC_FAILURE);
        return;
    }
    sendCallControl(withInts("AT+CHLD=2", {*party}).c_str(), t);
}

/* The tone of a DTMF request, or '\0' when the request carries none +VTS can play. */
char requestTone(void *data, size_t datalen)
{
    const char *text = static_cast<const char *>(data);
    return (text != nullptr && datalen >= 1 && isDtmfTone(text[0])) ? text[0] : '\0';
}

std::string vtsCommand(char tone)
{
    return std::string("AT+VTS=") + tone;
}

void requestDTMF(void *data, size_t datalen, RIL_Token t)
{
    const char tone = requestTone(data, datalen);
    if (tone == '\0') {
        completeEmpty(t, RIL_E_GENERIC_FAILURE);
        return;
    }
    sendCallControl(vtsCommand(tone).c_str(), t);
}

/* The modem's mute setting (27.007 §8.24): 0 or 1, or -1 when it cannot be read. */
int queryMute()
{
    int mute = -1;
    return queryInts("AT+CMUT?", kCmutPrefix, 1, &mute) && within(mute, 0, 1) ? mute : -1;
}

/* The modem plays the tone into the uplink; muted, the far end hears only the tone. The stop
 * gives the microphone back as the user had it: one the user muted stays muted, and one whose
 * setting cannot be read is left as it is rather than unmuted. */
void muteForTone()
{
    /* A tone already started muted it: the modem now reads as muted on the tone's account. */
    if (!s_dtmfMuted && queryMute() != 0) return;
    ATResponseHandle response;
    const int err = at_send_command("AT+CMUT=1", response.out());
    /* A refusal mutes nothing; what an earlier tone muted stays the stop's to give back. */
    if (err >= 0 && response.ok()) s_dtmfMuted = true;
}

void requestDTMFStart(void *data, size_t datalen, RIL_Token t)
{
    const char tone = requestTone(data, datalen);
    if (tone == '\0') {
        completeEmpty(t, RIL_E_GENERIC_FAILURE);
        return;
    }
    muteForTone();
    const int err = at_send_command(vtsCommand(tone).c_str(), nullptr);
    /* The modem keeps "*" going only after a flash. */
    if (err >= 0 && tone == '*') at_send_command("AT+WFSH", nullptr);
    completeEmpty(t, err < 0 ? RIL_E_GENERIC_FAILURE : RIL_E_SUCCESS);
}

void requestDTMFStop(void *, size_t, RIL_Token t)
{
    /* Nothing to give back when no tone muted the microphone. */
    if (!s_dtmfMuted) {
        completeEmpty(t, RIL_E_SUCCESS);
        return;
    }
    const int err = at_send_command("AT+CMUT=0", nullptr);
    /* Unanswered, the modem may still be muted: a later stop tries again. */
    if (err >= 0) s_dtmfMuted = false;
    completeEmpty(t, err < 0 ? RIL_E_GENERIC_FAILURE : RIL_E_SUCCESS);
}

void requestSetMute(void *data, size_t datalen, RIL_Token t)
{
    const int *mute = requestInts(data, datalen, 1);
    /* 27.007 §8.24 <n>: 0 off, 1 on. */
    if (mute == nullptr || !within(*mute, 0, 1)) {
        completeEmpty(t, RIL_E_GENERIC_FAILURE);
        return;
    }
    /* The user's own choice during a tone is what the tone's stop leaves in place. */
    s_dtmfMuted = false;
    sendCallControl(withInts("AT+CMUT=", {*mute}).c_str(), t);
}

void requestGetMute(void *, size_t, RIL_Token t)
{
    requestIntsAnswer("AT+CMUT?", kCmutPrefix, 1, t);
}

/* ---- supplementary services */

void requestQueryCallForwardStatus(void *data, size_t datalen, RIL_Token t)
{
    const auto *query = static_cast<const RIL_CallForwardInfo *>(data);
    if (query == nullptr || datalen < sizeof *query || !within(query->reason, 0, kMaxForwardReason) ||
        !within(query->status, 0, kMaxForwardMode)) {
        completeEmpty(t, RIL_E_GENERIC_FAILURE);
        return;
    }
    ATResponseHandle response;
    const int err = at_send_command_multiline(withInts("AT+CCFC=", {query->reason, query->status}).c_str(),
                                              kCcfcPrefix, response.out());
    if (err < 0 || !response.ok()) {
        completeEmpty(t, RIL_E_GENERIC_FAILURE);
        return;
    }
    size_t lines = 0;
    for (ATLine *p = response->p_intermediates; p != nullptr; p = p->p_next) ++lines;
    std::vector<RIL_CallForwardInfo> records(lines);
    std::vector<RIL_CallForwardInfo *> pointers;
    pointers.reserve(lines);
    for (ATLine *p = response->p_intermediates; p != nullptr; p = p->p_next) {
        RIL_CallForwardInfo &record = records[pointers.size()];
        if (callForwardFromCCFCLine(p->line, static_cast<int>(pointers.size()), &record) < 0) {
            completeEmpty(t, RIL_E_GENERIC_FAILURE);
            return;
        }
        pointers.push_back(&record);
    }
    RIL_onRequestComplete(t, RIL_E_SUCCESS, pointers.empty() ? nullptr : pointers.data(),
                          pointers.size() * sizeof(RIL_CallForwardInfo *));
}

void requestSetCallForward(void *data, size_t datalen, RIL_Token t)
{
    const auto *info = static_cast<const RIL_CallForwardInfo *>(data);
    if (info == nullptr || datalen < sizeof *info || !within(info->reason, 0, kMaxForwardReason) ||
        !within(info->status, 0, kMaxForwardMode) || !within(info->toa, 0, kMaxClassOrType) ||
        !within(info->serviceClass, 0, kMaxClassOrType)) {
        completeEmpty(t, RIL_E_GENERIC_FAILURE);
        return;
    }
    /* Disabling or erasing a forwarding needs no number: the field is then sent empty. A number
     * that is given goes inside quotes, where a quote or a line end would break out. */
    const bool hasNumber = info->number != nullptr && info->number[0] != '\0';
    if (hasNumber && !isDialString(info->number)) {
        RLOGE("[VOICE]refused a forwarding number the modem cannot take");
        completeEmpty(t, RIL_E_GENERIC_FAILURE);
        return;
    }
    const std::string command = withInts("AT+CCFC=", {info->reason, info->status}) + ",\"" +
                                (hasNumber ? info->number : "") +
                                withInts("\",", {info->toa, info->serviceClass}) + ",";
    sendSetting(command, t);
}

void requestQueryCallWaiting(void *, size_t, RIL_Token t)
{
    ATResponseHandle response;
    int err = at_send_command_multiline("AT+CCWA=1,2", kCcwaPrefix, response.out());
    int answer[2] = {0, 0};
    if (err >= 0 && response.ok()) {
        /* One line per class (27.007 §7.12); a class the modem reports on is added to the mask,
         * however many lines it sends. */
        for (ATLine *p = response->p_intermediates; p != nullptr && err >= 0; p = p->p_next) {
            int status = 0;
            int serviceClass = 0;
            err = callWaitingFromCCWALine(p->line, &status, &serviceClass);
            if (err >= 0 && status == 1) {
                answer[0] = 1;
                answer[1] |= serviceClass;
            }
        }
    }
    if (err < 0 || !response.ok()) {
        RLOGE("[Voice]requestQueryCallWaiting is failed ");
        completeEmpty(t, RIL_E_GENERIC_FAILURE);
        return;
    }
    RIL_onRequestComplete(t, RIL_E_SUCCESS, answer, sizeof answer);
}

void requestSetCallWaiting(void *data, size_t datalen, RIL_Token t)
{
    const int *args = requestInts(data, datalen, 2);
    /* 27.007 §7.12 <mode>: 0 disable, 1 enable. */
    if (args == nullptr || !within(args[0], 0, 1) || !within(args[1], 0, kMaxClassOrType)) {
        completeEmpty(t, RIL_E_GENERIC_FAILURE);
        return;
    }
    sendSetting(withInts("AT+CCWA=", {1, args[0], args[1]}), t);
}

void requestGetClir(void *, size_t, RIL_Token t)
{
    requestIntsAnswer("AT+CLIR?", kClirPrefix, 2, t);
}

void requestSetClir(void *data, size_t datalen, RIL_Token t)
{
    const int *mode = requestInts(data, datalen, 1);
    if (mode == nullptr || !within(*mode, 0, kMaxClirMode)) {
        completeEmpty(t, RIL_E_GENERIC_FAILURE);
        return;
    }
    sendSetting(withInts("AT+CLIR=", {*mode}), t);
}

} // namespace

void requestIntsAnswer(const char *command, const char *prefix, int count, RIL_Token t)
{
    int answer[2] = {0, 0};
    if (count < 1 || count > 2 || !queryInts(command, prefix, count, answer)) {
        completeEmpty(t, RIL_E_GENERIC_FAILURE);
        return;
    }
    RIL_onRequestComplete(t, RIL_E_SUCCESS, answer, static_cast<size_t>(count) * sizeof(int));
}

/* ------------------------------------------------------------------ SIM-ready step */

void setAudioChannel()
{
    char value[PROPERTY_VALUE_MAX];
    property_get("ril.audio.switch", value, "");
    if (value[0] < '0' || value[0] > '3') {
        RLOGD("[init] not set audio channel type");
        return;
    }
    char command[] = "AT+JVOCCH=0";
    command[sizeof command - 2] = value[0];
    at_send_command(command, nullptr);
}

/* ------------------------------------------------------------------ unsolicited actions */

namespace {

/* A ring, a waiting call, the far end hanging up: the daemon answers with a call list request. */
void reportCallStateChanged(const char *, const char *)
{
    RIL_onUnsolicitedResponse(RIL_UNSOL_RESPONSE_CALL_STATE_CHANGED, nullptr, 0);
}

/* ------------------------------------------------------------------ module tables */

const RequestRow kVoiceRequests[] = {
    {RIL_REQUEST_GET_CURRENT_CALLS, requestGetCurrentCalls},
    {RIL_REQUEST_DIAL, requestDial},
    {RIL_REQUEST_ANSWER, requestAnswer},
    {RIL_REQUEST_HANGUP, requestHangup},
    {RIL_REQUEST_HANGUP_WAITING_OR_BACKGROUND, requestHangupWaitingOrBackground},
    {RIL_REQUEST_HANGUP_FOREGROUND_RESUME_BACKGROUND, requestHangupForegroundResumeBackground},
    {RIL_REQUEST_SWITCH_WAITING_OR_HOLDING_AND_ACTIVE, requestSwitchWaitingOrHoldingAndActive},
    {RIL_REQUEST_CONFERENCE, requestConference},
    {RIL_REQUEST_UDUB, requestUDUB},
    {RIL_REQUEST_SEPARATE_CONNECTION, requestSeparateConnection},
    {RIL_REQUEST_DTMF, requestDTMF},
    {RIL_REQUEST_DTMF_START, requestDTMFStart},
    {RIL_REQUEST_DTMF_STOP, requestDTMFStop},
    {RIL_REQUEST_SET_MUTE, requestSetMute},
    {RIL_REQUEST_GET_MUTE, requestGetMute},
    {RIL_REQUEST_QUERY_CALL_FORWARD_STATUS, requestQueryCallForwardStatus},
    {RIL_REQUEST_SET_CALL_FORWARD, requestSetCallForward},
    {RIL_REQUEST_QUERY_CALL_WAITING, requestQueryCallWaiting},
    {RIL_REQUEST_SET_CALL_WAITING, requestSetCallWaiting},
    {RIL_REQUEST_GET_CLIR, requestGetClir},
    {RIL_REQUEST_SET_CLIR, requestSetClir},
};

const UnsolRoute kVoiceRoutes[] = {
    {"+CRING:", reportCallStateChanged},
    {"RING", reportCallStateChanged},
    {"NO CARRIER", reportCallStateChanged},
    /* A dialled call that ended before it connected (the dial itself was answered OK). */
    {"BUSY", reportCallStateChanged},
    {"NO ANSWER", reportCallStateChanged},
    {"NO DIALTONE", reportCallStateChanged},
    {"+CCWA", reportCallStateChanged},
    {"HANGUP:", reportCallStateChanged},
};

} // namespace

extern const RilModule voice_module = {"voice", rowsOf(kVoiceRequests), rowsOf(kVoiceRoutes)};

/*
 * Short messages: sending and storing, incoming messages and status reports, cell broadcast.
 * Everything runs in PDU mode (27.005 §3.2.3) with all storage in the modem ("ME").
 */
#include "sms.h"

#include "atchannel.h"

#include <platform/clock.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

/* ------------------------------------------------------------------ answer prefixes and constants */

namespace {

constexpr const char *kSendPrefix = "+CMGS:";
constexpr const char *kWritePrefix = "+CMGW:";
constexpr const char *kSmscPrefix = "+CSCA:";
constexpr const char *kBroadcastPrefix = "+CSCB:";
constexpr const char *kListPrefix = "+CMGL:";
constexpr const char *kStoragePrefix = "+CPMS:";
constexpr std::int64_t kStorageTimeoutMs = 10000;

struct AnnouncementRow {
    const char *prefix;
    SMS_Type kind;
};
/* 27.005 §3.4.1: with AT+CNMI=3,1,0,2,0 every message is stored and announced by location. */
const AnnouncementRow kAnnouncements[] = {
    {"+CMTI:", OMBRIX_SMS_GENERAL},
    {"+CDSI:", OMBRIX_SMS_SEND_REPORT},
    {"+CBMI:", OMBRIX_SMS_BROADCAST},
};

/* The modem takes a new submission reliably only after a pause. */
constexpr std::uint64_t kSendPauseUs = 2000000;
/* The modem announces a message before it can be read back from storage. The pause is a timed
 * callback, so the daemon's requests run while messages wait for their read. */
const struct timeval kReadPause = {3, 0};
/* Reads waiting at once: more than the modem's memory holds. Beyond that the announcements are
 * repeats or noise, and what is really stored stays there for the sweep. */
constexpr size_t kMaxPendingReads = 255;

/* 23.040 §9.2.2.2: an SMS-SUBMIT TPDU is at most 164 octets; 24.011 §8.2.5.1: the service
 * centre field at most 12 (length, type of address, ten octets of digits). */
constexpr size_t kMaxTpduOctets = 164;
constexpr size_t kMaxSmscFieldOctets = 12;
/* A stored PDU may carry its service centre field in front of the TPDU. */
constexpr size_t kMaxStoredPduOctets = kMaxTpduOctets + kMaxSmscFieldOctets;
constexpr size_t kMaxSmscDigits = 20;

/* 27.005 §3.1 <stat> in PDU mode: 0 received unread to 3 stored sent. */
constexpr int kMaxStoredStatus = 3;
/* A SIM holds its messages in the records of EF_SMS, numbered from 1 by one byte (51.011 §10.5.3). */
constexpr int kMaxSimRecord = 255;

/* 23.041 §9.4.1.2.2 message identifiers and 23.038 coding schemes. */
constexpr int kMaxServiceId = 65535;
constexpr int kMaxCodeScheme = 255;
/* Records of one change: far more than the channels a network announces. Every record edits
 * the whole list text, so the work grows with the square of the count, and all of it ends in
 * one command line. */
constexpr size_t kMaxBroadcastRecords = 100;

/* A fixed service centre field and first octet (SMS-STATUS-REPORT, no more messages) in
 * front of the status report's TPDU from its message reference on. */
constexpr const char *kStatusReportHead = "0891682143658719F206";

/* AT+CPMS selects mem1, the storage that AT+CMGR and AT+CMGD work on. */
const char *storageCommandFor(SMS_Type kind)
{
    switch (kind) {
    case OMBRIX_SMS_GENERAL:
    case OMBRIX_SMS_BROADCAST:
        return "AT+CPMS=\"ME\",\"ME\",\"ME\"";
    case OMBRIX_SMS_SEND_REPORT:
        return "AT+CPMS=\"SR\",\"ME\",\"ME\"";
    default:
        return nullptr;
    }
}

/* 27.005 §3.2.2: the modem answers a storage selection with the use of each storage
 * ("+CPMS: <used1>,<total1>,..."), the selection's own answer and no report; a modem that
 * answers OK alone has selected it as well. */
int selectStorage(const char *command, ATResponse **response)
{
    return at_send_command_full(command, SINGLELINE, kStoragePrefix, nullptr, kStorageTimeoutMs, response);
}

/* True once the modem has taken the storage of `kind` (or there is none to select). */
bool selectStorageFor(SMS_Type kind)
{
    const char *storage = storageCommandFor(kind);
    if (storage == nullptr) return true;
    ATResponseHandle resp;
    return selectStorage(storage, resp.out()) == 0 && resp.ok();
}

} // namespace

/* ------------------------------------------------------------------ state */

/* Slot 0 starts empty, the others as ordinary messages (zero). */
std::atomic<SMS_Type> sms_type_array[kSmsTypeSlots] = {OMBRIX_SMS_NON};
std::atomic<int> in_index{0};
std::atomic<int> out_index{0};

namespace {

/* The read in progress. The modem answers AT+CMGR with one "+CMGR:" pair ahead of the final
 * line (27.005 §3.4.3), so a pair is a message only while a read waits for it, and only the
 * first: one with no read running or after the time-out is no one's, and the message it carries
 * stays stored for the sweep. Taken on the thread that sorts the modem's lines and on the event
 * thread, never across a command. */
enum class ReadAnswer { None, Delivered, Unusable };
struct ReadInProgress {
    std::mutex lock;
    bool open = false;
    SMS_Type kind = OMBRIX_SMS_NON;
    ReadAnswer answer = ReadAnswer::None;
};
ReadInProgress s_read;

void openRead(SMS_Type kind)
{
    std::lock_guard<std::mutex> guard(s_read.lock);
    s_read.open = true;
    s_read.kind = kind;
    s_read.answer = ReadAnswer::None;
}

ReadAnswer closeRead()
{
    std::lock_guard<std::mutex> guard(s_read.lock);
    s_read.open = false;
    return s_read.answer;
}

bool isReportedKind(SMS_Type kind)
{
    return kind == OMBRIX_SMS_GENERAL || kind == OMBRIX_SMS_BROADCAST || kind == OMBRIX_SMS_SEND_REPORT;
}

/* The kind to report an answer with, or OMBRIX_SMS_NON when it is not to be reported: no read
 * waits for it, or its text is no message. A read takes one answer, usable or not. */
SMS_Type claimRead(bool usable)
{
    std::lock_guard<std::mutex> guard(s_read.lock);
    if (!s_read.open || s_read.answer != ReadAnswer::None) {
        RLOGD("[SMS] read answer with no read waiting for it, dropped");
        return OMBRIX_SMS_NON;
    }
    usable = usable && isReportedKind(s_read.kind);
    s_read.answer = usable ? ReadAnswer::Delivered : ReadAnswer::Unusable;
    return usable ? s_read.kind : OMBRIX_SMS_NON;
}

/* The announced messages waiting for their read, in the order of their announcements. One
 * timed callback at a time works through them: the first waits the pause, and so does each
 * message announced after the pause began; the rest are read one per callback, so requests
 * queued meanwhile run between two reads. Taken on the thread that sorts the modem's lines and
 * on the event thread, never across a command or a call into the daemon. */
struct PendingRead {
    int location;
    SMS_Type kind;
    unsigned long sequence;
};
struct ReadQueue {
    std::mutex lock;
    std::deque<PendingRead> reads;
    unsigned long announced = 0; /* sequence of the last read queued */
    unsigned long due = 0;       /* the reads up to this one have waited the pause */
    bool scheduled = false;      /* a receiveSMS is on its way */
};
ReadQueue s_reads;

void scheduleRead(bool afterPause)
{
    RIL_requestTimedCallback(receiveSMS, nullptr, afterPause ? &kReadPause : nullptr);
}

/* The next read to run, or none when no message waits (event thread). */
bool takeRead(PendingRead *read)
{
    std::lock_guard<std::mutex> guard(s_reads.lock);
    if (s_reads.reads.empty()) {
        s_reads.scheduled = false;
        return false;
    }
    *read = s_reads.reads.front();
    s_reads.reads.pop_front();
    return true;
}

/* After a read: the next one at once when it has waited the pause already, else after it. */
void scheduleNextRead()
{
    bool afterPause = false;
    {
        std::lock_guard<std::mutex> guard(s_reads.lock);
        if (s_reads.reads.empty()) {
            s_reads.scheduled = false;
            return;
        }
        if (s_reads.reads.front().sequence > s_reads.due) {
            s_reads.due = s_reads.announced;
            afterPause = true;
        }
    }
    scheduleRead(afterPause);
}

/* Only the thread that sorts the modem's lines queues reads, and the event thread only takes
 * them: room found here is still there for queueRead. */
bool readQueueFull()
{
    std::lock_guard<std::mutex> guard(s_reads.lock);
    return s_reads.reads.size() >= kMaxPendingReads;
}

/* Queues the read of an announced message. */
void queueRead(int location, SMS_Type kind)
{
    bool start = false;
    {
        std::lock_guard<std::mutex> guard(s_reads.lock);
        s_reads.reads.push_back({location, kind, ++s_reads.announced});
        if (!s_reads.scheduled) {
            s_reads.scheduled = true;
            s_reads.due = s_reads.announced;
            start = true;
        }
    }
    if (start) scheduleRead(true);
}

std::atomic<SMS_Type> &slotOf(int counter)
{
    return sms_type_array[static_cast<unsigned>(counter) % kSmsTypeSlots];
}

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAllHex(const char *text)
{
    for (; *text != '\0'; ++text)
        if (!isHexDigit(*text)) return false;
    return true;
}

/* A decimal number of the whole text, within [0, max]. */
bool parseBoundedNumber(std::string_view text, int max, int *out)
{
    if (text.empty() || text.size() > 9) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > max) return false;
    *out = value;
    return true;
}

} // namespace

/* ------------------------------------------------------------------ pure parsers */

int HexCharToInt(char c)
{
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - '0';
}

bool isHexPdu(const char *text, size_t maxOctets)
{
    if (text == nullptr) return false;
    const size_t len = std::strlen(text);
    return len > 0 && len % 2 == 0 && len <= 2 * maxOctets && isAllHex(text);
}

bool isSmscAddress(const char *text)
{
    if (text == nullptr) return false;
    if (*text == '+') ++text;
    size_t digits = 0;
    for (; *text != '\0'; ++text, ++digits)
        if (!((*text >= '0' && *text <= '9') || *text == '*' || *text == '#')) return false;
    /* A centre without digits cannot be set: the modem would keep no address to send to. */
    return digits >= 1 && digits <= kMaxSmscDigits;
}

int parseMessageReference(const char *line, int *messageRef)
{
    std::string copy(line);
    char *cur = copy.data();
    if (at_tok_start(&cur) < 0 || at_tok_nextint(&cur, messageRef) < 0) return -1;
    return 0;
}

int parseSmscAnswer(const char *line, std::string &address)
{
    std::string copy(line);
    char *cur = copy.data();
    char *sca = nullptr;
    if (at_tok_start(&cur) < 0 || at_tok_nextstr(&cur, &sca) < 0) return -1;
    address = sca;
    return 0;
}

SMS_Type smsTypeOfAnnouncement(const char *line)
{
    for (const AnnouncementRow &row : kAnnouncements)
        if (strStartsWith(line, row.prefix)) return row.kind;
    return OMBRIX_SMS_NON;
}

int parseNewSmsLocation(const char *line, int *location)
{
    std::string copy(line);
    char *cur = copy.data();
    char *storage = nullptr;
    if (at_tok_start(&cur) < 0 || at_tok_nextstr(&cur, &storage) < 0) return -1;
    if (at_tok_nextint(&cur, location) < 0) return -2;
    return 0;
}

std::string statusReportForPlatform(std::string_view pdu)
{
    std::string report(kStatusReportHead);
    if (pdu.size() < 2) return report;
    /* The first octet gives the length of the service centre field that follows it. */
    const long smscOctets = HexCharToInt(pdu[0]) * 16L + HexCharToInt(pdu[1]);
    const long skip = 2 * (smscOctets + 1) + 2;
    if (skip >= 0 && static_cast<size_t>(skip) < pdu.size()) report.append(pdu.substr(static_cast<size_t>(skip)));
    return report;
}

int parseUnreadSmsIndex(const char *header, int *index)
{
    std::string copy(header);
    char *cur = copy.data();
    if (at_tok_start(&cur) < 0) return -1;
    if (at_tok_nextint(&cur, index) < 0) return -2;
    return 0;
}

std::vector<UnreadSmsPair> pairUnreadSmsLines(const std::vector<const char *> &lines)
{
    std::vector<UnreadSmsPair> pairs;
    const char *header = nullptr;
    for (const char *line : lines) {
        if (strStartsWith(line, kListPrefix)) {
            header = line; /* a header still waiting for its PDU has none */
        } else if (header != nullptr && *line != '\0' && isAllHex(line)) {
            pairs.push_back({header, line});
            header = nullptr;
        }
    }
    return pairs;
}

/* ------------------------------------------------------------------ cell broadcast lists */

int numbercaculatebycomma(std::string_view list)
{
    int count = 1;
    for (size_t i = 0; i + 1 < list.size(); ++i)
        if (list[i] == ',') ++count;
    return count;
}

namespace {

void Ombrix_skipWhiteSpace(std::string_view &cursor)
{
    while (!cursor.empty() && (cursor.front() == ' ' || cursor.front() == '\t')) cursor.remove_prefix(1);
}

void Ombrix_skipNextComma(std::string_view &cursor)
{
    const size_t comma = cursor.find(',');
    cursor.remove_prefix(comma == std::string_view::npos ? cursor.size() : comma + 1);
}

} // namespace

bool Ombrix_nextTok(std::string_view &cursor, std::string &token)
{
    Ombrix_skipWhiteSpace(cursor);
    if (cursor.empty()) return false;
    if (cursor.front() == '"') {
        cursor.remove_prefix(1);
        const size_t quote = cursor.find('"');
        token.assign(cursor.substr(0, quote));
        cursor.remove_prefix(quote == std::string_view::npos ? cursor.size() : quote);
        Ombrix_skipNextComma(cursor);
        return true;
    }
    const size_t comma = cursor.find(',');
    token.assign(cursor.substr(0, comma));
    cursor.remove_prefix(comma == std::string_view::npos ? cursor.size() : comma + 1);
    return true;
}

int parseBroadcastConfig(const char *line, int *mode, std::string &mids, std::string &dcss)
{
    std::string copy(line);
    char *cur = copy.data();
    char *ids = nullptr;
    char *schemes = nullptr;
    if (at_tok_start(&cur) < 0 || at_tok_nextint(&cur, mode) < 0 || at_tok_nextstr(&cur, &ids) < 0 ||
        at_tok_nextstr(&cur, &schemes) < 0)
        return -1;
    mids = ids;
    dcss = schemes;
    return 0;
}

namespace {

/* "5" or "10-20"; false for anything else, which leaves the record's -1 values. */
bool parseListEntry(std::string_view entry, int *from, int *to)
{
    const size_t dash = entry.find('-');
    if (dash == std::string_view::npos) {
        if (!parseBoundedNumber(entry, kMaxServiceId, from)) return false;
        *to = *from;
        return true;
    }
    return parseBoundedNumber(entry.substr(0, dash), kMaxServiceId, from) &&
           parseBoundedNumber(entry.substr(dash + 1), kMaxServiceId, to);
}

template <typename Fill>
void fillFromList(RIL_GSM_BroadcastSmsConfigInfo *records, int count, std::string_view list, Fill fill)
{
    std::string token;
    for (int k = 0; k < count && Ombrix_nextTok(list, token); ++k) {
        int from = 0;
        int to = 0;
        if (parseListEntry(token, &from, &to)) fill(records[k], from, to);
    }
}

} // namespace

void makeBSC(RIL_GSM_BroadcastSmsConfigInfo *records, int count, std::string_view mids, std::string_view dcss,
             int mode)
{
    for (int k = 0; k < count; ++k) records[k].selected = static_cast<unsigned char>(mode ^ 1);
    fillFromList(records, count, mids, [](RIL_GSM_BroadcastSmsConfigInfo &r, int from, int to) {
        r.fromServiceId = from;
        r.toServiceId = to;
    });
    fillFromList(records, count, dcss, [](RIL_GSM_BroadcastSmsConfigInfo &r, int from, int to) {
        r.fromCodeScheme = from;
        r.toCodeScheme = to;
    });
}

std::string substrsep(std::string_view &cursor, std::string_view entry)
{
    /* Only a whole entry counts: one at the start of the list or right after a comma. */
    for (size_t at = cursor.find(entry); at != std::string_view::npos; at = cursor.find(entry, at + 1)) {
        if (at == 0 || cursor[at - 1] == ',') {
            std::string piece(cursor.substr(0, at));
            cursor.remove_prefix(at + entry.size());
            return piece;
        }
    }
    std::string rest(cursor);
    cursor = std::string_view();
    return rest;
}

std::string removefromstr(std::string_view entry, std::string_view list)
{
    std::string result;
    std::string_view cursor = list;
    while (!cursor.empty()) result += substrsep(cursor, entry);
    return result;
}

std::string addtostr(std::string_view entry, std::string_view list)
{
    std::string result = removefromstr(entry, list);
    result.append(entry);
    return result;
}

namespace {

std::string entryText(int from, int to)
{
    char text[32];
    if (from == to)
        std::snprintf(text, sizeof text, "%d,", from);
    else
        std::snprintf(text, sizeof text, "%d-%d,", from, to);
    return text;
}

/* Adds (selected 1) or removes (selected 0) each record's entry in turn. */
template <typename Range>
std::string editList(const RIL_GSM_BroadcastSmsConfigInfo *const *records, size_t count, std::string_view current,
                     Range range)
{
    std::string list(current);
    for (size_t i = 0; i < count; ++i) {
        const RIL_GSM_BroadcastSmsConfigInfo &r = *records[i];
        int from = 0;
        int to = 0;
        range(r, &from, &to);
        if (r.selected == 1)
            list = addtostr(entryText(from, to), list);
        else if (r.selected == 0)
            list = removefromstr(entryText(from, to), list);
    }
    return list;
}

void serviceRange(const RIL_GSM_BroadcastSmsConfigInfo &r, int *from, int *to)
{
    *from = r.fromServiceId;
    *to = r.toServiceId;
}

void schemeRange(const RIL_GSM_BroadcastSmsConfigInfo &r, int *from, int *to)
{
    *from = r.fromCodeScheme;
    *to = r.toCodeScheme;
}

bool rangeWithin(int from, int to, int max)
{
    return from >= 0 && from <= to && to <= max;
}

void dropFinalComma(std::string &list)
{
    if (!list.empty() && list.back() == ',') list.pop_back();
}

} // namespace

int createnewMIDSS(const RIL_GSM_BroadcastSmsConfigInfo *const *records, size_t count, std::string_view current,
                   std::string &result)
{
    result = editList(records, count, current, serviceRange);
    return result.empty() ? -1 : 0;
}

void createnewDICSS(const RIL_GSM_BroadcastSmsConfigInfo *const *records, size_t count, std::string_view current,
                    std::string &result)
{
    result = editList(records, count, current, schemeRange);
}

bool broadcastRecordsValid(const RIL_GSM_BroadcastSmsConfigInfo *const *records, size_t count)
{
    if (count > kMaxBroadcastRecords) return false;
    for (size_t i = 0; i < count; ++i) {
        const RIL_GSM_BroadcastSmsConfigInfo *r = records[i];
        if (r == nullptr) return false;
        if (r->selected != 0 && r->selected != 1) continue; /* leaves the lists alone */
        if (!rangeWithin(r->fromServiceId, r->toServiceId, kMaxServiceId) ||
            !rangeWithin(r->fromCodeScheme, r->toCodeScheme, kMaxCodeScheme))
            return false;
    }
    return true;
}

/* ------------------------------------------------------------------ handlers: sending and storing */

namespace {

void completeFailure(RIL_Token t)
{
    RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
}

/* Success when the channel completed the command and the modem answered OK. */
void completeByAnswer(RIL_Token t, int err, const ATResponseHandle &resp)
{
    RIL_onRequestComplete(t, err >= 0 && resp.ok() ? RIL_E_SUCCESS : RIL_E_GENERIC_FAILURE, nullptr, 0);
}

void sendAndComplete(const char *command, RIL_Token t)
{
    ATResponseHandle resp;
    const int err = at_send_command(command, resp.out());
    completeByAnswer(t, err, resp);
}

/* An int request value, or false when the request carries none. */
bool firstInt(void *data, size_t datalen, int *value)
{
    if (data == nullptr || datalen < sizeof(int)) return false;
    *value = static_cast<int *>(data)[0];
    return true;
}

/* A request whose one int value is 0 or 1 sends the command for it; any other fails at once. */
void sendChosenAndComplete(void *data, size_t datalen, RIL_Token t, const char *forZero, const char *forOne)
{
    int value = -1;
    firstInt(data, datalen, &value);
    const char *cmd = value == 0 ? forZero : value == 1 ? forOne : nullptr;
    if (cmd == nullptr) {
        completeFailure(t);
        return;
    }
    sendAndComplete(cmd, t);
}

void requestSendSMS(void *data, size_t datalen, RIL_Token t)
{
    if (data == nullptr || datalen < 2 * sizeof(char *)) {
        completeFailure(t);
        return;
    }
    const char *smsc = static_cast<char **>(data)[0];
    const char *pdu = static_cast<char **>(data)[1];
    /* Both texts go to the modem as they are: hex digits only. An empty centre field would
     * make the modem read the TPDU's first octet as its length, so it means the default too. */
    const bool defaultCentre = smsc == nullptr || *smsc == '\0';
    if (!isHexPdu(pdu, kMaxTpduOctets) || (!defaultCentre && !isHexPdu(smsc, kMaxSmscFieldOctets))) {
        RLOGE("[SMS] send refused: the PDU or the service centre is not hex text of a message");
        completeFailure(t);
        return;
    }
    const int tpLayerLength = static_cast<int>(std::strlen(pdu) / 2);

    platform_sleep_us(kSendPauseUs);

    char cmd[32];
    std::snprintf(cmd, sizeof cmd, "AT+CMGS=%d", tpLayerLength);
    /* 27.005 §3.5.1: the service centre field ("00": the default centre) precedes the TPDU. */
    const std::string text = std::string(defaultCentre ? "00" : smsc) + pdu;

    ATResponseHandle resp;
    const int err = at_send_command_sms(cmd, text.c_str(), kSendPrefix, resp.out());
    RIL_SMS_Response response{};
    if (err != 0 || !resp.ok() || parseMessageReference(resp->p_intermediates->line, &response.messageRef) < 0) {
        completeFailure(t);
        return;
    }
    response.ackPDU = nullptr;
    response.errorCode = 0;
    RIL_onRequestComplete(t, RIL_E_SUCCESS, &response, sizeof response);
}

void requestWriteSmsToSim(void *data, size_t datalen, RIL_Token t)
{
    if (data == nullptr || datalen < sizeof(RIL_SMS_WriteArgs)) {
        completeFailure(t);
        return;
    }
    const auto *args = static_cast<RIL_SMS_WriteArgs *>(data);
    if (!isHexPdu(args->pdu, kMaxStoredPduOctets) || args->status < 0 || args->status > kMaxStoredStatus) {
        RLOGE("[SMS] write refused: the PDU is not hex text of a message, or the status is unknown");
        completeFailure(t);
        return;
    }
    char cmd[48];
    std::snprintf(cmd, sizeof cmd, "AT+CMGW=%d,%d", static_cast<int>(std::strlen(args->pdu) / 2), args->status);
    ATResponseHandle resp;
    const int err = at_send_command_sms(cmd, args->pdu, kWritePrefix, resp.out());
    RIL_onRequestComplete(t, err == 0 && resp.ok() ? RIL_E_SUCCESS : RIL_E_GENERIC_FAILURE, nullptr, 0);
}

void requestDeleteSmsOnSim(void *data, size_t datalen, RIL_Token t)
{
    int record = 0;
    if (!firstInt(data, datalen, &record) || record < 1 || record > kMaxSimRecord) {
        completeFailure(t);
        return;
    }
    /* The deletion works on mem1: the SIM for this one command, then the modem's memory again.
     * If the SIM cannot be selected, mem1 is still the modem's memory, where the same location
     * holds another message: nothing is deleted. */
    ATResponseHandle selected;
    if (selectStorage("AT+CPMS=\"SM\"", selected.out()) != 0 || !selected.ok()) {
        completeFailure(t);
        return;
    }
    char cmd[32];
    /* The daemon counts records from 1, the SIM's locations from 0. */
    std::snprintf(cmd, sizeof cmd, "AT+CMGD=%d", record - 1);
    sendAndComplete(cmd, t);
    selectStorage("AT+CPMS=\"ME\"", nullptr);
}

void requestSMSAcknowledge(void *data, size_t datalen, RIL_Token t)
{
    int ack = 0;
    if (!firstInt(data, datalen, &ack)) {
        completeFailure(t);
        return;
    }
    /* Messages are stored before they are announced (AT+CNMI=3,1), so the network has already
     * been answered: nothing goes to the modem. */
    if (ack == 1)
        RLOGD("[SMS] SMS received correct");
    else if (ack == 0)
        RLOGD("[SMS] SMS received error ");
    else
        RLOGD("[SMS] unsupported arg to RIL_REQUEST_SMS_ACKNOWLEDGE ");
    RIL_onRequestComplete(t, RIL_E_SUCCESS, nullptr, 0);
}

void requestGetSMSCAddress(void *, size_t, RIL_Token t)
{
    ATResponseHandle resp;
    std::string address;
    if (at_send_command_singleline("AT+CSCA?", kSmscPrefix, resp.out()) < 0 || !resp.ok() ||
        parseSmscAnswer(resp->p_intermediates->line, address) < 0) {
        completeFailure(t);
        return;
    }
    RIL_onRequestComplete(t, RIL_E_SUCCESS, address.data(), address.size());
}

void requestSetSMSCAddress(void *data, size_t datalen, RIL_Token t)
{
    const std::optional<std::string> text = requestText(data, datalen);
    const char *address = text ? text->c_str() : nullptr;
    if (!isSmscAddress(address)) {
        RLOGE("[SMS] service centre refused: not a dialling number");
        completeFailure(t);
        return;
    }
    /* 24.008 §10.5.4.7: type 145 international numbering, 161 national. */
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "AT+CSCA=\"%s\",%d", address, address[0] == '+' ? 145 : 161);
    sendAndComplete(cmd, t);
}

void requestReportSMSMemoryStatus(void *data, size_t datalen, RIL_Token t)
{
    /* 27.005 §3.4.1: full: buffer nothing in the modem; room again: store and announce. */
    sendChosenAndComplete(data, datalen, t, "AT+CNMI=0,0", "AT+CNMI=3,1");
}

/* ------------------------------------------------------------------ handlers: cell broadcast */

struct BroadcastConfig {
    int mode = 0;
    std::string mids; /* message identifiers */
    std::string dcss; /* data coding schemes */
};

/* The modem's current lists, or false. */
bool queryBroadcastConfig(BroadcastConfig &config)
{
    ATResponseHandle resp;
    return at_send_command_singleline("AT+CSCB?", kBroadcastPrefix, resp.out()) >= 0 && resp.ok() &&
           parseBroadcastConfig(resp->p_intermediates->line, &config.mode, config.mids, config.dcss) == 0;
}

void requestGsmGetBroadcastSMSConfig(void *, size_t, RIL_Token t)
{
    BroadcastConfig config;
    if (!queryBroadcastConfig(config)) {
        completeFailure(t);
        return;
    }
    const int mode = config.mode;
    const std::string &mids = config.mids;
    const std::string &dcss = config.dcss;
    const int count = std::max(numbercaculatebycomma(mids), numbercaculatebycomma(dcss));
    const RIL_GSM_BroadcastSmsConfigInfo unset = {-1, -1, -1, -1, 0xff};
    std::vector<RIL_GSM_BroadcastSmsConfigInfo> records(static_cast<size_t>(count), unset);
    makeBSC(records.data(), count, mids, dcss, mode);
    std::vector<RIL_GSM_BroadcastSmsConfigInfo *> pointers;
    for (RIL_GSM_BroadcastSmsConfigInfo &r : records) pointers.push_back(&r);
    RIL_onRequestComplete(t, RIL_E_SUCCESS, pointers.data(), pointers.size() * sizeof(pointers[0]));
}

void requestGsmSetBroadcastSMSConfig(void *data, size_t datalen, RIL_Token t)
{
    const auto *const *records = static_cast<RIL_GSM_BroadcastSmsConfigInfo *const *>(data);
    const size_t count = datalen / sizeof(RIL_GSM_BroadcastSmsConfigInfo *);
    if ((records == nullptr && count > 0) || !broadcastRecordsValid(records, count)) {
        RLOGE("[SMS] broadcast configuration refused: identifiers or coding schemes out of range");
        completeFailure(t);
        return;
    }
    BroadcastConfig config;
    if (!queryBroadcastConfig(config)) {
        completeFailure(t);
        return;
    }
    std::string &mids = config.mids;
    std::string &dcss = config.dcss;
    /* While edited, every entry ends in a comma. */
    if (!mids.empty()) mids += ',';
    if (!dcss.empty()) dcss += ',';
    std::string newMids;
    std::string newDcss;
    if (createnewMIDSS(records, count, mids, newMids) < 0) {
        completeFailure(t);
        return;
    }
    dropFinalComma(newMids);
    createnewDICSS(records, count, dcss, newDcss);
    dropFinalComma(newDcss);

    ATResponseHandle resp;
    if (at_send_command("AT+CSCB=1", resp.out()) < 0 || !resp.ok()) {
        completeFailure(t);
        return;
    }
    /* 27.005 §3.3.4: mode 0 accepts the listed identifiers and coding schemes. */
    const std::string cmd = "AT+CSCB=0,\"" + newMids + "\",\"" + newDcss + "\"";
    sendAndComplete(cmd.c_str(), t);
}

void requestGsmSMSBroadcastActivation(void *data, size_t datalen, RIL_Token t)
{
    /* 27.005 §3.4.1 <bm>: 0 activates (2: broadcast messages indicated), 1 turns off (0). */
    sendChosenAndComplete(data, datalen, t, "AT+CNMI=,,2,,", "AT+CNMI=,,0,,");
}

} // namespace

/* ------------------------------------------------------------------ incoming messages */

namespace {

/* Selects the storage of the message, reads and deletes it (event thread). */
void readStoredMessage(int location, SMS_Type kind)
{
    /* This read owns slot out_index, which its announcement filled with the same kind. */
    const int slot = out_index.load();
    /* Refused, mem1 stays the storage used last, whose same location holds another message:
     * neither read nor delete there. The message stays for the sweep. */
    if (!selectStorageFor(kind)) {
        RLOGW("[SMS] message %d not read, left in storage", location);
        out_index.store(slot + 1);
        return;
    }

    char cmd[32];
    std::snprintf(cmd, sizeof cmd, "AT+CMGR=%d", location);
    openRead(kind);
    at_send_command(cmd, nullptr);
    /* The "+CMGR:" pair comes before the final line, so it has been handled by now. */
    const bool delivered = closeRead() == ReadAnswer::Delivered;

    /* Keep a message that never reached the daemon: the sweep brings it later. An OK without
     * "+CMGR:" is an empty location, or the late final line of an earlier command (a read that
     * timed out, the storage selection's own answer after it) taking this read's place while
     * the message's answer is still to come: deleting then would lose the message. */
    if (delivered) {
        std::snprintf(cmd, sizeof cmd, "AT+CMGD=%d", location);
        at_send_command(cmd, nullptr);
    } else {
        RLOGW("[SMS] message %d not read, left in storage", location);
    }
    /* Every read takes one slot, delivered or not, so later messages keep their own kind. */
    out_index.store(slot + 1);
}

} // namespace

void receiveSMS(void *)
{
    PendingRead read{};
    if (!takeRead(&read)) return;
    readStoredMessage(read.location, read.kind);
    scheduleNextRead();
}

void onNewSmsNotification(const char *line)
{
    RLOGD("[SMS]enter onNewSmsNotification********");
    const SMS_Type kind = smsTypeOfAnnouncement(line);
    if (kind == OMBRIX_SMS_NON) return; /* the router hands over announcements only */
    int location = 0;
    const int parsed = parseNewSmsLocation(line, &location);
    if (parsed == -1) {
        RLOGD("[SMS] SMS request fail");
        return;
    }
    if (parsed == -2) {
        RLOGD("[SMS]error parse location");
        return;
    }
    if (readQueueFull()) {
        RLOGW("[SMS] message %d not read, left in storage", location);
        return;
    }
    /* A slot only for an announcement that gets its read, so announcements and reads stay in
     * step. */
    const int slot = in_index.load();
    slotOf(slot).store(kind);
    in_index.store(slot + 1);
    queueRead(location, kind);
    RLOGD("[SMS]LEAVE onNewSmsNotification********");
}

void onNewSmsArrived(const char *pdu)
{
    switch (claimRead(isHexPdu(pdu, kMaxStoredPduOctets))) {
    case OMBRIX_SMS_GENERAL:
    case OMBRIX_SMS_BROADCAST:
        /* Broadcast pages read back from storage go up as ordinary messages. */
        RIL_onUnsolicitedResponse(RIL_UNSOL_RESPONSE_NEW_SMS, pdu, std::strlen(pdu));
        break;
    case OMBRIX_SMS_SEND_REPORT: {
        const std::string report = statusReportForPlatform(pdu);
        RIL_onUnsolicitedResponse(RIL_UNSOL_RESPONSE_NEW_SMS_STATUS_REPORT, report.c_str(), report.size());
        break;
    }
    default:
        RLOGE("[SMS]receive sms error");
        break;
    }
}

int ParseUnreadSms(const char *header, const char *pdu, int *index)
{
    const int parsed = parseUnreadSmsIndex(header, index);
    if (parsed == -1) {
        RLOGD("[SMS]parse +CCMGL: failed");
        return -1;
    }
    if (parsed == -2) {
        RLOGD("[SMS]parse +CCMGL SMS Index failed");
        return -1;
    }
    RLOGD("[SMS]Index is :%d", *index);
    RIL_onUnsolicitedResponse(RIL_UNSOL_RESPONSE_NEW_SMS, pdu, std::strlen(pdu));
    return 0;
}

int GetUnreadSms()
{
    /* AT+CMGL lists mem1, which a status report's read left on "SR": select the messages'
     * storage first, and list nothing without it, since the reports there would go up as new
     * messages and be deleted. */
    if (!selectStorageFor(OMBRIX_SMS_GENERAL)) {
        RLOGD("[SMS]Get unread sms failed");
        return -1;
    }
    ATResponseHandle resp;
    /* 27.005 §3.4.2: stat 0 lists the received unread messages, header and PDU line each. */
    const int err = at_send_command_multiline_no_prefix("AT+CMGL=0", resp.out());
    if (err != 0 || !resp.ok()) {
        RLOGD("[SMS]Get unread sms failed");
        return err;
    }
    std::vector<const char *> lines;
    for (const ATLine *l = resp->p_intermediates; l != nullptr; l = l->p_next) lines.push_back(l->line);
    const std::vector<UnreadSmsPair> pairs = pairUnreadSmsLines(lines);
    RLOGD("[SMS]unread sms count is =%d", static_cast<int>(pairs.size()));

    size_t deleted = 0;
    int last = 0;
    for (const UnreadSmsPair &pair : pairs) {
        int index = 0;
        last = ParseUnreadSms(pair.header, pair.pdu, &index);
        if (last < 0) continue;
        char cmd[32];
        std::snprintf(cmd, sizeof cmd, "AT+CMGD=%d", index);
        ATResponseHandle deletion;
        last = at_send_command(cmd, deletion.out());
        if (last >= 0 && deletion.ok()) ++deleted;
    }
    return deleted == pairs.size() ? 0 : last;
}

/* ------------------------------------------------------------------ SIM-ready step */

void setSMSInit()
{
    at_send_command_singleline("AT+CSMS=0", "+CSMS:", nullptr);
    /* 27.005 §3.4.1: new messages and status reports stored and announced by +CMTI / +CDSI. */
    at_send_command("AT+CNMI=3,1,0,2,0", nullptr);
    /* The sweep selects all three storages in the modem's memory before it lists. */
    if (GetUnreadSms() != 0) RLOGD("[SMS]get unread sms failed!!!");
}

/* ------------------------------------------------------------------ unsolicited actions and tables */

namespace {

void routeAnnouncement(const char *line, const char *)
{
    onNewSmsNotification(line);
}

/* A header without its PDU line (the final line came right after it) is still the read's
 * answer: one that carries no message. */
void routeReadAnswer(const char *, const char *pdu)
{
    onNewSmsArrived(pdu);
}

const RequestRow kSmsRequests[] = {
    {RIL_REQUEST_SEND_SMS, requestSendSMS},
    {RIL_REQUEST_SMS_ACKNOWLEDGE, requestSMSAcknowledge},
    {RIL_REQUEST_WRITE_SMS_TO_SIM, requestWriteSmsToSim},
    {RIL_REQUEST_DELETE_SMS_ON_SIM, requestDeleteSmsOnSim},
    {RIL_REQUEST_GET_SMSC_ADDRESS, requestGetSMSCAddress},
    {RIL_REQUEST_SET_SMSC_ADDRESS, requestSetSMSCAddress},
    {RIL_REQUEST_REPORT_SMS_MEMORY_STATUS, requestReportSMSMemoryStatus},
    {RIL_REQUEST_GSM_GET_BROADCAST_SMS_CONFIG, requestGsmGetBroadcastSMSConfig},
    {RIL_REQUEST_GSM_SET_BROADCAST_SMS_CONFIG, requestGsmSetBroadcastSMSConfig},
    {RIL_REQUEST_GSM_SMS_BROADCAST_ACTIVATION, requestGsmSMSBroadcastActivation},
};

const UnsolRoute kSmsRoutes[] = {
    {"+CMTI:", routeAnnouncement},
    {"+CBMI:", routeAnnouncement},
    {"+CDSI:", routeAnnouncement},
    {"+CMGR:", routeReadAnswer},
};

} // namespace

extern const RilModule sms_module = {"sms", rowsOf(kSmsRequests), rowsOf(kSmsRoutes)};

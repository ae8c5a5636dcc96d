/*
 * SIM services: PIN and PUK entry and change, facility locks, SIM file access and the SIM
 * phonebook.
 */
#include "sim.h"

#include "atchannel.h"

#include <platform/clock.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

/* ------------------------------------------------------------------ answer prefixes, constants */

namespace {

constexpr const char *kPrefixJpinpuk = "+JPINPUK:";
constexpr const char *kPrefixClck = "+CLCK:";
constexpr const char *kPrefixCrsm = "+CRSM:";
constexpr const char *kPrefixCpbr = "+CPBR:";
constexpr const char *kPrefixJcpbr = "+JCPBR:";
constexpr const char *kPrefixCscs = "+CSCS:";

/* SIM commands of 3GPP TS 51.011 §9.2 served from the phonebook for EF_ADN. */
constexpr int kSimCommandGetResponse = 192;
constexpr int kSimCommandReadRecord = 178;
constexpr int kSimCommandUpdateRecord = 220;

/* The status words of a successful command (51.011 §9.4.1). */
constexpr int kSw1Ok = 0x90;
constexpr int kSw2Ok = 0x00;

/* A PIN is 4 to 8 digits, an unblock key exactly 8 (3GPP TS 31.101 §9.5, 51.011 §9.3): the card
 * takes a shorter PUK as a wrong one and spends one of its ten tries. */
constexpr size_t kMinPinDigits = 4;
constexpr size_t kMaxPinDigits = 8;
constexpr size_t kPukDigits = 8;

/* 27.007 §9.2.1 "not found": the modem's word for an empty phonebook location. */
constexpr int kCmeNotFound = 22;

constexpr int kCpbrRangeTries = 3;
constexpr std::uint64_t kCpbrRangeRetryUs = 2000000;

/* The platform reads the phonebook file one record after another: a read of a record not read
 * ahead asks the modem for this many locations at once, and the rest are served from them. The
 * answer stays a couple of kilobytes. */
constexpr int kPbReadAheadRecords = 25;
/* Records read ahead are served for this long only: the platform asks for the next one at once,
 * and anything older may have been changed on the card by something the library does not see. */
constexpr std::uint64_t kPbReadAheadLifetimeUs = 3000000;


/* ------------------------------------------------------------------ state */

/* The last record built for READ RECORD; the completion points into it. */
char sim_contact_buffer[ADN_RECORD_CHARS + 1];

/* The delay before the initialisation runs again after an accepted PIN or PUK. */
struct timeval s_reinit_delay;

/* The modem's character set for text parameters as the rest of the library uses it, read once
 * ("" until then). */
std::string s_te_charset;

/* The block of phonebook locations read last (daemon's thread only); valid while its generation
 * is the current one, which a drop on any thread moves on. */
struct PbReadAhead {
    unsigned generation = 0;
    int first = 0;
    std::vector<PbSlot> slots;
    std::chrono::steady_clock::time_point readAt{};
};
PbReadAhead s_pb_read_ahead;
std::atomic<unsigned> s_pb_generation{1};
/* The phonebook's last index as GET RESPONSE found it; 0 while unknown. */
std::atomic<int> s_pb_last{0};

} // namespace

/* ------------------------------------------------------------------ request checks */

namespace {

bool allDigits(const char *s, size_t minLen, size_t maxLen)
{
    if (s == nullptr) return false;
    size_t n = 0;
    for (; s[n] != '\0'; ++n)
        if (s[n] < '0' || s[n] > '9' || n >= maxLen) return false;
    return n >= minLen;
}

/* Passwords and control keys are at most 16 digits (22.022 §14). */
constexpr size_t kMaxPasswordLength = 16;

} // namespace

bool isPinText(const char *s)
{
    return allDigits(s, kMinPinDigits, kMaxPinDigits);
}

bool isPukText(const char *s)
{
    return allDigits(s, kPukDigits, kPukDigits);
}

/* A facility code of 27.007 §7.4 is two letters ("SC", "FD", "AO", ...). */
bool isFacilityCode(const char *s)
{
    return s != nullptr && std::isalpha(static_cast<unsigned char>(s[0])) &&
           std::isalpha(static_cast<unsigned char>(s[1])) && s[2] == '\0';
}

/* A password goes inside a quoted string parameter: printable characters but the quote and the
 * backslash, which would end or escape the string (V.250 §5.4.2.2); a semicolon would end the
 * command on modems that do not honour quotes. */
bool isQuotablePassword(const char *s)
{
    if (s == nullptr || std::strlen(s) > kMaxPasswordLength) return false;
    for (; *s != '\0'; ++s)
        if (*s < 0x20 || *s > 0x7e || *s == '"' || *s == '\\' || *s == ';') return false;
    return true;
}

/* ------------------------------------------------------------------ PIN, PUK and facility locks */

namespace {

/* The text at entry i of the daemon's string array, or null when the array is shorter. */
const char *stringAt(void *data, size_t datalen, size_t i)
{
    if (data == nullptr || datalen < (i + 1) * sizeof(char *)) return nullptr;
    return static_cast<char **>(data)[i];
}

void completeWithInt(RIL_Token t, RIL_Errno e, int value)
{
    RIL_onRequestComplete(t, e, &value, sizeof value);
}

/* Reads the counters and logs them the same way for every PIN operation. */
PinPukRetries readRetriesLogged()
{
    PinPukRetries r{-1, -1};
    if (GetPinPukRetryNumbers(&r.puk, &r.pin) < 0) {
        RLOGE("[SIM]GetPinPukRetryNumbers failed");
    } else {
        RLOGD("[SIM]puk_retry_numbers = %d", r.puk);
        RLOGD("[SIM]pin_retry_numbers = %d", r.pin);
    }
    return r;
}

enum class CodeAnswer { Accepted, Refused, Unanswered };

/* What the modem made of a command carrying a PIN, PUK or password. Such commands are never
 * logged here; the channel masks them in its own lines. */
CodeAnswer sendCode(const std::string &command)
{
    ATResponseHandle response;
    int err = at_send_command(command.c_str(), response.out());
    if (err < 0) return CodeAnswer::Unanswered;
    return response.ok() ? CodeAnswer::Accepted : CodeAnswer::Refused;
}

/* A code the modem never answered (gone, closed or silent) was not judged: a wrong-code answer
 * would have the user believe a try was spent. No counters are read either, since a channel
 * that lost one answer is not asked for another. */
void completeUnanswered(RIL_Token t)
{
    RLOGE("[SIM]no answer from the modem to the code");
    completeWithInt(t, RIL_E_GENERIC_FAILURE, -1);
}

/* After an accepted PIN or PUK the card's files become readable: the initialisation runs
 * again and brings the radio state on to SIM ready. */
void scheduleReinitialisation()
{
    s_reinit_delay.tv_sec = 5;
    s_reinit_delay.tv_usec = 0;
    RIL_requestTimedCallback(initializeCallback, nullptr, &s_reinit_delay);
}

/* A malformed code is refused before anything is sent. */
void refuseMalformedCode(const char *what, RIL_Token t)
{
    RLOGE("[SIM]%s refused: a PIN is 4 to 8 digits, a PUK 8", what);
    completeWithInt(t, RIL_E_PASSWORD_INCORRECT, -1);
}

/* PIN (requestEnterSimPin) or PUK (requestEnterSimPuk) entry: the same steps, only the
 * command and the counter returned differ. */
void enterSimCode(const std::string &command, bool puk, RIL_Token t)
{
    const CodeAnswer answer = sendCode(command);
    if (answer == CodeAnswer::Unanswered) return completeUnanswered(t);
    PinPukRetries retries = readRetriesLogged();
    const int payload = puk ? retries.puk : retries.pin;
    if (answer != CodeAnswer::Accepted) {
        completeWithInt(t, RIL_E_PASSWORD_INCORRECT, payload);
        return;
    }
    completeWithInt(t, RIL_E_SUCCESS, payload);
    scheduleReinitialisation();
}

} // namespace

int GetPinPukRetryNumbers(int *pukRetries, int *pinRetries)
{
    ATResponseHandle response;
    int err = at_send_command_singleline("AT+JPINPUK=?", kPrefixJpinpuk, response.out());
    if (err < 0 || !response.ok()) return -1;
    PinPukRetries r{};
    if (!parsePinPukRetries(response->p_intermediates->line, &r)) return -1;
    *pinRetries = r.pin;
    *pukRetries = r.puk;
    ril_property_set("ril.sim.pin.retry.numbers", std::to_string(r.pin).c_str());
    ril_property_set("ril.sim.puk.retry.numbers", std::to_string(r.puk).c_str());
    return 0;
}

void requestEnterSimPin(void *data, size_t datalen, RIL_Token t)
{
    const char *pin = stringAt(data, datalen, 0);
    if (!isPinText(pin)) return refuseMalformedCode("PIN", t);
    enterSimCode(std::string("AT+CPIN=") + pin, false, t);
}

void requestEnterSimPuk(void *data, size_t datalen, RIL_Token t)
{
    const char *puk = stringAt(data, datalen, 0);
    const char *newPin = stringAt(data, datalen, 1);
    if (!isPukText(puk) || !isPinText(newPin)) return refuseMalformedCode("PUK or new PIN", t);
    enterSimCode(std::string("AT+CPIN=\"") + puk + "\",\"" + newPin + "\"", true, t);
}

void requestChangeSimPin(void *data, size_t datalen, RIL_Token t)
{
    RLOGD("[SIM]requestChangeSimPin");
    const char *oldPin = stringAt(data, datalen, 0);
    const char *newPin = stringAt(data, datalen, 1);
    if (!isPinText(oldPin) || !isPinText(newPin)) return refuseMalformedCode("old or new PIN", t);
    const CodeAnswer answer = sendCode(std::string("AT+CPWD=\"SC\",\"") + oldPin + "\",\"" + newPin + "\"");
    if (answer == CodeAnswer::Unanswered) return completeUnanswered(t);
    PinPukRetries retries = readRetriesLogged();
    completeWithInt(t, answer == CodeAnswer::Accepted ? RIL_E_SUCCESS : RIL_E_PASSWORD_INCORRECT, retries.pin);
}

void requestQueryFacilityLock(void *data, size_t datalen, RIL_Token t)
{
    const char *facility = stringAt(data, datalen, 0);
    if (!isFacilityCode(facility)) {
        RLOGE("[SIM]facility lock query refused: not a facility code");
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    readRetriesLogged();
    std::string command = std::string("AT+CLCK=\"") + facility + "\",2";
    ATResponseHandle response;
    int err = at_send_command_singleline(command.c_str(), kPrefixClck, response.out());
    int status = 0;
    if (err < 0 || !response.ok() || !parseClckStatus(response->p_intermediates->line, &status)) {
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    completeWithInt(t, RIL_E_SUCCESS, status);
}

void requestSetFacilityLock(void *data, size_t datalen, RIL_Token t)
{
    const char *facility = stringAt(data, datalen, 0);
    const char *mode = stringAt(data, datalen, 1);
    const char *password = stringAt(data, datalen, 2);
    if (!isFacilityCode(facility) || mode == nullptr || (std::strcmp(mode, "0") != 0 && std::strcmp(mode, "1") != 0)) {
        RLOGE("[SIM]facility lock set refused: facility or mode malformed");
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    if (!isQuotablePassword(password)) {
        RLOGE("[SIM]facility lock set refused: password malformed");
        completeWithInt(t, RIL_E_PASSWORD_INCORRECT, -1);
        return;
    }
    const CodeAnswer answer =
        sendCode(std::string("AT+CLCK=\"") + facility + "\"," + mode + ",\"" + password + "\"");
    if (answer == CodeAnswer::Unanswered) return completeUnanswered(t);
    PinPukRetries retries = readRetriesLogged();
    const int payload = std::strcmp(facility, "SC") == 0 ? retries.pin : -1;
    completeWithInt(t, answer == CodeAnswer::Accepted ? RIL_E_SUCCESS : RIL_E_PASSWORD_INCORRECT, payload);
}

/* ------------------------------------------------------------------ SIM file access, phonebook */

namespace {

void completeSimIo(RIL_Token t, int sw1, int sw2, const char *simResponse)
{
    RIL_SIM_IO_Response sr{};
    sr.sw1 = sw1;
    sr.sw2 = sw2;
    sr.simResponse = const_cast<char *>(simResponse);
    RIL_onRequestComplete(t, RIL_E_SUCCESS, &sr, sizeof sr);
}

bool isPbLocation(int location)
{
    return location >= 1 && location <= PB_MAX_LOCATION;
}

/* IRA is what the modem starts with and the rest of the library writes its texts in. */
constexpr const char *kDefaultCharset = "IRA";

/* The character set in use before the phonebook selects its own. Asked once; a modem that
 * cannot say gets IRA back, and one that did not answer is asked again next time. */
std::string charsetInUse()
{
    if (!s_te_charset.empty()) return s_te_charset;
    ATResponseHandle response;
    int err = at_send_command_singleline("AT+CSCS?", kPrefixCscs, response.out());
    std::string charset;
    if (err >= 0 && response.ok() && parseCscsAnswer(response->p_intermediates->line, &charset)) {
        s_te_charset = charset;
        return s_te_charset;
    }
    RLOGE("[SIM]AT+CSCS? gave no character set: %s restored after the phonebook", kDefaultCharset);
    if (!at_unanswered(err)) s_te_charset = kDefaultCharset;
    return kDefaultCharset;
}

void selectCharset(const std::string &charset)
{
    const std::string command = "AT+CSCS=\"" + charset + "\"";
    at_send_command(command.c_str(), nullptr);
}

/* The phonebook's names in one character set for the commands of one operation, and the set in
 * use selected again afterwards: 27.007 §5.5 makes the set apply to every later text parameter,
 * the USSD strings, the service centre address and the operator names among them. The answers
 * to the selections are not judged: the set in use is selected again in any case. */
class PbCharsetScope {
  public:
    explicit PbCharsetScope(const char *charset)
    {
        if (charset == nullptr) return;
        restore_ = charsetInUse();
        if (restore_ == charset) {
            restore_.clear();
            return;
        }
        selectCharset(charset);
    }
    ~PbCharsetScope()
    {
        if (!restore_.empty()) selectCharset(restore_);
    }
    PbCharsetScope(const PbCharsetScope &) = delete;
    PbCharsetScope &operator=(const PbCharsetScope &) = delete;

  private:
    std::string restore_;
};

} // namespace

int judgeSupportJcpbr()
{
    static int s_jcpbr_support = -1;
    if (s_jcpbr_support == 0 || s_jcpbr_support == 1) return s_jcpbr_support;
    ATResponseHandle response;
    int err = at_send_command_singleline("AT+JCPBR=?", kPrefixJcpbr, response.out());
    /* No answer at all says nothing about the modem: asked again next time. */
    if (at_unanswered(err)) {
        RLOGE("judgeSupportJcpbr() AT+JCPBR=? unanswered");
        return kJcpbrUnanswered;
    }
    /* A model without the maker's phonebook command refuses its test: that is its answer,
     * no fault. */
    if (err < 0 || !response.ok()) {
        RLOGI("judgeSupportJcpbr() AT+JCPBR=? Failed");
        s_jcpbr_support = 0;
        return 0;
    }
    if (std::strcmp(response->finalResponse, "OK") == 0) s_jcpbr_support = 1;
    return s_jcpbr_support;
}

int getPbInfoWithCpbr(RIL_Token t)
{
    /* A new read of the file begins here: it sees the phonebook as the modem has it now. */
    dropPbReadAhead();
    ATResponseHandle response;
    bool answered = false;
    for (int attempt = 0; attempt < kCpbrRangeTries && !answered; ++attempt) {
        int err = at_send_command_singleline("AT+CPBR=?", kPrefixCpbr, response.out());
        answered = err >= 0 && response.ok();
        /* A closed channel answers no further try. */
        if (err == AT_ERROR_CHANNEL_CLOSED) break;
        /* The SIM may still be loading its phonebook into the modem: give it time. */
        if (!answered) platform_sleep_us(kCpbrRangeRetryUs);
    }
    if (!answered) {
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return -1;
    }
    const char *line = response->p_intermediates->line;
    RLOGD("line = %s", line);
    PbIndexRange range{};
    if (!parseCpbrRange(line, &range)) {
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return -1;
    }
    RLOGD("index1 = %d, index2 = %d", range.first, range.last);
    const std::string header = adnFileHeader(range.last - range.first + 1);
    if ((range.first == 0 && range.last == 0) || header.empty()) {
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return -1;
    }
    s_pb_last.store(range.last);
    completeSimIo(t, kSw1Ok, kSw2Ok, header.c_str());
    return 0;
}

namespace {

/* A read the modem failed or left unanswered. */
int completeFailedRead(int err, const ATResponseHandle &response, RIL_Token t)
{
    /* Only the modem's own word makes a location free: an answer without an entry, or
     * "not found". A lost or late answer says nothing about the location, and showing it
     * free would let the platform write a new contact over the one stored there. */
    const bool empty = err == AT_ERROR_INVALID_RESPONSE ||
                       (err == 0 && response && at_get_cme_error(response.get()) == kCmeNotFound);
    if (!empty) {
        RLOGE("CPBR failed");
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return -1;
    }
    /* An empty location is the phonebook's normal state (27.007 §8.12), no fault. */
    RLOGD("CPBR failed");
    completeSimIo(t, kSw1Ok, kSw2Ok, kEmptyAdnRecord);
    return -1;
}

/* The record of one location as the modem listed it. */
int completeWithSlot(int record, const PbSlot &slot, RIL_Token t)
{
    if (slot.state == PbSlot::Empty) {
        /* What a read of that one location gives: an answer without an entry. */
        RLOGD("CPBR failed");
        completeSimIo(t, kSw1Ok, kSw2Ok, kEmptyAdnRecord);
        return -1;
    }
    const bool parsed = slot.state == PbSlot::Filled;
    const PbEntry &entry = slot.entry;
    if (parsed) {
        std::string numberPart;
        RLOGD("CPBR,contact index = %d", entry.index);
        RLOGD("CPBR,contact_number = %s,strlen = %d", entry.number.c_str(), static_cast<int>(entry.number.size()));
        if (number_CpbrToCrsm(entry.number.c_str(), entry.type, numberPart))
            RLOGD("CPBR,contact_number_final = %s", numberPart.c_str());
        else
            RLOGE("[SIM]CPBR number or type does not fit the record (at most %d digits)", ADN_MAX_DIGITS);
        RLOGD("CPBR,contact_name = %s", entry.name.c_str());
    }
    /* A number that does not fit is not cut to another number, and the location is not shown
     * free: the read fails. So does a read whose name coding the modem left unanswered: the
     * name would be guessed. */
    const int jcpbr = parsed ? judgeSupportJcpbr() : 0;
    if (!parsed || jcpbr == kJcpbrUnanswered || !buildAdnRecord(entry, jcpbr == 1, sim_contact_buffer)) {
        RLOGE("CPBR parse failed!!!");
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return -1;
    }
    RLOGD("CPBR p1= %d,%s", record, sim_contact_buffer);
    completeSimIo(t, kSw1Ok, kSw2Ok, sim_contact_buffer);
    return 0;
}

/* The location as read ahead, when it was and is still current. */
const PbSlot *readAheadSlot(int record)
{
    const PbReadAhead &block = s_pb_read_ahead;
    if (block.slots.empty() || block.generation != s_pb_generation.load()) return nullptr;
    if (record < block.first || record - block.first >= static_cast<int>(block.slots.size())) return nullptr;
    if (std::chrono::steady_clock::now() - block.readAt >= platform_timeout(kPbReadAheadLifetimeUs)) return nullptr;
    const PbSlot &slot = block.slots[static_cast<size_t>(record - block.first)];
    return slot.state == PbSlot::Unreadable ? nullptr : &slot;
}

} // namespace

void dropPbReadAhead(bool forgetRange)
{
    s_pb_generation.fetch_add(1);
    if (forgetRange) s_pb_last.store(0);
}

int readPbWithCpbr(int record, RIL_Token t)
{
    if (!isPbLocation(record)) {
        RLOGE("CPBR record %d out of range", record);
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return -1;
    }
    if (const PbSlot *slot = readAheadSlot(record)) return completeWithSlot(record, *slot, t);

    /* 27.007 §8.12: a range read lists every filled location of the range. */
    const int known = s_pb_last.load();
    const int last = std::max(record, std::min(record + kPbReadAheadRecords - 1, known > 0 ? known : PB_MAX_LOCATION));
    const std::string command = "AT+CPBR=" + std::to_string(record) + "," + std::to_string(last);
    const unsigned generation = s_pb_generation.load();
    const auto sentAt = std::chrono::steady_clock::now();
    ATResponseHandle response;
    int err;
    bool single = false;
    {
        /* The names come as UCS2 hex text. */
        PbCharsetScope ucs2("UCS2");
        err = at_send_command_multiline(command.c_str(), kPrefixCpbr, response.out());
        /* Without GET RESPONSE the range may reach past the phonebook's end, which the modem
         * refuses as a whole: the location alone is read then. */
        if (known == 0 && last > record && err == 0 && !response.ok() &&
            at_get_cme_error(response.get()) != kCmeNotFound) {
            single = true;
            const std::string one = "AT+CPBR=" + std::to_string(record);
            err = at_send_command_singleline(one.c_str(), kPrefixCpbr, response.out());
        }
    }
    if (err != 0 || !response.ok()) return completeFailedRead(err, response, t);
    if (single) {
        PbSlot slot{PbSlot::Unreadable, {}};
        if (parseCpbrEntry(response->p_intermediates->line, &slot.entry)) slot.state = PbSlot::Filled;
        return completeWithSlot(record, slot, t);
    }
    PbReadAhead block;
    block.generation = generation;
    block.first = record;
    block.slots = parseCpbrBlock(response->p_intermediates, record, last);
    block.readAt = sentAt;
    if (block.slots.empty()) block.slots.push_back(PbSlot{PbSlot::Unreadable, {}});
    s_pb_read_ahead = std::move(block);
    return completeWithSlot(record, s_pb_read_ahead.slots.front(), t);
}

int updatePbWithCpbr(void *data, size_t, RIL_Token t)
{
    /* Whatever the write's outcome: a refused one may still have changed the location. */
    dropPbReadAhead();
    const RIL_SIM_IO *io = static_cast<const RIL_SIM_IO *>(data);
    PbWrite write{};
    const bool valid = parseAdnRecordForWrite(io->data, &write) &&
                       (write.erase ? isPbLocation(io->p1) : (isPbLocation(io->p1) || io->p1 == -1));
    if (!valid) {
        RLOGE("CPBW refused: record or location malformed");
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return -1;
    }
    std::string command;
    /* An erase and an empty name carry no text. */
    const char *charset = nullptr;
    if (write.erase) {
        command = "AT+CPBW=" + std::to_string(io->p1);
    } else {
        RLOGD("+++++framework data = %s ", io->data);
        if (!write.name.empty()) charset = write.ucs2 ? "UCS2" : "IRA";
        RLOGD("CPBW para name = %s", write.name.c_str());
        RLOGD("CPBW para number = %s, type = %d", write.number.c_str(), write.type);
        const std::string location = io->p1 == -1 ? std::string() : std::to_string(io->p1);
        command = "AT+CPBW=" + location + ",\"" + write.number + "\"," + std::to_string(write.type) + ",\"" +
                  write.name + "\"";
    }
    PbCharsetScope scope(charset);
    ATResponseHandle response;
    int err = at_send_command(command.c_str(), response.out());
    if (err >= 0 && response.ok()) {
        completeSimIo(t, kSw1Ok, kSw2Ok, nullptr);
        return 0;
    }
    RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
    return -1;
}

int dealWithPbFile(void *data, size_t datalen, RIL_Token t)
{
    const RIL_SIM_IO *io = static_cast<const RIL_SIM_IO *>(data);
    switch (io->command) {
    case kSimCommandGetResponse: getPbInfoWithCpbr(t); return 0;
    case kSimCommandReadRecord: readPbWithCpbr(io->p1, t); return 0;
    case kSimCommandUpdateRecord: updatePbWithCpbr(data, datalen, t); return 0;
    default: return -1;
    }
}

/* The parameters of "AT+CRSM" (27.007 §8.18): a command and P1-P3 of one byte each
 * (51.011 §9.2), a file identifier of two, and data as hex text. */
bool isCrsmRequest(const RIL_SIM_IO &io)
{
    auto isByte = [](int v) { return v >= 0 && v <= 0xff; };
    return isByte(io.command) && io.fileid >= 0 && io.fileid <= 0xffff && isByte(io.p1) && isByte(io.p2) &&
           isByte(io.p3) && (io.data == nullptr || io.data[0] == '\0' || isHexPdu(io.data, 0xff));
}

void requestSIM_IO(void *data, size_t datalen, RIL_Token t)
{
    if (data == nullptr || datalen < sizeof(RIL_SIM_IO)) {
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    const RIL_SIM_IO *io = static_cast<const RIL_SIM_IO *>(data);
    if (io->fileid == EF_ADN_FILE_ID && dealWithPbFile(data, datalen, t) == 0) return;

    if (!isCrsmRequest(*io)) {
        RLOGE("[SIM]SIM IO refused: parameters out of range or data not hex");
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    std::string command = "AT+CRSM=" + std::to_string(io->command) + "," + std::to_string(io->fileid) + "," +
                          std::to_string(io->p1) + "," + std::to_string(io->p2) + "," + std::to_string(io->p3);
    /* Empty data is no data: a trailing comma would give the modem an empty parameter. */
    if (io->data != nullptr && io->data[0] != '\0') command += std::string(",") + io->data;

    ATResponseHandle response;
    int err = at_send_command_singleline(command.c_str(), kPrefixCrsm, response.out());
    CrsmAnswer answer{};
    if (err < 0 || !response.ok() || !parseCrsmLine(response->p_intermediates->line, &answer)) {
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    completeSimIo(t, answer.sw1, answer.sw2, answer.hasResponse ? answer.response.c_str() : nullptr);
}

/* ------------------------------------------------------------------ module tables */

namespace {

const RequestRow kSimRequests[] = {
    {RIL_REQUEST_ENTER_SIM_PIN, requestEnterSimPin},
    {RIL_REQUEST_ENTER_SIM_PUK, requestEnterSimPuk},
    {RIL_REQUEST_CHANGE_SIM_PIN, requestChangeSimPin},
    {RIL_REQUEST_QUERY_FACILITY_LOCK, requestQueryFacilityLock},
    {RIL_REQUEST_SET_FACILITY_LOCK, requestSetFacilityLock},
    {RIL_REQUEST_SIM_IO, requestSIM_IO},
};

} // namespace

extern const RilModule sim_module = {"sim", rowsOf(kSimRequests), {nullptr, 0}};

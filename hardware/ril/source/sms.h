/*
 * Short messages: sending, storing, deleting and acknowledging messages, the service centre
 * address, the read-out of announced and unread messages, and cell broadcast configuration.
 */
#ifndef SMS_H
#define SMS_H

#include "ril_common.h"

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

/* ------------------------------------------------------------------ pending message kinds */

/* The kind of an announced message, kept from its announcement until its read answer. */
typedef enum {
    OMBRIX_SMS_GENERAL = 0,     /* "+CMTI:" */
    OMBRIX_SMS_SEND_REPORT = 1, /* "+CDSI:" */
    OMBRIX_SMS_BROADCAST = 2,   /* "+CBMI:" */
    OMBRIX_SMS_NON = 10
} SMS_Type;

constexpr int kSmsTypeSlots = 30;

/* The ring of announced kinds: an announcement's action fills slot in_index % 30 for each read
 * it queues; the read of that message (event thread) moves out_index on when it is done. The
 * queued read carries its kind itself, so more than 30 waiting reads keep their kinds. Slots
 * and counters are atomic, so each side sees whole values. */
extern std::atomic<SMS_Type> sms_type_array[kSmsTypeSlots];
extern std::atomic<int> in_index;
extern std::atomic<int> out_index;

/* ------------------------------------------------------------------ steps and actions */

/* SIM-ready step: message storage in the modem, new-message indications, the unread sweep. */
void setSMSInit();

/* Reports and deletes every unread message in storage; 0 on success. Event thread only. */
int GetUnreadSms();

/* Reader thread: a "+CMTI:", "+CDSI:" or "+CBMI:" announcement. */
void onNewSmsNotification(const char *line);
/* Where the modem's lines are sorted: the PDU line that followed a "+CMGR:" read answer (null
 * when there was none). Reported only as the answer of the read running, and only as hex. */
void onNewSmsArrived(const char *pdu);
/* Timed callback (event thread): reads and deletes the first announced message waiting for its
 * read, 3 s or more after its announcement, and schedules the next read; `param` is unused. */
void receiveSMS(void *param);
/* One pair of the sweep: reports the PDU and sets *index; 0, or -1 when the header is unusable. */
int ParseUnreadSms(const char *header, const char *pdu, int *index);

/* ------------------------------------------------------------------ pure parsers of modem text */

int HexCharToInt(char c);

/* True for an SMSC address as the daemon types it: an optional '+', then 1 to 20 of the
 * digits and '*' '#' (24.011 §8.2.5.1: ten octets of semi-octets). */
bool isSmscAddress(const char *text);

/* "+CMGS: <mr>[,<ackpdu>]": 0 and the message reference, -1 when unparsable. */
int parseMessageReference(const char *line, int *messageRef);
/* "+CSCA: <sca>,<tosca>": 0 and the address, -1 when unparsable. */
int parseSmscAnswer(const char *line, std::string &address);

/* The kind an announcement line stands for, or OMBRIX_SMS_NON when it is none. */
SMS_Type smsTypeOfAnnouncement(const char *line);
/* "+CMTI: <mem>,<index>": 0 and the location; -1 no storage name, -2 no location. */
int parseNewSmsLocation(const char *line, int *location);

/* A status report as the platform takes it: the modem's service centre field and first octet
 * replaced by a fixed centre and first octet 06. */
std::string statusReportForPlatform(std::string_view pdu);

/* "+CMGL: <index>,...": 0 and the index; -1 no ':', -2 no index. */
int parseUnreadSmsIndex(const char *header, int *index);

/* One listed message: its "+CMGL:" header and its PDU line. */
struct UnreadSmsPair {
    const char *header;
    const char *pdu;
};
/* The messages of an "AT+CMGL" answer: each "+CMGL:" header with the hex PDU line after it.
 * Lines that belong to no message (unsolicited reports the list command took in) are passed
 * over, and a header without its PDU is dropped. */
std::vector<UnreadSmsPair> pairUnreadSmsLines(const std::vector<const char *> &lines);

/* ------------------------------------------------------------------ cell broadcast lists */

/* Entries of a "+CSCB:" list: commas followed by another character, plus one. */
int numbercaculatebycomma(std::string_view list);
/* The next token of a list at *cursor (quoted, or up to the next comma); false at the end. */
bool Ombrix_nextTok(std::string_view &cursor, std::string &token);
/* "+CSCB: <mode>,<mids>,<dcss>": 0 and the three values, -1 when unparsable. */
int parseBroadcastConfig(const char *line, int *mode, std::string &mids, std::string &dcss);
/* Fills `count` records (preset to -1) from the two lists; selected is mode XOR 1. */
void makeBSC(RIL_GSM_BroadcastSmsConfigInfo *records, int count, std::string_view mids, std::string_view dcss,
             int mode);

/* List editing on whole entries of a list whose every entry ends in a comma. */
std::string substrsep(std::string_view &cursor, std::string_view entry);
std::string removefromstr(std::string_view entry, std::string_view list);
std::string addtostr(std::string_view entry, std::string_view list);
/* Applies the records to the identifier list: -1 when no identifier is left, else 0. */
int createnewMIDSS(const RIL_GSM_BroadcastSmsConfigInfo *const *records, size_t count, std::string_view current,
                   std::string &result);
/* The same for the coding scheme list, which may end up empty. */
void createnewDICSS(const RIL_GSM_BroadcastSmsConfigInfo *const *records, size_t count, std::string_view current,
                    std::string &result);
/* True for at most 100 records, every one that edits the lists holding identifiers 0..65535
 * and coding schemes 0..255, each range in order. */
bool broadcastRecordsValid(const RIL_GSM_BroadcastSmsConfigInfo *const *records, size_t count);

#endif

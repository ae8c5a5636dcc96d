/*
 * SIM services: PIN and PUK entry and change, facility locks with the modem's retry counters,
 * SIM file access and the SIM phonebook file served from the modem's phonebook commands.
 */
#ifndef SIM_H
#define SIM_H

#include "atchannel.h"
#include "ril_common.h"

#include <string>
#include <vector>

/* EF_ADN, the abbreviated dialling numbers file (3GPP TS 51.011 §10.5.1). */
#define EF_ADN_FILE_ID 0x6F3A
/* One ADN record as the platform sees it: 28 bytes, 56 hex characters. */
#define ADN_RECORD_BYTES 28
#define ADN_RECORD_CHARS 56
/* The alpha identifier occupies the first 14 bytes; the number part the last 14. */
#define ADN_ALPHA_CHARS 28
/* The dialling number of a record is 10 bytes, two digits a byte, and its length byte counts at
 * most 11 with the type (51.011 §10.5.1); longer numbers need extension records, which the
 * phonebook commands do not fill. */
#define ADN_MAX_NUMBER_BYTES 10
#define ADN_MAX_DIGITS (2 * ADN_MAX_NUMBER_BYTES)
/* Highest phonebook location the modem's commands take. */
#define PB_MAX_LOCATION 65535

/* An unused record: every byte 0xFF. */
extern const char kEmptyAdnRecord[ADN_RECORD_CHARS + 1];

/* ---- pure parsers and converters of the modem's SIM and phonebook answers (sim_records) ---- */

/* True when every character is a hex digit (the empty text too). */
bool isHexText(const std::string &s);

/* "+JPINPUK: <pin retries>,<puk retries>" (the PIN counter first). */
struct PinPukRetries {
    int pin;
    int puk;
};
bool parsePinPukRetries(const char *line, PinPukRetries *out);

/* "+CLCK: <status>[,<class>]": the lock status of a facility (27.007 §7.4). */
bool parseClckStatus(const char *line, int *status);

/* "+CRSM: <sw1>,<sw2>[,<response>]" (27.007 §8.18). */
struct CrsmAnswer {
    int sw1;
    int sw2;
    bool hasResponse;
    std::string response;
};
bool parseCrsmLine(const char *line, CrsmAnswer *out);

/* "+CPBR: (<first>-<last>),<nlength>,<tlength>": the phonebook's index range (27.007 §8.12). */
struct PbIndexRange {
    int first;
    int last;
};
bool parseCpbrRange(const char *line, PbIndexRange *out);

/* "+CPBR: <index>,<number>,<type>,<text>": one phonebook entry. */
struct PbEntry {
    int index;
    std::string number;
    int type;
    std::string name;
};
bool parseCpbrEntry(const char *line, PbEntry *out);

/* One location of the answer to a range read "AT+CPBR=<first>,<last>" (27.007 §8.12), which
 * lists every filled location of the range: an unlisted one is empty. A location whose line
 * does not parse, or is listed twice, is unreadable; so is every unlisted one when a line's
 * location cannot be read at all, since that line may be its. Lines for locations outside the
 * range are ignored. */
struct PbSlot {
    enum State { Empty, Filled, Unreadable } state;
    PbEntry entry; /* when Filled */
};
/* The slots of first..last, in order, from the answer's lines. */
std::vector<PbSlot> parseCpbrBlock(const ATLine *lines, int first, int last);

/* The number part of an ADN record from a phonebook number: "%02x%02x" length and type, then
 * the digits in swapped BCD ("*" and "#" as the nibbles A and B of 3GPP TS 24.008 table
 * 10.5.118; "+" is carried by the type, other characters are dropped). Fails, leaving out
 * alone, when the number has more than ADN_MAX_DIGITS digits or the type is not one byte. */
bool number_CpbrToCrsm(const char *number, int type, std::string &out);

/* The reverse: the digits and the type from a record's number part (from character 28 on).
 * Nothing is done for a null text. */
void number_CrsmToCpbr(const char *numberPart, std::string &digits, int *type);

/* Reduces UCS2 hex text to single-byte hex text when every character is below U+0100
 * ("00410042" -> "4142"); returns 1 then, 0 (text unchanged) otherwise. */
int UCS2_To_ASCII(std::string &text);

/* The 56-character ADN record for a phonebook entry. `nameIsAlpha` says the modem already gives
 * names coded as the record's alpha identifier. Fails when the entry cannot be shown without
 * changing it (a name that is not hex text, a number that does not fit). */
bool buildAdnRecord(const PbEntry &entry, bool nameIsAlpha, char record[ADN_RECORD_CHARS + 1]);

/* What an ADN record written by the platform asks of the phonebook. */
struct PbWrite {
    bool erase;         /* neither name nor number: the location is erased */
    bool ucs2;          /* the name is UCS2 hex text (else single-byte characters) */
    std::string name;   /* as the "AT+CPBW" text parameter */
    std::string number; /* dialling digits, "*" and "#" */
    int type;
};
/* Fails for a record that is not 56 hex characters, or whose name or number cannot be passed
 * to the modem as they are. A length byte 0xFF is a record without a number. */
bool parseAdnRecordForWrite(const char *record, PbWrite *out);

/* "+CSCS: <chset>" (27.007 §5.5): the TE character set in use, when its name is one that can go
 * back into "AT+CSCS=" as it is. */
bool parseCscsAnswer(const char *line, std::string *charset);

/* The EF header of a GET RESPONSE for a phonebook of `count` records (3GPP TS 51.011 §9.2.1);
 * empty when the file size does not fit the header's two bytes. */
std::string adnFileHeader(int count);

/* ---- checks of the daemon's texts before they go into a command (sim) ---- */

/* A PIN: 4 to 8 digits. */
bool isPinText(const char *s);
/* A PUK: 8 digits. */
bool isPukText(const char *s);
/* A facility code of 27.007 §7.4: two letters. */
bool isFacilityCode(const char *s);
/* A password for a quoted parameter: at most 16 printable characters, no quote, backslash or
 * semicolon. */
bool isQuotablePassword(const char *s);
/* SIM IO parameters that fit "AT+CRSM": bytes, a two-byte file and hex data of 255 bytes at most. */
bool isCrsmRequest(const RIL_SIM_IO &io);

/* ---- the retry counters, the handlers and the phonebook operations ---- */

/* Reads "AT+JPINPUK=?" into the two places and publishes them as "ril.sim.pin.retry.numbers"
 * and "ril.sim.puk.retry.numbers"; 0 on success, -1 (places and properties untouched) on
 * failure. */
int GetPinPukRetryNumbers(int *pukRetries, int *pinRetries);

void requestEnterSimPin(void *data, size_t datalen, RIL_Token t);
void requestEnterSimPuk(void *data, size_t datalen, RIL_Token t);
void requestChangeSimPin(void *data, size_t datalen, RIL_Token t);
void requestQueryFacilityLock(void *data, size_t datalen, RIL_Token t);
void requestSetFacilityLock(void *data, size_t datalen, RIL_Token t);
void requestSIM_IO(void *data, size_t datalen, RIL_Token t);

/* EF_ADN served from the phonebook: 0 when the command was one of GET RESPONSE, READ RECORD
 * and UPDATE RECORD (the request is then completed), -1 otherwise. */
int dealWithPbFile(void *data, size_t datalen, RIL_Token t);
/* Each completes the request; 0 on success, -1 on failure. */
int getPbInfoWithCpbr(RIL_Token t);
int readPbWithCpbr(int record, RIL_Token t);
int updatePbWithCpbr(void *data, size_t datalen, RIL_Token t);
/* Forgets the phonebook records read ahead (and, with `forgetRange`, the phonebook's index range
 * as GET RESPONSE found it): called whenever the phonebook may have changed behind them (a
 * write, an OEM command, a SIM or radio state change, the channel's initialisation). Safe on any
 * thread. */
void dropPbReadAhead(bool forgetRange = false);
/* 1 when the modem has "+JCPBR" (its names then come coded as alpha identifiers), 0 when not
 * (asked once, never again), -1 while its answer was neither, kJcpbrUnanswered when it gave
 * none (asked again next time). */
constexpr int kJcpbrUnanswered = -2;
int judgeSupportJcpbr();

#endif

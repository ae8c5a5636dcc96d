/*
 * What the library's modules share: the daemon's callbacks, the radio state, the property
 * wrapper, the named delays, the log helpers, and the rows through which each module hands the
 * dispatcher its requests and the router its unsolicited lines.
 */
#ifndef RIL_COMMON_H
#define RIL_COMMON_H

#include <android/log.h>
#include <cutils/properties.h>
#include <telephony/ril.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/time.h>

#define RLOGD(...) __android_log_print(ANDROID_LOG_DEBUG, "RIL", __VA_ARGS__)
#define RLOGI(...) __android_log_print(ANDROID_LOG_INFO, "RIL", __VA_ARGS__)
#define RLOGW(...) __android_log_print(ANDROID_LOG_WARN, "RIL", __VA_ARGS__)
#define RLOGE(...) __android_log_print(ANDROID_LOG_ERROR, "RIL", __VA_ARGS__)

/* The daemon's callbacks, kept by RIL_Init for the life of the process. */
extern const struct RIL_Env *s_rilenv;

inline void RIL_onRequestComplete(RIL_Token t, RIL_Errno e, void *response, size_t responselen)
{
    s_rilenv->OnRequestComplete(t, e, response, responselen);
}

inline void RIL_onUnsolicitedResponse(int unsolResponse, const void *data, size_t datalen)
{
    s_rilenv->OnUnsolicitedResponse(unsolResponse, data, datalen);
}

inline void RIL_requestTimedCallback(RIL_TimedCallback callback, void *param,
                                     const struct timeval *relativeTime)
{
    s_rilenv->RequestTimedCallback(callback, param, relativeTime);
}

/* Named delays for RequestTimedCallback. */
extern const struct timeval TIMEVAL_SIMPOLL;       /* 1 s */
extern const struct timeval TIMEVAL_STK_DELAY;     /* 1 s */
extern const struct timeval TIMEVAL_CALLSTATEPOLL; /* 0.5 s */
extern struct timeval TIMEVAL_DELAYINIT;           /* "gsm.ril.delay" seconds */

/* The radio state: stored on the daemon's event thread, read there and by the unsolicited
 * actions (on the channel's reader thread, or a sender's), so it is atomic and every reader
 * sees a whole, current value. */
extern std::atomic<RIL_RadioState> sState;
void setRadioState(RIL_RadioState newState);

/* SIM card states as the modem's "+CPIN?" answer and the card status record see them. */
typedef enum {
    SIM_ABSENT = 0,
    SIM_NOT_READY = 1,
    SIM_READY = 2,
    SIM_PIN = 3,
    SIM_PUK = 4,
    SIM_NETWORK_PERSONALIZATION = 5
} SIM_Status;

/* Asks the modem for the card's state; SIM_NOT_READY while the radio is off or unavailable,
 * and when the modem gave no answer (then *unanswered, when given, is set). */
SIM_Status getSIMStatus(bool *unanswered = nullptr);
/* The modem's "+CFUN?" answer: 1 radio on, 0 off, -1 no usable answer. */
int isRadioOn();
/* The initialisation sequence: after every opening, and again after a PIN or PUK is accepted.
 * A timed callback; the argument is not used. */
void initializeCallback(void *param);

/* AT and data port paths (the system property value size). */
extern char s_device_path[PROPERTY_VALUE_MAX];
extern char s_data_device_path[PROPERTY_VALUE_MAX];

/* The latest SIM toolkit main-menu command of the modem (4096 characters and the NUL): written
 * by an unsolicited action, read at SIM ready on the event thread, so both hold the lock. */
extern char s_set_up_menu[4097];
extern std::mutex &s_set_up_menu_mutex;

/* 0 while a channel is open, 1 once the time-out path closed it; forces the radio state to
 * unavailable while set. */
extern std::atomic<int> s_closed;

/* Connection loop: the AT tty's line settings and the channel's two callbacks. */
int setUartPara(int fd);
void waitForClose();
void onATTimeout();
void onATReaderClosed();

/* Copies text into a fixed buffer of `size` bytes, cut to fit and always terminated. */
inline void copyPath(char *dst, size_t size, std::string_view src)
{
    const size_t n = src.size() < size - 1 ? src.size() : size - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

/* Every property write of the library: up to five tries, 300 ms apart. */
int ril_property_set(const char *name, const char *value);

/* ------------------------------------------------------------------ module tables */

/* A request handler completes its token exactly once before it returns. */
typedef void (*RequestHandler)(void *data, size_t datalen, RIL_Token t);
/* For handlers that serve several request codes and must tell them apart. */
typedef void (*CodedRequestHandler)(int request, void *data, size_t datalen, RIL_Token t);

struct RequestRow {
    int request;
    RequestHandler handler;
    CodedRequestHandler codedHandler;

    constexpr RequestRow(int code, RequestHandler h) : request(code), handler(h), codedHandler(nullptr) {}
    constexpr RequestRow(int code, CodedRequestHandler h) : request(code), handler(nullptr), codedHandler(h) {}
};

/* An unsolicited line whose text starts with `prefix`, handed to the owning module on the thread
 * that sorts the modem's lines (the channel's reader, or a sender reading its answer) with the
 * channel's command lock held: the action must not send AT commands (it schedules such work
 * with RIL_requestTimedCallback). `sms_pdu` is the line that followed a
 * message read-out, otherwise null. */
typedef void (*UnsolAction)(const char *line, const char *sms_pdu);

struct UnsolRoute {
    const char *prefix;
    UnsolAction action;
};

/* A module's rows: a pointer into its own constant table and the row count. */
template <typename Row> struct RowList {
    const Row *rows;
    size_t count;
    const Row *begin() const { return rows; }
    const Row *end() const { return rows + count; }
};

template <typename Row, size_t N> constexpr RowList<Row> rowsOf(const Row (&table)[N])
{
    return RowList<Row>{table, N};
}

/* What one module of the library serves. */
struct RilModule {
    const char *name;
    RowList<RequestRow> requests;
    RowList<UnsolRoute> routes;
};

/* Every module in the order the dispatcher and the router look at them, the entry's own first. */
RowList<const RilModule *> rilModules();

/* The modules, each defined next to its handlers. */
extern const RilModule sim_module;
extern const RilModule sms_module;
extern const RilModule voice_module;
extern const RilModule other_function_module;
extern const RilModule other_function_clip_module; /* the CLIP query, in a file of its own */
extern const RilModule other_function_identity_module; /* identity queries and the OEM string hook */
extern const RilModule network_module;
extern const RilModule network_data_module; /* the network module's packet data file */

/* SIM-ready steps of the modules (run in the order reference-ril lists them). */
void setSTKInit();      /* other_function: the stored toolkit main menu */
void setAudioChannel(); /* voice: the audio channel from "ril.audio.switch" */
void setRILLockInit();  /* network: the data call lock property */

/* The PPP watchdog's thread body (network/data): reports the loss of an established link. */
void *checkppp(void *param);

/* ------------------------------------------------------------------ text encodings (other_function) */

/* Hexadecimal text (two characters per byte, high half first) and UCS2 (16-bit characters, high
 * byte first) as the modem writes them, turned into the UTF-8 the daemon expects. Pure: no
 * state, no allocation; bad arguments give a zero result. Sizes are byte counts. */
extern const char s_chSemiByteToCharMap[16]; /* "0123456789ABCDEF" */

/* The byte two hex characters denote; both cases of the letters are read. */
std::uint8_t SemiByteCharsToByte(char chHigh, char chLow);
/* 1, 2 or 3: the UTF-8 length of one UCS2 character. */
int UCS2ToUTF8CharRequiredBytes(std::uint16_t inUCS2Char);
/* UTF-8 bytes for the whole buffer plus 1 for the terminator (an odd last byte is ignored; a
 * surrogate pair counts 4, a surrogate alone 3, as U+FFFD); 0 for no buffer, size 0, or a size
 * 16 bits cannot hold. */
std::uint16_t UCS2ToUTF8RequiredBytes(const std::uint8_t *inUCS2Buffer, std::uint16_t inUCS2BufferSize);
/* Writes one character and a NUL after it: n + 1 bytes, while only n are compared with
 * bufferSize (keep one in reserve). Returns n, or 0 (nothing written) when it does not fit. A
 * surrogate, which is half a character, is written as U+FFFD. */
std::uint16_t UCS2ToUTF8Char(std::uint16_t inUCS2Char, std::uint8_t *outUTF8Buffer, std::uint16_t bufferSize);
/* Converts as many characters as fit (one that does not is skipped) and terminates the output;
 * a surrogate pair becomes one four-byte sequence, so the output is always UTF-8. Returns the
 * bytes used including the terminator, 0 when a buffer is missing or a size is 0. */
std::uint16_t UCS2ToUTF8(const std::uint8_t *inUCS2Buffer, std::uint16_t inUCS2BufferSize,
                         std::uint8_t *outUTF8Buffer, std::uint16_t outUTF8BufferSize);
/* Writes szIn as quoted upper-case hex text ("4142" for AB, with the quotes) and a NUL at
 * *szOut, leaving *szOut on the NUL; 1, or 0 with nothing written when the 2L + 3 bytes do not
 * fit before szOutEnd (one past the end of the output space). */
int gsmToGsmHex(const char *szIn, char **szOut, const char *szOutEnd);

/* ------------------------------------------------------------------ SIM toolkit and USSD (other_function) */

/* Pure readers of the toolkit's and USSD's texts, for the module's handlers and their tests. */

/* The proactive command in a toolkit line: the text from its first "D0" to the end, or null. */
const char *proactiveCommandText(const char *line);

/* The item an envelope selects (TS 102.223 MENU SELECTION: D3, length, 82 02 01 81, 90 01, the
 * item), read at position 16, or 18 after the two-byte length form "81"; -1 when the text ends
 * before the item or the item is not hex. */
int envelopeMenuItem(const char *envelope);

/* What a terminal response asks of the modem. */
enum class TerminalResponseKind {
    Nothing,    /* nothing to send */
    Refused,    /* malformed or unsafe input text: nothing sent, the request fails */
    SelectItem, /* command: "AT+JSELI=<item>" */
    Input,      /* command: "AT+JINPR=<code>,<text>" */
    Performed,  /* bare general result 00: "AT+JDISTR" after a display text or input */
    UserEnded,  /* bare general result 10: "AT+JBK=1" after a display text or input */
    Backward,   /* bare general result 11: "AT+JBK=1" */
    NoResponse  /* bare general result 12: the session ends */
};

struct TerminalResponsePlan {
    TerminalResponseKind kind = TerminalResponseKind::Nothing;
    std::string command; /* for SelectItem and Input */
    int inputGroups = 0; /* UCS2 input: the characters written */
};

/* Reads a terminal response (hex text: command details 0-9, device identities 10-17, result
 * header 18-21, general result 22-23, further objects from 24). `codeFlag` is the input code
 * of the latest get-input command; '2' allows 8-bit input text. */
TerminalResponsePlan planTerminalResponse(const char *text, char codeFlag);

/* USSD text as the modem gives it (hex, coding scheme `dcs` of 23.038) decoded for the daemon:
 * 1 and the text, always UTF-8 (a byte of another character set becomes U+FFFD), or 0 (refused
 * scheme, empty UCS2 text) with szOut emptied. */
int enCodeUssdStr(std::uint8_t dcs, const char *szIn, std::string *szOut);

/* One "+CUSD: <m>[,<str>[,<dcs>]]" line (27.007 §7.15). */
struct UssdReport {
    int type = 0;         /* <m> as given */
    bool hasText = false; /* a <str> field was present */
    bool decoded = false; /* the text is decoded; otherwise it is the raw hex */
    std::string text;
};
/* 0 and the report; -1 without a ':', -2 without a readable <m>. */
int parseUssdReport(const char *line, UssdReport *report);

/* True for text that can stand inside a quoted AT parameter: no quote, no semicolon, no
 * backslash (a hex escape, V.250 §5.4.2.2), no control character. */
bool isSafeQuotedParameter(const char *text);
/* True for a USSD string the modem can send: a safe quoted parameter, not empty (no USSD
 * operation carries an empty string, 24.090 §2), at most 182 characters of the default
 * alphabet (23.038 §6.1.2.3). */
bool isUssdString(const char *text);

/* The text of a request whose data is one string, ending at its terminator or at the data's
 * end, whichever is first: a text without a terminator is never read past. Null when there
 * is no data. */
std::optional<std::string> requestText(const void *data, size_t datalen);

/* True for a non-empty run of hex digits of even length (whole bytes), at most maxOctets
 * octets: a PDU, APDU data or a toolkit text as the daemon hands them over (sms). */
bool isHexPdu(const char *text, size_t maxOctets);

/* True for an OEM hook command that stays one command line: no CR, LF, Ctrl-Z or ESC
 * (other_function_identity). */
bool isOneCommandLine(const char *command);
/* True for a command line holding a command the modem answers with the message prompt (+CMGS,
 * +CMGW, +CMGC, or +CNMA announcing a PDU), in any case and with blanks in its name, outside
 * quotes (other_function_identity). */
bool opensMessagePrompt(const char *command);

#endif

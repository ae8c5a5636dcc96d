/*
 * The AT command channel (one command at a time on the modem's AT tty, every line sorted into
 * final, intermediate or unsolicited: by a reader thread, or by a command's sender while it waits
 * for its answer) and the response tokenizer.
 */
#ifndef ATCHANNEL_H
#define ATCHANNEL_H

#include <cstdint>

#define AT_ERROR_GENERIC -1
#define AT_ERROR_COMMAND_PENDING -2
#define AT_ERROR_CHANNEL_CLOSED -3
#define AT_ERROR_TIMEOUT -4
#define AT_ERROR_INVALID_THREAD -5
#define AT_ERROR_INVALID_RESPONSE -6

typedef enum {
    NO_RESULT = 0,           /* no intermediate lines */
    NUMERIC = 1,             /* one line starting with a digit */
    SINGLELINE = 2,          /* one line starting with the prefix */
    MULTILINE = 3,           /* every line starting with the prefix */
    MULTILINE_NO_PREFIX = 4, /* every line but message announcements */
    NO_RESPONSE = 5,         /* none; non-final lines are unsolicited */
    STRING = 6               /* one line starting with a digit or a letter */
} ATCommandType;

typedef struct ATLine {
    struct ATLine *p_next;
    char *line;
} ATLine;

typedef struct {
    int success;           /* 1 after a success final line, 0 after an error one */
    char *finalResponse;   /* e.g. "OK", "+CME ERROR: 10" */
    ATLine *p_intermediates;
} ATResponse;

/* Every other value is the number a "+CME ERROR:" line carries, hence the int base. */
typedef enum : int {
    CME_ERROR_NON_CME = -1,
    CME_SUCCESS = 0,
    CME_SIM_NOT_INSERTED = 10
} AT_CME_Error;

/* line: one unsolicited line; sms_pdu: the line that followed a "+CMGR:" / "+CCMGR:" line,
 * otherwise null. Both are valid only during the call. */
typedef void (*ATUnsolHandler)(const char *line, const char *sms_pdu);

int at_open(int fd, ATUnsolHandler h);
void at_close();
void at_set_on_timeout(void (*onTimeout)(void));
void at_set_on_reader_closed(void (*onClose)(void));

int at_send_command_full(const char *command, ATCommandType type, const char *responsePrefix,
                         const char *smspdu, std::int64_t timeoutMsec, ATResponse **pp_outResponse);
int at_send_command(const char *command, ATResponse **pp_outResponse);
int at_send_command_timeout(const char *command, std::int64_t timeoutMsec, ATResponse **pp_outResponse);
int at_send_command_no_response(const char *command, ATCommandType type);
int at_send_command_numeric(const char *command, ATResponse **pp_outResponse);
int at_send_command_singleline(const char *command, const char *responsePrefix,
                               ATResponse **pp_outResponse);
int at_send_command_singleline_timeout(const char *command, const char *responsePrefix,
                                       std::int64_t timeoutMsec, ATResponse **pp_outResponse);
int at_send_command_string(const char *command, ATResponse **pp_outResponse);
int at_send_command_sms(const char *command, const char *pdu, const char *responsePrefix,
                        ATResponse **pp_outResponse);
int at_send_command_multiline(const char *command, const char *responsePrefix,
                              ATResponse **pp_outResponse);
int at_send_command_multiline_no_prefix(const char *command, ATResponse **pp_outResponse);

/* True when a sender's result means the modem gave no answer at all (a time-out, a closed
 * channel, a failed write), as against an answer the caller cannot use. */
inline bool at_unanswered(int err)
{
    return err < 0 && err != AT_ERROR_INVALID_RESPONSE;
}

int at_handshake();
void at_response_free(ATResponse *p_response);
AT_CME_Error at_get_cme_error(const ATResponse *p_response);

/* Tokenizer: the functions write NUL bytes into the line, so callers pass a writable copy. */
int strStartsWith(const char *line, const char *prefix);
int at_tok_start(char **p_cur);
int at_tok_nextint(char **p_cur, int *p_out);
int at_tok_nexthexint(char **p_cur, int *p_out);
int at_tok_nextbool(char **p_cur, char *p_out);
int at_tok_nextstr(char **p_cur, char **out);
int at_tok_hasmore(char **p_cur);

/*
 * Owns the ATResponse a sender hands back, so no path leaks it:
 *     ATResponseHandle resp;
 *     int err = at_send_command_singleline("AT+CPIN?", "+CPIN:", resp.out());
 */
class ATResponseHandle {
  public:
    ATResponseHandle() = default;
    ~ATResponseHandle() { at_response_free(p_); }
    ATResponseHandle(const ATResponseHandle &) = delete;
    ATResponseHandle &operator=(const ATResponseHandle &) = delete;

    /* Frees any record held and returns the slot for the next send. */
    ATResponse **out()
    {
        reset();
        return &p_;
    }
    void reset()
    {
        at_response_free(p_);
        p_ = nullptr;
    }
    ATResponse *get() const { return p_; }
    ATResponse *operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    /* True when a record is held and it ended with a success final line. */
    bool ok() const { return p_ != nullptr && p_->success > 0; }

  private:
    ATResponse *p_ = nullptr;
};

#endif

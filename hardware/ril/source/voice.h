/*
 * Voice calls: the pure parsers of the modem's call and supplementary-service answer lines and
 * the checks of what the daemon hands over before it is spliced into a command (tested and
 * fuzzed on their own).
 */
#ifndef VOICE_H
#define VOICE_H

#include "ril_common.h"

/* A "+CLCC:" stat code (27.007 §7.18) as the daemon's call state: 0 to 5 map one for one.
 * 0 on success, -1 for any other code. */
int clccStateToRILState(int state, RIL_CallState *p_state);

/* One "+CLCC: <id>,<dir>,<stat>,<mode>,<mpty>[,<number>,<type>[,...]]" line into a call record
 * cleared beforehand. Works in place: `line` is cut by the tokenizer and `number` points into
 * it. 0 for a valid call, -1 (logged) for a line that is not. */
int callFromCLCCLine(char *line, RIL_Call *p_call);

/* One "+CCFC: <status>,<class>[,<number>[,<type>[,<subaddr>[,<satype>[,<time>]]]]]" line
 * (27.007 §7.11) into a record cleared beforehand; `position` is the line's place in the
 * answer, for the log. Works in place like callFromCLCCLine. 0 on success, -1 otherwise. */
int callForwardFromCCFCLine(char *line, int position, RIL_CallForwardInfo *p_info);

/* One "+CCWA: <status>,<class>" answer line of a call waiting query (27.007 §7.12). Works in
 * place. 0 on success, -1 otherwise. */
int callWaitingFromCCWALine(char *line, int *p_status, int *p_class);

/* What may follow ATD: digits, "+", "*", "#" and "A" to "D"; no dial modifier the modem would
 * ignore (",", "p", "w"), nothing that ends or splits the command (quote, semicolon, CR, LF,
 * control characters), not empty, and at most 80 characters besides "+". */
bool isDialString(const char *address);

/* A DTMF tone +VTS can play (27.007 §C.2.11): a digit, "*", "#" or "A" to "D". */
bool isDtmfTone(char tone);

/* Sends a single-line query and completes with the first `count` (1 or 2) integers of its answer
 * line, or with RIL_E_GENERIC_FAILURE when the query or the reading fails. */
void requestIntsAnswer(const char *command, const char *prefix, int count, RIL_Token t);

#endif

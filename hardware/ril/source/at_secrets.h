/*
 * PINs, PUKs and passwords never reach the log: the channel passes every command it writes and
 * every line it reads (a modem with echo on repeats the command) through this mask first.
 */
#ifndef AT_SECRETS_H
#define AT_SECRETS_H

#include <cstring>
#include <string>

/* When the text carries a secret parameter of +CPIN or +CPIN2 (PIN, PUK, new PIN), +CPWD (old
 * and new password), +CLCK, +CACM, +CAMM or +CPUC (password), a PIN in a +CSIM APDU or toolkit input (+JINPR), in any
 * case and with spaces anywhere in the command's name, stores the text with each such
 * parameter replaced by "****" in out and returns true; the PINs, PUKs and passwords of a
 * supplementary-service string ("ATD**04*OLD*NEW*NEW#;", a barring procedure such as
 * "ATD*33*PW*BS#;", and the like) are replaced by "xxxx". Otherwise returns false and leaves out alone. */
bool at_mask_secrets(const char *text, std::string &out);

/* When the command right after the '+' at plus is the set command `name` (upper case, without
 * the '+'), in any case and with spaces anywhere in its name (V.250 §5.1), where its parameters
 * begin (after the '='); otherwise null. */
const char *at_set_command_params(const char *plus, const char *name);

/* False when the text cannot hold a secret: every secret follows a '=' (a command's parameters)
 * or a '*' (a service code). */
inline bool at_may_hold_secret(const char *text)
{
    return std::strpbrk(text, "=*") != nullptr;
}

/* The text to log for a command or line: the text itself, or its masked copy in scratch. Inline,
 * so that a line that cannot hold a secret costs one scan and no call. */
inline const char *at_loggable(const char *text, std::string &scratch)
{
    if (text == nullptr || !at_may_hold_secret(text)) return text;
    return at_mask_secrets(text, scratch) ? scratch.c_str() : text;
}

#endif

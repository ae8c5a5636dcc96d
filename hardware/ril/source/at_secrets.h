/*
 * PINs, PUKs and passwords never reach the log: the channel passes every command it writes and
 * every line it reads (a modem with echo on repeats the command) through this mask first.
 */
#ifndef AT_SECRETS_H
#define AT_SECRETS_H

#include <string>

/* When the text carries a secret parameter of +CPIN or +CPIN2 (PIN, PUK, new PIN), +CPWD (old
 * and new password), +CLCK, +CACM, +CAMM or +CPUC (password), a PIN in a +CSIM APDU or toolkit input (+JINPR), in any
 * case and with spaces anywhere in the command's name, stores the text with each such
 * parameter replaced by "****" in out and returns true; the PINs, PUKs and passwords of a
 * supplementary-service dial string ("ATD**04*OLD*NEW*NEW#;" and the like) are replaced by
 * "xxxx". Otherwise returns false and leaves out alone. */
bool at_mask_secrets(const char *text, std::string &out);

/* The text to log for a command or line: the text itself, or its masked copy in scratch. */
const char *at_loggable(const char *text, std::string &scratch);

#endif

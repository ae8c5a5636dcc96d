/*
 * The tokenizer for answer lines (27.007 §4.1 layout: a name, a colon, then comma-separated
 * numbers and quoted strings). It works in place: it writes NUL bytes into the line and hands
 * out pointers into it, so callers pass a writable copy that outlives the tokens.
 */
#include "atchannel.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void skipWhiteSpace(char **p_cur)
{
    if (*p_cur == nullptr) return;
    while (**p_cur != '\0' && std::isspace(static_cast<unsigned char>(**p_cur))) ++*p_cur;
}

void skipNextComma(char **p_cur)
{
    if (*p_cur == nullptr) return;
    while (**p_cur != '\0' && **p_cur != ',') ++*p_cur;
    if (**p_cur == ',') ++*p_cur;
}

/* Cuts the token at the cursor at the first delimiter (overwritten by NUL) and moves the cursor
 * past it; without a delimiter the token is the rest of the text and the cursor becomes null. */
char *cutAt(char **p_cur, char delimiter)
{
    char *token = *p_cur;
    char *end = std::strchr(token, delimiter);
    if (end == nullptr) {
        *p_cur = nullptr;
    } else {
        *end = '\0';
        *p_cur = end + 1;
    }
    return token;
}

char *nextTok(char **p_cur)
{
    skipWhiteSpace(p_cur);
    if (*p_cur == nullptr) return nullptr;
    if (**p_cur == '"') {
        /* No escape character: the string ends at the next quote. */
        ++*p_cur;
        char *token = cutAt(p_cur, '"');
        skipNextComma(p_cur);
        return token;
    }
    return cutAt(p_cur, ',');
}

/* Numbers are read through a 64-bit value and refused outside the field's range, so that an
 * overlong number fails the same way whatever the width of long. A hex field may use all 32
 * bits (a cell id, a bit mask), read as the int of the same bits. */
int at_tok_nextint_base(char **p_cur, int *p_out, int base, bool uns)
{
    if (p_cur == nullptr || *p_cur == nullptr) return -1;
    char *token = nextTok(p_cur);
    if (token == nullptr) return -1;
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(token, &end, base);
    const long long highest = uns ? static_cast<long long>(UINT32_MAX) : INT_MAX;
    const bool inRange = errno != ERANGE && value >= INT_MIN && value <= highest;
    /* Stored even when no digit was found, as callers read the value of an empty field as 0;
     * a number out of range is stored as 0 too, never as a clipped or wrapped value. */
    if (p_out != nullptr)
        *p_out = inRange ? static_cast<int>(static_cast<std::uint32_t>(value)) : 0;
    return end == token || !inRange ? -1 : 0;
}

} // namespace

int strStartsWith(const char *line, const char *prefix)
{
    if (line == nullptr) return 0;
    if (prefix == nullptr) return 1;
    for (; *line != '\0' && *prefix != '\0'; ++line, ++prefix)
        if (*line != *prefix) return 0;
    return *prefix == '\0' ? 1 : 0;
}

int at_tok_start(char **p_cur)
{
    if (p_cur == nullptr || *p_cur == nullptr) return -1;
    *p_cur = std::strchr(*p_cur, ':');
    if (*p_cur == nullptr) return -1;
    ++*p_cur;
    return 0;
}

int at_tok_nextint(char **p_cur, int *p_out)
{
    return at_tok_nextint_base(p_cur, p_out, 10, false);
}

int at_tok_nexthexint(char **p_cur, int *p_out)
{
    return at_tok_nextint_base(p_cur, p_out, 16, true);
}

int at_tok_nextbool(char **p_cur, char *p_out)
{
    int value = 0;
    if (at_tok_nextint(p_cur, &value) < 0) return -1;
    if (value != 0 && value != 1) return -1;
    if (p_out != nullptr) *p_out = static_cast<char>(value);
    return 0;
}

int at_tok_nextstr(char **p_cur, char **p_out)
{
    if (p_cur == nullptr || *p_cur == nullptr) return -1;
    char *token = nextTok(p_cur);
    if (p_out != nullptr) *p_out = token;
    return 0;
}

int at_tok_hasmore(char **p_cur)
{
    return (p_cur != nullptr && *p_cur != nullptr && **p_cur != '\0') ? 1 : 0;
}

#include "at_secrets.h"

#include <cstring>

namespace {

/* Commands whose parameters carry secrets (27.007 §8.3 +CPIN, §7.5 +CPWD, §7.4 +CLCK), with a
 * bit for each secret parameter, counted from 0 after the '='. */
struct SecretCommand {
    const char *name; /* after the '+', upper case, with the '=' */
    unsigned secretFields;
};
constexpr SecretCommand kSecretCommands[] = {
    {"CPIN=", ~0u},        /* <pin>[,<newpin>] */
    {"CPWD=", 0x2u | 0x4u}, /* <fac>,<oldpwd>,<newpwd> */
    {"CLCK=", 0x4u},       /* <fac>,<mode>[,<passwd>[,<class>]] */
};
constexpr const char *kMask = "****";

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

/* The secret command that starts right after this '+', if any (AT commands ignore case). */
const SecretCommand *secretCommandAt(const char *plus)
{
    for (const SecretCommand &cmd : kSecretCommands) {
        std::size_t i = 0;
        while (cmd.name[i] != '\0' && upper(plus[1 + i]) == cmd.name[i]) ++i;
        if (cmd.name[i] == '\0') return &cmd;
    }
    return nullptr;
}

/* Copies the parameter list at p (up to ';' or the end) to out with the secret fields masked;
 * returns the end of the list. Commas inside quotes belong to the field. */
const char *maskParameters(const char *p, unsigned secretFields, std::string &out)
{
    for (unsigned field = 0;; ++field) {
        const char *start = p;
        bool quoted = false;
        while (*p != '\0' && (quoted || (*p != ',' && *p != ';'))) {
            if (*p == '"') quoted = !quoted;
            ++p;
        }
        const bool secret = field < 32 && (secretFields & (1u << field)) != 0;
        if (!secret || p == start) {
            out.append(start, p);
        } else if (*start == '"') {
            out.append("\"").append(kMask).append("\"");
        } else {
            out.append(kMask);
        }
        if (*p != ',') return p;
        out.push_back(*p++);
    }
}

/* Every form above carries its secrets after an '=': a text without one (nearly every line the
 * modem sends) holds none, and one scan of it says so. */
bool mayHoldSecret(const char *text)
{
    return std::strchr(text, '=') != nullptr;
}

} // namespace

bool at_mask_secrets(const char *text, std::string &out)
{
    if (text == nullptr || !mayHoldSecret(text)) return false;
    const char *plus = std::strchr(text, '+');
    while (plus != nullptr && secretCommandAt(plus) == nullptr) plus = std::strchr(plus + 1, '+');
    if (plus == nullptr) return false;

    out.clear();
    const char *copied = text;
    while (plus != nullptr) {
        const SecretCommand *cmd = secretCommandAt(plus);
        if (cmd == nullptr) {
            plus = std::strchr(plus + 1, '+');
            continue;
        }
        const char *params = plus + 1 + std::strlen(cmd->name);
        out.append(copied, params);
        copied = maskParameters(params, cmd->secretFields, out);
        plus = std::strchr(copied, '+');
    }
    out.append(copied);
    return true;
}

const char *at_loggable(const char *text, std::string &scratch)
{
    return at_mask_secrets(text, scratch) ? scratch.c_str() : text;
}

#include "at_secrets.h"

#include <cstring>

namespace {

/* Commands whose parameters carry secrets, with a bit for each secret parameter, counted from 0
 * after the '=': 27.007 §8.3 +CPIN (PIN or PUK, new PIN), the modem's +CPIN2 (PIN2 or PUK2, new
 * PIN2), §7.5 +CPWD (old and new password), §7.4 +CLCK (password), §8.25 +CACM, §8.26 +CAMM and
 * §8.27 +CPUC (PIN2), and §8.17 +CSIM when its APDU verifies, changes, unblocks, enables or
 * disables a PIN (ETSI 102 221 §10.1.2); the modem's +JINPR (toolkit input text). */
constexpr unsigned kAllFields = ~0u;
constexpr unsigned kPinApdu = 1u << 31; /* field 1, only when the APDU carries a PIN */
struct SecretCommand {
    const char *name; /* after the '+', upper case, without the '=' */
    unsigned secretFields;
};
constexpr SecretCommand kSecretCommands[] = {
    {"CPIN", kAllFields},    /* <pin>[,<newpin>] */
    {"CPIN2", kAllFields},   /* <pin2>[,<newpin2>] */
    {"CPWD", 0x2u | 0x4u},   /* <fac>,<oldpwd>,<newpwd> */
    {"CLCK", 0x4u},          /* <fac>,<mode>[,<passwd>[,<class>]] */
    {"CACM", 0x1u},          /* [<passwd>] */
    {"CAMM", 0x2u},          /* [<acmmax>[,<passwd>]] */
    {"CPUC", 0x4u},          /* <currency>,<ppu>[,<passwd>] */
    {"CSIM", kPinApdu},      /* <length>,<command> */
    {"JINPR", ~0x1u},        /* <code>,<text>: toolkit input, perhaps a hidden PIN or password */
};
constexpr const char *kMask = "****";

/* Supplementary-service strings that carry secrets (22.030 §6.5, §6.6, annex B): "**04*OLD*NEW*NEW#"
 * changes the PIN, "**05*PUK*NEW*NEW#" unblocks it (042 and 052 for PIN2), "**03*SC*OLD*NEW*NEW#"
 * (or "*03*") changes a barring password, and every procedure on a barring service carries the
 * password first, before the basic service group: "*33*PW#", "#33*PW*BS#", and so on for 330,
 * 331, 332, 333, 35, 351 and 353. A string is the procedure's marks, the service code, '*', then
 * '*'-separated fields up to '#', ';', a quote or the end; `secretCount` fields from `firstSecret`
 * on (0: all of them) are secrets. The mask is free of '*', so the fields stay readable. */
enum Procedure : unsigned {
    kActivation = 1u << 0,   /* "*" */
    kDeactivation = 1u << 1, /* "#" */
    kInterrogation = 1u << 2, /* "*#" */
    kRegistration = 1u << 3, /* "**" */
    kErasure = 1u << 4,      /* "##" */
    kAnyProcedure = 0x1Fu,
};
struct ProcedureMarks {
    const char *marks;
    Procedure procedure;
};
/* Two marks before one, so that "**33*" is a registration and not an activation of "*33". */
constexpr ProcedureMarks kProcedureMarks[] = {
    {"**", kRegistration}, {"##", kErasure}, {"*#", kInterrogation}, {"*", kActivation}, {"#", kDeactivation},
};
struct SecretServiceCode {
    const char *code; /* the service code, between the marks and its '*' */
    unsigned procedures;
    unsigned firstSecret;
    unsigned secretCount;
};
constexpr const char *kServiceCodeMask = "xxxx";
constexpr SecretServiceCode kSecretServiceCodes[] = {
    {"042", kRegistration, 0, 0},
    {"052", kRegistration, 0, 0},
    {"04", kRegistration, 0, 0},
    {"05", kRegistration, 0, 0},
    {"03", kRegistration | kActivation, 1, 0},
    /* Call barring: all (330), outgoing (333), incoming (353), and each service of them. */
    {"33", kAnyProcedure, 0, 1},  {"331", kAnyProcedure, 0, 1}, {"332", kAnyProcedure, 0, 1},
    {"35", kAnyProcedure, 0, 1},  {"351", kAnyProcedure, 0, 1}, {"330", kAnyProcedure, 0, 1},
    {"333", kAnyProcedure, 0, 1}, {"353", kAnyProcedure, 0, 1},
};

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

/* V.250 §5.1: the modem ignores spaces in a command line outside strings, so "+C PIN =" is a
 * +CPIN command too. */
const char *skipSpaces(const char *p)
{
    while (*p == ' ') ++p;
    return p;
}

/* The secret command that starts right after this '+', if any, and where its parameters begin
 * (after the '='). A test command ("=?") carries nothing. */
const SecretCommand *secretCommandAt(const char *plus, const char **params)
{
    for (const SecretCommand &cmd : kSecretCommands) {
        const char *p = at_set_command_params(plus, cmd.name);
        if (p == nullptr) continue;
        if (*skipSpaces(p) == '?') return nullptr;
        *params = p;
        return &cmd;
    }
    return nullptr;
}

int hexDigit(char c)
{
    c = upper(c);
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* True when the APDU text of a +CSIM field (hex, maybe quoted) has the instruction byte of
 * VERIFY, CHANGE, DISABLE, ENABLE or UNBLOCK PIN. */
bool apduCarriesPin(const char *start, const char *end)
{
    start = skipSpaces(start);
    if (start < end && *start == '"') ++start;
    if (end - start < 4) return false;
    const int hi = hexDigit(start[2]), lo = hexDigit(start[3]);
    if (hi < 0 || lo < 0) return false;
    switch (hi * 16 + lo) {
    case 0x20: case 0x24: case 0x26: case 0x28: case 0x2C:
        return true;
    default:
        return false;
    }
}

bool isSecret(unsigned secretFields, unsigned field, const char *start, const char *end)
{
    if (secretFields == kPinApdu) return field == 1 && apduCarriesPin(start, end);
    return field < 32 && (secretFields & (1u << field)) != 0;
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
        if (!isSecret(secretFields, field, start, p) || p == start) {
            out.append(start, p);
        } else if (*skipSpaces(start) == '"') {
            out.append("\"").append(kMask).append("\"");
        } else {
            out.append(kMask);
        }
        if (*p != ',') return p;
        out.push_back(*p++);
    }
}

/* The secret service code whose marks start at p, if any, and where its fields begin. */
const SecretServiceCode *secretServiceCodeAt(const char *p, const char **fields)
{
    for (const ProcedureMarks &m : kProcedureMarks) {
        const std::size_t marks = std::strlen(m.marks);
        if (std::strncmp(p, m.marks, marks) != 0) continue;
        for (const SecretServiceCode &sc : kSecretServiceCodes) {
            const std::size_t code = std::strlen(sc.code);
            if ((sc.procedures & m.procedure) == 0 || std::strncmp(p + marks, sc.code, code) != 0 ||
                p[marks + code] != '*')
                continue;
            *fields = p + marks + code + 1;
            return &sc;
        }
    }
    return nullptr;
}

/* Every form above carries its secrets after a '*': a text without one holds none. Returns
 * where the next string may start: the first '*' or '#' at or after p. */
const char *nextMarks(const char *p)
{
    return std::strpbrk(p, "*#");
}

/* Masks the secret fields of every secret service code in text; false when there is none. */
bool maskServiceCodes(const char *text, std::string &out)
{
    if (std::strchr(text, '*') == nullptr) return false;
    const char *fields = nullptr;
    const char *p = nextMarks(text);
    while (p != nullptr && secretServiceCodeAt(p, &fields) == nullptr) p = nextMarks(p + 1);
    if (p == nullptr) return false;

    std::string masked;
    const char *copied = text;
    while (p != nullptr) {
        const SecretServiceCode *sc = secretServiceCodeAt(p, &fields);
        if (sc == nullptr) {
            p = nextMarks(p + 1);
            continue;
        }
        const char *field = fields;
        masked.append(copied, field);
        for (unsigned n = 0;; ++n) {
            const char *end = field + std::strcspn(field, "*#;\"");
            const bool secret = n >= sc->firstSecret && (sc->secretCount == 0 || n < sc->firstSecret + sc->secretCount);
            if (!secret || end == field)
                masked.append(field, end);
            else
                masked.append(kServiceCodeMask);
            field = end;
            if (*field != '*') break;
            masked.push_back(*field++);
        }
        copied = field;
        /* The '#' that ends a string starts no other. */
        p = nextMarks(*copied == '#' ? copied + 1 : copied);
    }
    masked.append(copied);
    out = std::move(masked);
    return true;
}

/* Masks the secret parameters of every secret command in text; false when there is none. */
bool maskCommands(const char *text, std::string &out)
{
    const char *params = nullptr;
    const char *plus = std::strchr(text, '+');
    while (plus != nullptr && secretCommandAt(plus, &params) == nullptr) plus = std::strchr(plus + 1, '+');
    if (plus == nullptr) return false;

    out.clear();
    const char *copied = text;
    while (plus != nullptr) {
        const SecretCommand *cmd = secretCommandAt(plus, &params);
        if (cmd == nullptr) {
            plus = std::strchr(plus + 1, '+');
            continue;
        }
        out.append(copied, params);
        copied = maskParameters(params, cmd->secretFields, out);
        plus = std::strchr(copied, '+');
    }
    out.append(copied);
    return true;
}

} // namespace

/* AT commands ignore case. */
const char *at_set_command_params(const char *plus, const char *name)
{
    const char *p = skipSpaces(plus + 1);
    std::size_t i = 0;
    for (; name[i] != '\0' && upper(*p) == name[i]; p = skipSpaces(p + 1)) ++i;
    return name[i] == '\0' && *p == '=' ? p + 1 : nullptr;
}

bool at_mask_secrets(const char *text, std::string &out)
{
    if (text == nullptr || !at_may_hold_secret(text)) return false;
    std::string commandsMasked;
    const bool masked = maskCommands(text, commandsMasked);
    if (maskServiceCodes(masked ? commandsMasked.c_str() : text, out)) return true;
    if (masked) out = std::move(commandsMasked);
    return masked;
}

/*
 * Identity queries and the OEM string hook: questions passed straight to the modem, its answer
 * lines handed back unchanged.
 */
#include "ril_common.h"

#include "atchannel.h"
#include "at_secrets.h"
#include "sim.h"

#include <cstring>
#include <string>
#include <vector>

/* ------------------------------------------------------------------ answer prefixes, constants */

namespace {

/* The modem's revision line ("AT+CGMR") starts with its baseband name. */
constexpr const char *kPrefixBaseband = "BD_";

/* An OEM category: the shape in which the client's command is sent. */
struct OemCategory {
    const char *name;
    int (*send)(const char *command, const char *prefix, ATResponse **response);
    bool usesPrefix; /* the texts then carry a response prefix as their third entry */
};

const OemCategory kOemCategories[] = {
    {"singleline", at_send_command_singleline, true},
    {"no_result", [](const char *c, const char *, ATResponse **r) { return at_send_command(c, r); }, false},
    {"numeric", [](const char *c, const char *, ATResponse **r) { return at_send_command_numeric(c, r); }, false},
    {"multiline", at_send_command_multiline, true},
    {"multiline_no_prefix",
     [](const char *c, const char *, ATResponse **r) { return at_send_command_multiline_no_prefix(c, r); }, false},
};

} // namespace

/* ------------------------------------------------------------------ pure helpers */

/* The client's command goes out as one command line: a line end would start another command,
 * Ctrl-Z or ESC would end or cancel a message text. */
bool isOneCommandLine(const char *command)
{
    return command != nullptr && std::strpbrk(command, "\r\n\x1a\x1b") == nullptr;
}

namespace {

/* 27.005 commands the modem answers with the message prompt "> ", after which it takes every
 * byte as message text until Ctrl-Z or ESC: +CMGS (§3.5.1, §4.3), +CMGW (§3.5.3, §4.4), +CMGC
 * (§3.5.5, §4.5), and +CNMA when it announces a PDU of some length (§4.6). */
struct PromptCommand {
    const char *name; /* after the '+', upper case */
    bool onlyWithLength; /* the prompt comes only when the second parameter is a length above 0 */
};
constexpr PromptCommand kPromptCommands[] = {
    {"CMGS", false},
    {"CMGW", false},
    {"CMGC", false},
    {"CNMA", true},
};

/* The parameters of +CNMA at p (after its '='): a second one, up to ';' or the end, that is a
 * number other than 0. */
bool announcesPdu(const char *p)
{
    const char *end = p + std::strcspn(p, ";");
    const char *comma = static_cast<const char *>(std::memchr(p, ',', static_cast<size_t>(end - p)));
    if (comma == nullptr) return false;
    for (const char *q = comma + 1; q < end; ++q)
        if (*q >= '1' && *q <= '9') return true;
    return false;
}

/* True when the set command starting after the '+' at plus is one of kPromptCommands. */
bool promptCommandAt(const char *plus)
{
    for (const PromptCommand &cmd : kPromptCommands) {
        const char *params = at_set_command_params(plus, cmd.name);
        if (params == nullptr) continue;
        while (*params == ' ') ++params;
        if (*params == '?') continue; /* a test command lists the ranges, no prompt */
        if (!cmd.onlyWithLength || announcesPdu(params)) return true;
    }
    return false;
}

} // namespace

bool opensMessagePrompt(const char *command)
{
    if (command == nullptr) return false;
    bool quoted = false;
    for (const char *p = command; *p != '\0'; ++p) {
        if (*p == '"') quoted = !quoted;
        else if (*p == '+' && !quoted && promptCommandAt(p)) return true;
    }
    return false;
}

namespace {

const OemCategory *findOemCategory(const char *name)
{
    for (const OemCategory &c : kOemCategories)
        if (std::strcmp(c.name, name) == 0) return &c;
    return nullptr;
}

/* ------------------------------------------------------------------ handlers */

/* Completes an identity query with its first answer line. */
void completeWithAnswerLine(int err, const ATResponseHandle &response, RIL_Token t)
{
    if (err < 0 || !response.ok() || response->p_intermediates == nullptr) {
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    char *line = response->p_intermediates->line;
    RIL_onRequestComplete(t, RIL_E_SUCCESS, line, std::strlen(line));
}

std::string imeisvFromImeiLine(const char *line)
{
    const size_t n = line != nullptr ? std::strlen(line) : 0;
    return n < 2 ? std::string() : std::string(line + n - 2, 2);
}

void requestBasebandVersion(void *, size_t, RIL_Token t)
{
    ATResponseHandle response;
    int err = at_send_command_singleline("AT+CGMR", kPrefixBaseband, response.out());
    completeWithAnswerLine(err, response, t);
}

void requestGetIMSI(void *, size_t, RIL_Token t)
{
    ATResponseHandle response;
    int err = at_send_command_numeric("AT+CIMI", response.out());
    completeWithAnswerLine(err, response, t);
}

void requestGetIMEI(void *, size_t, RIL_Token t)
{
    ATResponseHandle response;
    int err = at_send_command_numeric("AT+CGSN", response.out());
    completeWithAnswerLine(err, response, t);
}

/* The IMEI line's last two characters: the modem has no command of its own for the software
 * version. A line too short for them fails. */
void requestGetIMEISV(void *, size_t, RIL_Token t)
{
    ATResponseHandle response;
    int err = at_send_command_numeric("AT+CGSN", response.out());
    std::string sv;
    if (err >= 0 && response.ok() && response->p_intermediates != nullptr)
        sv = imeisvFromImeiLine(response->p_intermediates->line);
    if (sv.empty()) {
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    RIL_onRequestComplete(t, RIL_E_SUCCESS, &sv[0], sv.size());
}

void requestOemHookStrings(void *data, size_t datalen, RIL_Token t)
{
    char **texts = static_cast<char **>(data);
    const size_t count = data != nullptr ? datalen / sizeof(char *) : 0;
    const OemCategory *category = count >= 1 && texts[0] != nullptr ? findOemCategory(texts[0]) : nullptr;
    if (category == nullptr) {
        RLOGE("ERROR: requestOEMHookString: unknown category \"%s\"\n",
              count >= 1 && texts[0] != nullptr ? texts[0] : "");
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    const size_t needed = category->usesPrefix ? 3 : 2;
    if (count < needed || !isOneCommandLine(texts[1]) || (category->usesPrefix && texts[2] == nullptr)) {
        RLOGE("ERROR: requestOEMHookString: \"%s\" needs %d texts and one command line\n", category->name,
              static_cast<int>(needed));
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    /* The hook has no message to give at the prompt: the modem would stay in it, take the next
     * command as message text and leave the channel without answers until it is reset. */
    if (opensMessagePrompt(texts[1])) {
        RLOGE("ERROR: requestOEMHookString: \"%s\" would open the message prompt (+CMGS, +CMGW, +CMGC, "
              "+CNMA with a PDU); messages are sent with the message requests\n",
              category->name);
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }

    dropPbReadAhead(); /* the command may write the phonebook */
    ATResponseHandle response;
    int err = category->send(texts[1], category->usesPrefix ? texts[2] : nullptr, response.out());
    if (err < 0 || !response.ok()) {
        RLOGE("ERROR: requestOEMHookString() failed\n");
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    std::vector<char *> lines;
    std::string scratch;
    for (ATLine *p_cur = response->p_intermediates; p_cur != nullptr; p_cur = p_cur->p_next) {
        lines.push_back(p_cur->line);
        RLOGD("%d", static_cast<int>(lines.size()));
        /* A modem with echo on repeats a command, which may carry a PIN. */
        RLOGD("p_cur = %s", at_loggable(p_cur->line, scratch));
    }
    if (lines.empty())
        RIL_onRequestComplete(t, RIL_E_SUCCESS, nullptr, 0);
    else
        RIL_onRequestComplete(t, RIL_E_SUCCESS, lines.data(), lines.size() * sizeof(char *));
}

/* ------------------------------------------------------------------ module tables */

const RequestRow kIdentityRequests[] = {
    {RIL_REQUEST_BASEBAND_VERSION, requestBasebandVersion},
    {RIL_REQUEST_GET_IMSI, requestGetIMSI},
    {RIL_REQUEST_GET_IMEI, requestGetIMEI},
    {RIL_REQUEST_GET_IMEISV, requestGetIMEISV},
    {RIL_REQUEST_OEM_HOOK_STRINGS, requestOemHookStrings},
};

} // namespace

extern const RilModule other_function_identity_module = {"other_function_identity", rowsOf(kIdentityRequests),
                                                          {nullptr, 0}};

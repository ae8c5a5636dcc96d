// The checks are the library's functions themselves, linked into rilc; only the wording of a
// refusal is rilc's. The reason is found by asking the same function about parts of the text,
// so it never drifts from what the library takes.
#include "text_checks.h"

#include "network.h"
#include "ril_common.h"
#include "sim.h"
#include "sms.h"
#include "voice.h"

#include <platform/ril_names.h>

#include <cstdio>

// The one symbol the library's objects take from the process that holds them (the daemon
// exports it to the library it loads).
extern "C" const char *requestToString(int request) { return ril_request_name(request); }

namespace rilc {

namespace {

struct TextRule {
    bool (*accepts)(const char *text);
    const char *noun;       // "the number"
    const char *character;  // "a dial character"
    const char *unit;       // what the length counts: "digits"
    bool counts_plus;       // a leading '+' counts towards the length
    const char *otherwise;  // the reason when no part of the text shows one
};

std::string shown(char c)
{
    const auto u = static_cast<unsigned char>(c);
    char text[16];
    if (u >= 0x20 && u < 0x7f) std::snprintf(text, sizeof text, "'%c'", c);
    else std::snprintf(text, sizeof text, "the byte 0x%02x", u);
    return text;
}

bool accepts(const TextRule &rule, const std::string &text) { return rule.accepts(text.c_str()); }

std::string refusal(const TextRule &rule, const std::string &text)
{
    if (accepts(rule, text)) return "";
    if (text.empty()) return std::string(rule.noun) + " is empty";
    // Each character on its own beside a digit, first or inside as it stands: one the rule
    // refuses there is the reason, told apart from one it takes only in front.
    for (size_t i = 0; i < text.size(); ++i) {
        const std::string first = std::string(1, text[i]) + "1";
        if (accepts(rule, i == 0 ? first : "1" + first)) continue;
        if (i > 0 && accepts(rule, first)) return shown(text[i]) + " may only come first in " + rule.noun;
        return shown(text[i]) + " is not " + rule.character;
    }
    // Every character is taken: the length is what the rule refuses.
    size_t longest = 0;
    while (longest < 4096 && accepts(rule, std::string(longest + 1, '1'))) ++longest;
    const size_t length = text.size() - (!rule.counts_plus && text[0] == '+' ? 1 : 0);
    if (longest > 0 && length > longest)
        return std::string(rule.noun) + " has more than " + std::to_string(longest) + " " + rule.unit;
    return rule.otherwise;
}

const TextRule kDialRule = {isDialString, "the number", "a dial character", "digits", false,
                            "the library takes no such number"};
const TextRule kSmscRule = {isSmscAddress, "the address", "a digit, '*' or '#'", "digits", false,
                            "the address has no digits"};
const TextRule kUssdRule = {isUssdString, "the USSD string", "a character a USSD string can carry", "characters", true,
                            "the library takes no such USSD string"};

}  // namespace

std::string dial_string_refusal(const std::string &number) { return refusal(kDialRule, number); }

std::string dtmf_refusal(const std::string &tones)
{
    if (tones.empty()) return "no tones given";
    for (char tone : tones)
        if (!isDtmfTone(tone)) return shown(tone) + " is not a DTMF tone";
    return "";
}

std::string smsc_refusal(const std::string &address) { return refusal(kSmscRule, address); }
std::string ussd_refusal(const std::string &text) { return refusal(kUssdRule, text); }

bool is_pin_text(const std::string &text) { return isPinText(text.c_str()); }
bool is_puk_text(const std::string &text) { return isPukText(text.c_str()); }
bool is_operator_code(const std::string &text) { return isNumericOperatorCode(text.c_str()); }

}  // namespace rilc

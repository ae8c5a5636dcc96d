// The library's own checks of the texts a task splices into a request (a dial string, DTMF
// tones, a service centre address, a USSD string), run in rilc before anything is sent, so that
// a refusal names its reason and nothing reaches the modem. Each answer is empty when the
// library takes the text, otherwise the reason in words ("'a' is not a dial character").
#ifndef RILC_TEXT_CHECKS_H
#define RILC_TEXT_CHECKS_H

#include <string>

namespace rilc {

std::string dial_string_refusal(const std::string &number);
std::string dtmf_refusal(const std::string &tones);
std::string smsc_refusal(const std::string &address);
std::string ussd_refusal(const std::string &text);
// A PIN of 4 to 8 digits, a PUK of 8, as the library takes them.
bool is_pin_text(const std::string &text);
bool is_puk_text(const std::string &text);
// A numeric operator code of 5 or 6 digits.
bool is_operator_code(const std::string &text);

}  // namespace rilc

#endif

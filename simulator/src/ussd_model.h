// USSD sessions with the simulated network (27.007 §7.15): scripted answers per code, a session
// that stays open while the network asks a question.
#ifndef OMBRIX_SIM_USSD_MODEL_H
#define OMBRIX_SIM_USSD_MODEL_H

#include <map>
#include <string>

namespace modemsim {

// What the network answers: a "+CUSD: <mode>,"<hex>",<dcs>" line, or the modem's "+CME ERROR:
// 258" when it cannot serve the request.
struct UssdAnswer {
    int mode = 0;          // 0 done, 1 further action required (the session stays open), 2 ended, 4 not supported
    int dcs = 15;          // 15 GSM default alphabet, 68 8-bit, 72 UCS2 (23.038)
    std::string text;      // UTF-8; encoded by the scheme when sent
    bool cme_error = false;
};

struct UssdModel {
    // Keyed by the string sent, or "<opening code>>" + reply inside a session ("*101#>1").
    std::map<std::string, UssdAnswer> answers = default_answers();
    std::string session;   // the opening code of an open session ("" none)
    std::string last_sent;

    static std::map<std::string, UssdAnswer> default_answers();
    void power_on_defaults() { session.clear(); }
};

// Text helpers of the network's and the card's texts: UTF-8 to UCS2 big-endian bytes (characters
// beyond the basic plane become U+FFFD), and bytes to upper-case hex.
std::string ucs2_bytes(const std::string &utf8);
std::string upper_hex(const std::string &bytes);

// The hex text of a USSD string under a coding scheme: one pair per character of the GSM default
// alphabet (the modem unpacks 7-bit data) or per byte, or UCS2 big-endian.
std::string ussd_hex(const std::string &utf8, int dcs);

}  // namespace modemsim

#endif

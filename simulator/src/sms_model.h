// Short messages: the modem's message stores, the service centre, what it sent, and the cell
// broadcast lists. The stores are the modem's non-volatile memory: they survive power cycles.
#ifndef OMBRIX_SIM_SMS_MODEL_H
#define OMBRIX_SIM_SMS_MODEL_H

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace modemsim {

// 27.005 §3.1 <stat> in PDU mode.
enum SmsStat { kRecUnread = 0, kRecRead = 1, kStoUnsent = 2, kStoSent = 3, kStatAll = 4 };

struct StoredSms {
    int stat = kRecUnread;
    std::string pdu;  // hex, with its service centre field in front
};

struct SentSms {
    int reference = 0;
    std::string pdu;  // as the host wrote it after the prompt
};

struct SmsModel {
    static constexpr int kCapacity = 50;      // each store at start; ME's is a scenario setting
    static constexpr int kMaxCapacity = 255;  // the most `sms capacity` gives ME

    // "ME" (the modem's memory), "SM" (the SIM), "SR" (status reports); a location is an index
    // from 0, empty when std::nullopt.
    std::map<std::string, std::vector<std::optional<StoredSms>>> stores = {
        {"ME", std::vector<std::optional<StoredSms>>(kCapacity)},
        {"SM", std::vector<std::optional<StoredSms>>(kCapacity)},
        {"SR", std::vector<std::optional<StoredSms>>(kCapacity)},
    };
    std::string smsc = "+31624000000";
    int smsc_type = 145;
    int next_reference = 0;  // TP-MR of the next message sent, counting up modulo 256
    std::vector<SentSms> sent;
    int cscb_mode = 0;
    std::string cscb_mids;
    std::string cscb_dcss;
    // Control: a line sent right before the next "> " prompt; reads that fail from now on.
    std::string line_before_prompt;
    int failing_reads = 0;

    // Settings come back with the AT settings; the stores and the centre stay.
    void power_on_defaults()
    {
        line_before_prompt.clear();
        failing_reads = 0;
    }
};

}  // namespace modemsim

#endif

// Short message PDUs as a person's client needs them (3GPP TS 23.040, 23.038): SMS-SUBMIT TPDUs
// built from text, and received SMS-DELIVER and SMS-STATUS-REPORT PDUs read back. Pure functions.
#ifndef RILC_SMS_PDU_H
#define RILC_SMS_PDU_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rilc {

// Appends one character as UTF-8.
void utf8_append(std::string &out, char32_t c);

struct SubmitParts {
    std::string encoding;            // "gsm7" or "ucs2"
    std::vector<std::string> tpdus;  // hex, without a service centre field; several: concatenated
};

// The SMS-SUBMIT TPDUs carrying UTF-8 `text` to `number` ("+" and up to 20 digits): the GSM
// 7-bit default alphabet where every character has a place in it (with its extension table),
// UCS2 otherwise; a text longer than one message goes in concatenated parts (8-bit reference
// `reference`). `status_report` asks the network for a delivery report. None with `error` set
// when the number or the text cannot be sent.
std::optional<SubmitParts> encode_submit(const std::string &number, const std::string &text, bool status_report,
                                         std::uint8_t reference, std::string &error);

struct DecodedSms {
    std::string type;     // "deliver", "status-report", "submit"
    std::string smsc;     // the service centre, "" when the PDU names none
    std::string address;  // deliver: sender; status report: recipient; submit: destination
    std::string time;     // deliver: the centre's time stamp; status report: the discharge time
    std::string text;     // deliver and submit: the text in UTF-8 (8-bit data as hex)
    std::string encoding; // "gsm7", "8bit", "ucs2"
    int reference = -1;   // status report and submit: TP-MR
    int status = -1;      // status report: TP-ST (0: received by the recipient)
    int part = 0, parts = 0, concat_reference = -1;  // concatenation, when the message is a part
};

// Reads a PDU as the modem stores it (service centre field first); none when it is no message
// the decoder knows, or is cut short.
std::optional<DecodedSms> decode_pdu(const std::string &hex);

}  // namespace rilc

#endif

#include "pdu_decoder.h"

#include <gammu.h>

#include <cstring>
#include <vector>

DecodedPdu decodePdu(const std::string &hex, bool withSmsc)
{
    DecodedPdu out;
    if (hex.size() % 2 != 0) return out;
    std::vector<unsigned char> bytes(hex.size() / 2);
    if (!DecodeHexBin(bytes.data(), reinterpret_cast<const unsigned char *>(hex.data()), hex.size())) return out;
    GSM_SMSMessage sms;
    std::memset(&sms, 0, sizeof sms);
    size_t end = 0;
    if (GSM_DecodePDUFrame(GSM_GetGlobalDebug(), &sms, bytes.data(), bytes.size(), &end, withSmsc ? TRUE : FALSE) !=
        ERR_NONE)
        return out;
    out.ok = end == bytes.size();
    out.type = sms.PDU == SMS_Deliver ? "deliver" : sms.PDU == SMS_Submit ? "submit" : "status-report";
    out.smsc = DecodeUnicodeString(sms.SMSC.Number);
    out.number = DecodeUnicodeString(sms.Number);
    out.text = DecodeUnicodeString(sms.Text);
    out.reference = sms.MessageReference;
    if (sms.UDH.Type != UDH_NoUDH) {
        out.udhParts = sms.UDH.AllParts;
        out.udhPart = sms.UDH.PartNumber;
    }
    return out;
}

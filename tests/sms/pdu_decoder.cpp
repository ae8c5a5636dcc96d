/*
 * Turns a hex PDU into plain fields through Gammu, so tests can check what the system builds
 * against a second implementation. decodePdu converts hex to bytes, lets Gammu parse the frame,
 * and passes its texts through utf8. An early return leaves `ok` false and the other fields at
 * their defaults.
 */
#include "pdu_decoder.h"

#include <gammu.h>

#include <cstring>
#include <iconv.h>
#include <vector>

namespace {

/* Gammu keeps texts as UTF-16 big-endian, ended by a zero pair; UTF-8 here, through iconv. */
std::string utf8(const unsigned char *ucs2)
{
    size_t units = 0;
    while (ucs2[2 * units] != 0 || ucs2[2 * units + 1] != 0) ++units;
    iconv_t cd = iconv_open("UTF-8", "UTF-16BE");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "<iconv>";
    // No UTF-16 unit needs more than three UTF-8 bytes, so four per unit cannot run out.
    std::string out(units * 4 + 4, '\0');
    char *in = const_cast<char *>(reinterpret_cast<const char *>(ucs2));
    size_t inLeft = units * 2, outLeft = out.size();
    char *dst = out.data();
    const size_t r = iconv(cd, &in, &inLeft, &dst, &outLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1)) return "<not UTF-16>";
    out.resize(out.size() - outLeft);
    return out;
}

} // namespace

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
    // Bytes left over after the frame clear `ok`, although the fields below are still filled.
    out.ok = end == bytes.size();
    out.type = sms.PDU == SMS_Deliver ? "deliver" : sms.PDU == SMS_Submit ? "submit" : "status-report";
    out.smsc = utf8(sms.SMSC.Number);
    out.number = utf8(sms.Number);
    out.text = utf8(sms.Text);
    out.reference = sms.MessageReference;
    if (sms.UDH.Type != UDH_NoUDH) {
        out.udhParts = sms.UDH.AllParts;
        out.udhPart = sms.UDH.PartNumber;
    }
    return out;
}

// Received message PDUs as the modem hands them (service centre field first), built for tests.
#ifndef OMBRIX_TEST_PHONE_PDUS_H
#define OMBRIX_TEST_PHONE_PDUS_H

#include <cstdio>
#include <string>

namespace phonetest {

inline std::string hex2(unsigned v)
{
    char b[3];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

// An SMS-DELIVER from +31641600986 with `text` (ASCII) in UCS2, time stamped `scts` (seven
// semi-octet pairs); with `parts` > 0 a part of a concatenated message (8-bit reference).
inline std::string deliver(const std::string &text, const std::string &scts = "20806291731408", int ref = -1,
                           int part = 0, int parts = 0)
{
    std::string ud;
    if (parts > 0) ud = "050003" + hex2(static_cast<unsigned>(ref)) + hex2(static_cast<unsigned>(parts)) +
                        hex2(static_cast<unsigned>(part));
    for (char c : text) ud += "00" + hex2(static_cast<unsigned char>(c));
    return "07911326040000F0" + std::string(parts > 0 ? "44" : "04") + "0B911346610089F6" + "0008" + scts +
           hex2(static_cast<unsigned>(ud.size() / 2)) + ud;
}

// "How are you?" from +31641600986 in the default alphabet, as a network delivers it.
inline const std::string kHowAreYou = "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07";

// A status report: reference 12, recipient +46708251358, received by the recipient.
inline const std::string kStatusReport =
    "0891682143658719F2" "06" "0C0B916407281553F8" "21119022709400" "21119022700500" "00";

}  // namespace phonetest

#endif

/* Messages as the modem stores them, shared by the message tests. */
#ifndef TESTS_SMS_FIXTURE_PDUS_H
#define TESTS_SMS_FIXTURE_PDUS_H

#include <string>

/* A message as the modem stores it: service centre field, then an SMS-DELIVER TPDU
 * ("How are you?" from +31641600986 in the default alphabet). */
inline const std::string kDeliverPdu = "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07";
/* A status report as the modem stores it: centre field, first octet 06, then the TPDU from
 * the message reference (12) on. */
inline const std::string kReportTail = "0C0B916407281553F8" "21119022709400" "21119022700500" "00";
inline const std::string kReportPdu = "07911326040000F0" "06" + kReportTail;

#endif

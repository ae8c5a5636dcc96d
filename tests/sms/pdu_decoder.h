/* An independent decoder for the PDUs the system builds and rewrites: Gammu's, in tests only. */
#ifndef TESTS_SMS_PDU_DECODER_H
#define TESTS_SMS_PDU_DECODER_H

#include <string>

struct DecodedPdu {
    bool ok = false;
    std::string type; /* "deliver", "submit", "status-report" */
    std::string smsc;
    std::string number;
    std::string text;  /* UTF-8 */
    int reference = -1; /* message reference */
    int udhParts = 0;   /* concatenation: all parts */
    int udhPart = 0;    /* concatenation: this part */
};

/* `hex` starts with the service centre field when `withSmsc`. */
DecodedPdu decodePdu(const std::string &hex, bool withSmsc);

#endif

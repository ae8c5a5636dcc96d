/*
 * The message module's parsers fed modem text: one input is a run of lines split at '\n'. Each
 * line goes through every single-line parser; the whole run is paired as an "AT+CMGL" answer,
 * and every pair must point at lines of the run. The first line is also read as a broadcast
 * list and the second as an entry added to it.
 */
#include "fuzz_lines.h"
#include "sms.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::vector<std::string> owned = fuzzLines(input);
    std::vector<const char *> lines;
    for (const std::string &l : owned) {
        lines.push_back(l.c_str());
        int value = 0;
        std::string text;
        parseMessageReference(l.c_str(), &value);
        parseSmscAnswer(l.c_str(), text);
        smsTypeOfAnnouncement(l.c_str());
        parseNewSmsLocation(l.c_str(), &value);
        parseUnreadSmsIndex(l.c_str(), &value);
        isSmscAddress(l.c_str());
        isHexPdu(l.c_str(), 176);
        const std::string report = statusReportForPlatform(l);
        if (report.compare(0, 20, "0891682143658719F206") != 0 || report.size() > 20 + l.size()) std::abort();
    }
    /* The whole input as a broadcast list: its tokens come out of it, and an entry added to
     * the list is found at its end. */
    std::string_view cursor = owned[0];
    std::string token;
    std::size_t tokens = 0;
    while (Ombrix_nextTok(cursor, token)) {
        if (token.size() > owned[0].size() || ++tokens > owned[0].size() + 1) std::abort();
    }
    if (owned.size() > 1 && !owned[1].empty() && owned[1].find(',') == std::string::npos) {
        const std::string entry = owned[1] + ",";
        const std::string added = addtostr(entry, owned[0]);
        if (added.size() < entry.size() || added.compare(added.size() - entry.size(), entry.size(), entry) != 0)
            std::abort();
        if (removefromstr(entry, added).size() > added.size()) std::abort();
    }
    for (const UnreadSmsPair &p : pairUnreadSmsLines(lines)) {
        bool header = false;
        bool pdu = false;
        for (const char *l : lines) {
            header = header || l == p.header;
            pdu = pdu || l == p.pdu;
        }
        if (!header || !pdu || p.header == p.pdu) std::abort();
    }
    return 0;
}

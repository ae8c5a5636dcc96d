/*
 * The packet data module's answer-line parsers ("+CGACT:", "+CGDCONT:") and its rules for text
 * spliced into commands, fed one arbitrary line each, with the records checked against what the
 * line can hold.
 */
#include "network_data.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    /* The modem's lines never hold NUL: the line ends at the first one, as the reader cuts it. */
    const std::string line(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    const char *text = line.c_str();

    int cid = 0, state = 0;
    if (parseCgactLine(text, &cid, &state)) check(line.find(':') != std::string::npos);

    PdpContextLine context;
    const int definedCid = parseCgdcontCid(text);
    if (parseCgdcontLine(text, &context)) {
        check(context.cid == definedCid);
        check(context.type.size() + context.apn.size() + context.address.size() <= line.size());
    }

    /* What passes the check can hold no quote, semicolon or line end. */
    if (isSafeAtText(text)) check(line.find_first_of("\";\r\n") == std::string::npos);
    const int position = phoneNumberPosition(text);
    check(position >= -1 && position <= 99);
    (void)operstateIsUp(text);
    (void)linkAccepted(size > 0 && data[0] & 1, text, text);
    return 0;
}

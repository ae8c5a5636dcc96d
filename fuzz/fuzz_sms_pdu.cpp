/*
 * rilc's message PDU codec: arbitrary text read as a stored PDU, and sent as a message whose
 * parts must decode back to the text.
 */
#include "sms_pdu.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char *>(data), size);
    rilc::decode_pdu(input);
    std::string error;
    auto parts = rilc::encode_submit("+46708251358", input, (size & 1) != 0, 9, error);
    if (!parts) return 0;
    std::string back;
    for (const std::string &tpdu : parts->tpdus) {
        auto d = rilc::decode_pdu("00" + tpdu);
        if (!d || tpdu.size() > 2 * 164) std::abort();
        back += d->text;
    }
    if (back != input) std::abort();
    return 0;
}

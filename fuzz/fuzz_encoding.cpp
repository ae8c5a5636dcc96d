/*
 * The hex and UCS2 helpers with arbitrary bytes and buffer sizes: outputs stay in their
 * buffers and agree with the sizes the helpers announce. Input: two bytes of output size,
 * the rest the UCS2 bytes (and, as text, the input of the hex writer).
 */
#include "ril_common.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2) return 0;
    const auto outSize = static_cast<std::uint16_t>((data[0] << 8 | data[1]) % 4096);
    const std::uint8_t *in = data + 2;
    const auto inSize = static_cast<std::uint16_t>(size - 2 > 0xFFFF ? 0xFFFF : size - 2);

    /* Exact sizes: ASan catches any write past them. */
    std::vector<std::uint8_t> ucs2(in, in + inSize);
    const std::uint16_t required = UCS2ToUTF8RequiredBytes(ucs2.data(), inSize);
    auto *out = static_cast<std::uint8_t *>(std::malloc(outSize == 0 ? 1 : outSize));
    const std::uint16_t used = UCS2ToUTF8(ucs2.data(), inSize, out, outSize);
    if (outSize != 0 && inSize != 0) {
        if (used == 0 || used > outSize || out[used - 1] != 0) std::abort();
        if (outSize >= required && required != 0 && used != required) std::abort();
    }
    std::free(out);

    if (inSize >= 2) (void)SemiByteCharsToByte(static_cast<char>(in[0]), static_cast<char>(in[1]));

    std::vector<char> textIn(in, in + inSize);
    textIn.push_back('\0');
    auto *hex = static_cast<char *>(std::malloc(outSize == 0 ? 1 : outSize));
    char *cursor = hex;
    const int wrote = gsmToGsmHex(textIn.data(), &cursor, hex + outSize);
    if (wrote == 1 && (cursor < hex || cursor >= hex + outSize || *cursor != '\0')) std::abort();
    if (wrote == 0 && cursor != hex) std::abort();
    std::free(hex);
    return 0;
}

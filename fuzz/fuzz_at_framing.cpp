/*
 * The line framing fed arbitrary bytes in arbitrary chunks. Input: pairs of a chunk length
 * byte and that many bytes.
 */
#include "at_framing.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

// Drains finished lines before each copy, so a line split across chunks is completed by later
// bytes; a broken rule aborts, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    auto framer = std::make_unique<ATLineFramer>();
    std::size_t lineBytes = 0;
    std::size_t i = 0;
    while (i < size) {
        // A length byte of 2 asks for 129 bytes; the range is 1 to 16321 before the cut to what
        // remains.
        std::size_t chunk = static_cast<std::size_t>(data[i++]) * 64 + 1;
        if (chunk > size - i) chunk = size - i;
        std::size_t off = 0;
        // Runs once even when the length byte was the last input and chunk is 0.
        do {
            while (char *line = framer->nextLine()) {
                const std::size_t len = std::strlen(line);
                if (len > ATLineFramer::kMaxData || std::strpbrk(line, "\r\n") != nullptr) std::abort();
                lineBytes += len;
            }
            if (!framer->prepareInput() && framer->buffered() != 0) std::abort();
            std::size_t n = framer->inputRoom();
            // Without room, off would never advance and the loop would not end.
            if (n == 0) std::abort();
            if (n > chunk - off) n = chunk - off;
            std::memcpy(framer->inputSpace(), data + i + off, n);
            framer->received(n);
            off += n;
        } while (off < chunk);
        i += chunk;
    }
    while (char *line = framer->nextLine()) lineBytes += std::strlen(line);
    if (lineBytes > size) std::abort();
    return 0;
}

/*
 * The network scan parser ("+COPS=?" answer) fed one arbitrary line: no more networks than the
 * line opens parentheses, every name taken from the line.
 */
#include "network.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string line(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    std::vector<AvailableNetwork> networks;
    if (parseAvailableNetworksLine(line.c_str(), &networks) < 0) return 0;
    size_t parens = 0;
    for (char c : line) parens += c == '(';
    if (networks.size() > parens) std::abort();
    for (const AvailableNetwork &n : networks) {
        if (n.longName.size() + n.shortName.size() + n.numeric.size() > line.size()) std::abort();
        const char *text = networkStatusToRilString(n.status);
        if ((text != nullptr) != (n.status >= 0 && n.status <= 3)) std::abort();
    }
    return 0;
}

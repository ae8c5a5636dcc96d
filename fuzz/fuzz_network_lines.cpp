/*
 * The network module's answer-line parsers ("+CREG:", "+CGREG:", "+JPAS:", "+CSQ:", "+COPS:",
 * "+JSNT:") and the packet service domain fed one arbitrary line each, with the records checked
 * against what the line can hold.
 */
#include "network.h"
#include "network_data.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok) std::abort();
}

size_t commasAfterColon(const std::string &line)
{
    const size_t colon = line.find(':');
    size_t n = 0;
    for (size_t i = colon + 1; colon != std::string::npos && i < line.size(); ++i) n += line[i] == ',';
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    /* The modem's lines never hold NUL: the line ends at the first one, as the reader cuts it. */
    const std::string line(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    const char *text = line.c_str();
    const size_t commas = commasAfterColon(line);

    RegistrationInfo reg;
    if (parseRegistrationLine(text, &reg) == 0) check(commas <= 4 && reg.hasLocation == (commas >= 2));
    if (parseServingCellLine(text, &reg) == 0) check(commas >= 2 && commas <= 4 && reg.hasLocation);
    int status = 0;
    (void)parseRegistrationStatus(text, 4, &status);
    if (parseRegistrationStatus(text, 5, &status) == 0) check(commas <= 5);

    NetworkTypeInfo type;
    if (parseNetworkTypeLine(text, &type) == 0) {
        check(type.networkType.size() <= line.size() && type.serviceDomain.size() <= line.size());
        const int technology = radioTechnologyOf(type.networkType.c_str());
        check(technology == 0 || technology == 1 || technology == 2 || technology == 3 || technology == 9 ||
              technology == 10 || technology == 11);
    }

    SignalInfo signal;
    (void)parseSignalLine(text, &signal);

    std::optional<std::string> name;
    if (parseOperatorLine(text, &name) == 0 && name) check(name->size() <= line.size());
    int mode = 0;
    (void)parseSelectionModeLine(text, &mode);

    JsntSetting jsnt;
    if (parseJsntLine(text, &jsnt) == 0) {
        const int preferred = preferredTypeOfJsnt(jsnt);
        check(preferred >= 0 && preferred <= 3);
    }

    (void)domainAllowsPacketService(line);

    if (isNumericOperatorCode(text)) {
        check(line.size() == 5 || line.size() == 6);
        for (char c : line) check(c >= '0' && c <= '9');
    }
    return 0;
}

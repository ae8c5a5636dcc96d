/*
 * The daemon's toolkit texts (envelopes, terminal responses) and the modem's toolkit lines,
 * read by the bridge's pure readers. Input: one byte of input code, the rest the text.
 */
#include "ril_common.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

/* What reaches the modem must stay one command on one line. */
void checkCommand(const std::string &command)
{
    for (unsigned char c : command)
        if (c < 0x20 || c == ';' || c == '"' || c == 0x7F) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) return 0;
    const char codeFlag = static_cast<char>(data[0]);
    auto *text = static_cast<char *>(std::malloc(size));
    std::memcpy(text, data + 1, size - 1);
    text[size - 1] = '\0';

    const int item = envelopeMenuItem(text);
    if (item < -1 || item > 255) std::abort();

    const TerminalResponsePlan plan = planTerminalResponse(text, codeFlag);
    switch (plan.kind) {
    case TerminalResponseKind::SelectItem:
    case TerminalResponseKind::Input:
        if (plan.command.empty()) std::abort();
        checkCommand(plan.command);
        break;
    default:
        if (!plan.command.empty()) std::abort();
        break;
    }

    const char *d0 = proactiveCommandText(text);
    if (d0 != nullptr && (d0 < text || d0 + 2 > text + std::strlen(text))) std::abort();
    std::free(text);
    return 0;
}

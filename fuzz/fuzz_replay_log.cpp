/*
 * A recorded log as the simulator's replay reads it: the input split into lines, each through
 * the logcat header parser, the classification and the choice of the library's process. Every
 * text kept must lie inside its line.
 */
#include "replay_log.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    /* An exact-size copy, so any read past the input is caught. */
    auto *text = static_cast<char *>(std::malloc(size == 0 ? 1 : size));
    if (size != 0) std::memcpy(text, data, size);
    std::string_view all(text, size);
    modemsim::RecordingParser parser;
    std::size_t line_no = 0;
    while (!all.empty()) {
        const std::size_t nl = all.find('\n');
        const std::string_view line = all.substr(0, nl);
        all.remove_prefix(nl == std::string_view::npos ? all.size() : nl + 1);
        ++line_no;
        if (auto l = modemsim::parse_logcat_line(line)) {
            if (l->message.data() < line.data() || l->message.data() + l->message.size() > line.data() + line.size())
                std::abort();
        }
        if (auto r = parser.feed(line, line_no)) {
            if (r->text.size() > line.size() || r->line_no != line_no || r->pid != parser.followed_pid()) std::abort();
        }
    }
    std::free(text);
    return 0;
}

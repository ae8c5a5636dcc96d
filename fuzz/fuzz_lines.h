/* A fuzz input read as a run of modem lines: split at '\n', each line ending at its first NUL
 * as the channel's lines do. There is always at least one line (maybe empty). */
#ifndef FUZZ_LINES_H
#define FUZZ_LINES_H

#include <cstddef>
#include <string>
#include <vector>

inline std::vector<std::string> fuzzLines(const std::string &input)
{
    std::vector<std::string> lines;
    for (std::size_t start = 0; start <= input.size();) {
        std::size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        lines.push_back(input.substr(start, end - start).c_str());
        start = end + 1;
    }
    return lines;
}

#endif

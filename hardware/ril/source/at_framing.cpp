#include "at_framing.h"

#include <cstring>

namespace {

bool isLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

} // namespace

char *ATLineFramer::nextLine()
{
    while (cur_ < end_ && isLineEnd(buf_[cur_])) ++cur_;
    if (cur_ == end_) {
        cur_ = end_ = 0;
        buf_[0] = '\0';
        return nullptr;
    }
    char *start = buf_ + cur_;
    const std::size_t len = end_ - cur_;
    if (len >= 2 && start[0] == '>' && start[1] == ' ') {
        /* The prompt: the modem waits for the PDU and ends it with no line end, so whatever
         * it sends next (an unsolicited report) may follow in the same read. */
        cur_ += 2;
        return prompt_;
    }
    /* Most lines end in CR LF, so the CR is found first; a bare LF can only come before it. */
    auto *cr = static_cast<char *>(std::memchr(start, '\r', len));
    const std::size_t crLen = cr != nullptr ? static_cast<std::size_t>(cr - start) : len;
    auto *lf = static_cast<char *>(std::memchr(start, '\n', crLen));
    char *eol = lf != nullptr ? lf : cr;
    if (eol == nullptr) return nullptr;
    *eol = '\0';
    cur_ = static_cast<std::size_t>(eol - buf_) + 1;
    return start;
}

bool ATLineFramer::prepareInput()
{
    if (cur_ > 0) {
        std::memmove(buf_, buf_ + cur_, end_ - cur_);
        end_ -= cur_;
        cur_ = 0;
    }
    if (end_ >= kMaxData) {
        cur_ = end_ = 0;
        buf_[0] = '\0';
        return false;
    }
    return true;
}

void ATLineFramer::received(std::size_t n)
{
    if (n > kMaxData - end_) n = kMaxData - end_;
    end_ += n;
    buf_[end_] = '\0';
}

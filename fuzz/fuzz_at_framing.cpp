/*
 * The line framing fed arbitrary bytes in arbitrary chunks, each line and each dropped buffer
 * checked against a plain byte-by-byte framer fed the same reads. Input: pairs of a chunk
 * length byte and that many bytes.
 */
#include "at_framing.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

bool isLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

/* The framing as it reads: line ends are CR or LF, empty lines are skipped, "> " at the start
 * of a line is a line of its own, and a buffer full without a line end is dropped. */
class ReferenceFramer {
  public:
    /* The next line (whole, NULs included), or false when more data is needed. */
    bool nextLine(std::string &line)
    {
        std::size_t start = 0;
        while (start < data_.size() && isLineEnd(data_[start])) ++start;
        data_.erase(0, start);
        if (data_.compare(0, 2, "> ") == 0) {
            line = "> ";
            data_.erase(0, 2);
            return true;
        }
        std::size_t eol = 0;
        while (eol < data_.size() && !isLineEnd(data_[eol])) ++eol;
        if (eol == data_.size()) return false;
        line = data_.substr(0, eol);
        data_.erase(0, eol + 1);
        return true;
    }
    bool prepareInput()
    {
        if (data_.size() < ATLineFramer::kMaxData) return true;
        data_.clear();
        return false;
    }
    std::size_t inputRoom() const { return ATLineFramer::kMaxData - data_.size(); }
    void received(const std::uint8_t *bytes, std::size_t n) { data_.append(reinterpret_cast<const char *>(bytes), n); }

  private:
    std::string data_;
};

/* Takes every line the framer has, each the same as the reference's next one. */
void takeLines(ATLineFramer &framer, ReferenceFramer &reference)
{
    std::string expected;
    while (char *line = framer.nextLine()) {
        if (!reference.nextLine(expected)) std::abort();
        /* The text up to the line end, which the framer replaced by a NUL. */
        if (std::strcmp(line, expected.c_str()) != 0) std::abort();
        if (std::strlen(line) > ATLineFramer::kMaxData || std::strpbrk(line, "\r\n") != nullptr) std::abort();
    }
    if (reference.nextLine(expected)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    auto framer = std::make_unique<ATLineFramer>();
    ReferenceFramer reference;
    std::size_t i = 0;
    while (i < size) {
        std::size_t chunk = static_cast<std::size_t>(data[i++]) * 64 + 1;
        if (chunk > size - i) chunk = size - i;
        std::size_t off = 0;
        do {
            takeLines(*framer, reference);
            const bool kept = framer->prepareInput();
            if (kept != reference.prepareInput()) std::abort();
            if (!kept && framer->buffered() != 0) std::abort();
            /* As after a read that brought nothing: moving the rest made no line of it. */
            takeLines(*framer, reference);
            std::size_t n = framer->inputRoom();
            if (n == 0 || n != reference.inputRoom()) std::abort();
            if (n > chunk - off) n = chunk - off;
            std::memcpy(framer->inputSpace(), data + i + off, n);
            framer->received(n);
            reference.received(data + i + off, n);
            off += n;
        } while (off < chunk);
        i += chunk;
    }
    takeLines(*framer, reference);
    return 0;
}

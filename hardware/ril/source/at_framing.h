/*
 * Line framing of the modem's AT output, without I/O: bytes in, "line / prompt / not yet" out.
 * Result codes and information text come framed by CR and LF (V.250 §5.7); the message prompt
 * "> " (27.005 §3.5.1) comes with no line end at all, so it is a line of its own wherever it
 * starts a line. Works in place in one fixed buffer; allocates nothing.
 */
#ifndef AT_FRAMING_H
#define AT_FRAMING_H

#include <cstddef>

class ATLineFramer {
  public:
    /* The longest line kept; the buffer holds one byte more for the terminating NUL. */
    static constexpr std::size_t kMaxData = 8192;
    /* A line end is looked for a word at a time in this many bytes of a line, and with memchr
     * in the rest of a longer one, kWindow bytes at least at a time. */
    static constexpr std::size_t kShortScan = 48;
    static constexpr std::size_t kWindow = 512;

    ATLineFramer();
    /* It points into its own buffer. */
    ATLineFramer(const ATLineFramer &) = delete;
    ATLineFramer &operator=(const ATLineFramer &) = delete;

    /* The next complete line of the data received so far, NUL-terminated in place, or null
     * when more data is needed. The text stays valid until the next call of any member. */
    char *nextLine();

    /* Makes room for the next read by moving the unread rest to the front. Returns false when
     * the buffer is full without a line end: everything buffered has then been dropped. */
    bool prepareInput();
    char *inputSpace() { return buf_ + end_; }
    std::size_t inputRoom() const { return kMaxData - end_; }
    /* Accounts for n bytes stored at inputSpace() (at most inputRoom()). */
    void received(std::size_t n);

    std::size_t buffered() const { return end_ - static_cast<std::size_t>(cur_ - buf_); }

  private:
    /* Nothing buffered, the stop byte at the front. */
    void empty();
    char *lineFrom(char *p, char *from, char *end);
    char *take(char *p, char *eol, char *end);
    char *longLine(char *p, char *from, char *end);
    char *resumedLine(char *p, char *end);
    char *findLongLineEnd(char *p, char *end);

    /* The line-end search reads two words at a time and stops at the CR kept right after the
     * data (at most at buf_[kMaxData]); the tail, all CRs that no read reaches, lets its last
     * words be read whole and bounds it whatever is stored at inputSpace(). */
    static constexpr std::size_t kScanTail = 2 * sizeof(unsigned long long);
    char buf_[kMaxData + 1 + kScanTail] = {'\r'};
    char *cur_ = buf_;    /* start of the data not yet returned as lines */
    std::size_t end_ = 0; /* end of the data */
    /* How far the unfinished line at cur_ is known to hold no line end: the next look at it
     * starts there, so a line that comes in many reads costs its length once. */
    std::size_t clear_ = 0;
    /* The byte the last line longer than kShortScan ended with (CR for a modem that ends its
     * lines with CR LF or CR, LF for one that ends them with LF or LF CR): looked for first. */
    char longLineEnd_ = '\r';
    char prompt_[3] = "> ";
};

#endif

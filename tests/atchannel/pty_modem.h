/* The modem side of a pty pair for the channel tests: the test reads what the channel writes
 * and answers with lines, as a modem would. */
#ifndef TESTS_ATCHANNEL_PTY_MODEM_H
#define TESTS_ATCHANNEL_PTY_MODEM_H

#include <string>

class PtyModem {
  public:
    PtyModem();
    ~PtyModem();
    PtyModem(const PtyModem &) = delete;
    PtyModem &operator=(const PtyModem &) = delete;

    /* The tty side, raw like the connection loop configures it; handed to at_open, which owns
     * it from then on (at_close closes it). */
    int takeTty();
    /* The tty's path, for another open of the same port. */
    const std::string &ttyPath() const { return ttyPath_; }
    /* Everything the channel writes up to and including the next byte `end` (10 s limit;
     * what arrived so far when it runs out). */
    std::string readUntil(char end = '\r');
    /* The next command line without its carriage return. */
    std::string expectCommand() { return stripLast(readUntil('\r')); }
    /* Bytes the channel wrote within the given time. */
    std::string readAvailable(int waitMs);
    /* Writes the bytes; false when the tty side is gone. */
    bool send(const std::string &bytes);
    /* Ends the channel's input (the modem goes away). */
    void hangUp();

  private:
    static std::string stripLast(std::string s);
    int master_ = -1;
    int tty_ = -1;
    std::string ttyPath_;
};

/* Waits (up to 10 s) until the condition holds. */
template <typename Pred> bool eventually(Pred pred);

#include <chrono>
#include <thread>
template <typename Pred> bool eventually(Pred pred)
{
    for (int i = 0; i < 2000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

#endif

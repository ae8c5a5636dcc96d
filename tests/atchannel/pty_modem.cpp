/*
 * Plays the modem's end of a pseudo-terminal pair. The constructor opens the master and a raw
 * slave; the test hands the slave to the channel, then reads commands and writes answers through
 * the master. A descriptor of -1 means not held, so giving the slave away or hanging up keeps the
 * destructor from closing it a second time.
 */
#include "pty_modem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

PtyModem::PtyModem()
{
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        ADD_FAILURE() << "posix_openpt: " << std::strerror(errno);
        return;
    }
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) {
        ADD_FAILURE() << "ptsname_r failed";
        return;
    }
    ttyPath_ = name;
    tty_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    ::tcgetattr(tty_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(tty_, TCSANOW, &t);
}

PtyModem::~PtyModem()
{
    if (tty_ >= 0) ::close(tty_);
    hangUp();
}

int PtyModem::takeTty()
{
    int fd = tty_;
    tty_ = -1;
    return fd;
}

std::string PtyModem::readUntil(char end)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{master_, POLLIN, 0};
        // A poll without data goes back to the deadline check, so silence ends the wait within
        // about 100 ms of the limit.
        if (::poll(&pfd, 1, 100) <= 0) continue;
        char c;
        if (::read(master_, &c, 1) != 1) break;
        got.push_back(c);
        if (c == end) break;
    }
    return got;
}

std::string PtyModem::readAvailable(int waitMs)
{
    std::string got;
    pollfd pfd{master_, POLLIN, 0};
    // The wait starts afresh after each chunk: the call returns once the line has been quiet for
    // waitMs, which can be later than waitMs after the call.
    while (::poll(&pfd, 1, waitMs) > 0) {
        char buf[256];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

bool PtyModem::send(const std::string &bytes)
{
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::write(master_, bytes.data() + off, bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

void PtyModem::hangUp()
{
    if (master_ >= 0) ::close(master_);
    master_ = -1;
}

std::string PtyModem::stripLast(std::string s)
{
    if (!s.empty()) s.pop_back();
    return s;
}

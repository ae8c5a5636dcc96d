/*
 * Plays a modem on a pseudo-terminal: a reader thread takes bytes from the master side, cuts them
 * into commands and writes back scripted lines, while the code under test opens the slave path
 * like a serial port. The script, the command log and writes to the master share lock_, so an
 * answer and a line sent by the test do not mix. hangup() stops the reader through the wake_ pipe
 * before it closes the terminal. lay_modem() builds the matching USB and /dev entries in a
 * TempDeviceRoot.
 */
#include "scripted_modem.h"

#include "fake_daemon.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

ScriptedModem::ScriptedModem()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("no pty");
    slave_path_ = ptsname(master_);
    /* Held open so the pty never hangs up between the library's close and its reopen. */
    slave_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    tcgetattr(slave_, &t);
    // Without raw mode the terminal would echo the modem's answers back to the master, where the
    // reader would take them for commands, and would translate line ends.
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    // Started last, because run() uses master_ and wake_ at once.
    reader_ = std::thread([this] { run(); });
}

ScriptedModem::~ScriptedModem()
{
    hangup();
    if (slave_ >= 0) close(slave_);
    // Closed after hangup() has joined the reader, which polls this end.
    close(wake_[0]);
    close(wake_[1]);
}

void ScriptedModem::answer(const std::string &command, std::vector<std::string> lines)
{
    std::lock_guard<std::mutex> g(lock_);
    // Drops answers queued earlier for this command, whereas then() adds one behind them.
    script_[command].clear();
    script_[command].push_back(std::move(lines));
}

void ScriptedModem::then(const std::string &command, std::vector<std::string> lines)
{
    std::lock_guard<std::mutex> g(lock_);
    script_[command].push_back(std::move(lines));
}

void ScriptedModem::default_answer(std::vector<std::string> lines)
{
    std::lock_guard<std::mutex> g(lock_);
    default_ = std::move(lines);
}

void ScriptedModem::silent(bool on)
{
    std::lock_guard<std::mutex> g(lock_);
    silent_ = on;
}

void ScriptedModem::write_all(const std::string &bytes)
{
    std::lock_guard<std::mutex> g(lock_);
    write_locked(bytes);
}

// The caller holds lock_. Short writes are continued; after a hang-up nothing is written, and an
// error drops the rest.
void ScriptedModem::write_locked(const std::string &bytes)
{
    size_t off = 0;
    while (master_ >= 0 && off < bytes.size()) {
        ssize_t w = write(master_, bytes.data() + off, bytes.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        off += static_cast<size_t>(w);
    }
}

void ScriptedModem::send_line(const std::string &line) { write_all("\r\n" + line + "\r\n"); }
void ScriptedModem::send_raw(const std::string &bytes) { write_all(bytes); }

void ScriptedModem::hangup()
{
    /* The kernel hangs the pty up for the library only when no one else still has the master
     * open or polls it: end the reader before closing. */
    if (reader_.joinable()) {
        char c = 'q';
        (void)!write(wake_[1], &c, 1);
        reader_.join();
    }
    // Taken only after the join: the reader needs lock_ in handle(), so joining with it held could
    // deadlock. A second call finds no thread and both descriptors at -1, and does nothing.
    std::lock_guard<std::mutex> g(lock_);
    if (master_ >= 0) close(master_);
    master_ = -1;
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
}

std::vector<std::string> ScriptedModem::commands() const
{
    std::lock_guard<std::mutex> g(lock_);
    return commands_;
}

size_t ScriptedModem::count(const std::string &command) const
{
    std::lock_guard<std::mutex> g(lock_);
    size_t n = 0;
    for (const auto &c : commands_)
        if (c == command) ++n;
    return n;
}

bool ScriptedModem::wait_for(const std::string &command, size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> g(lock_);
    // Counts from the last clear_commands(), so commands that arrived before the call count too.
    return received_.wait_for(g, timeout, [&] {
        size_t k = 0;
        for (const auto &c : commands_)
            if (c == command) ++k;
        return k >= n;
    });
}

void ScriptedModem::clear_commands()
{
    std::lock_guard<std::mutex> g(lock_);
    commands_.clear();
}

void ScriptedModem::handle(const std::string &command)
{
    /* The answer is written before anyone waiting learns of the command, so a line the test
     * sends once it has seen the command comes after the answer. */
    std::lock_guard<std::mutex> g(lock_);
    commands_.push_back(command);
    received_.notify_all();
    // A silent modem still records the command and wakes waiters.
    if (silent_) return;
    std::vector<std::string> lines = default_;
    auto it = script_.find(command);
    if (it != script_.end() && !it->second.empty()) {
        lines = it->second.front();
        // The last answer stays and repeats: with A from answer() and B from then(), the command
        // gets A once and B from then on.
        if (it->second.size() > 1) it->second.pop_front();
    }
    // "OK" goes out as "\r\nOK\r\n"; an empty list of lines sends nothing.
    std::string out;
    /* The message prompt comes with no line end (27.005 §3.5.1). */
    for (const auto &l : lines) out += l == "> " ? "\r\n> " : "\r\n" + l + "\r\n";
    write_locked(out);
}

void ScriptedModem::run()
{
    int master;
    {
        std::lock_guard<std::mutex> g(lock_);
        // One copy is enough, because hangup() closes the descriptor only after this thread has
        // ended.
        master = master_;
    }
    pollfd fds[2] = {{master, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    char buf[4096];
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        /* The test holds the slave open, so a hang-up or a dead descriptor means hangup(). */
        if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(fds[0].revents & POLLIN)) return;
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        // Text without an end mark waits for the next read: "AT+C" and then "SQ\r" give one
        // command.
        partial_.append(buf, static_cast<size_t>(n));
        size_t pos;
        while ((pos = partial_.find_first_of("\r\n\x1a")) != std::string::npos) {
            /* A PDU written at the prompt ends in Ctrl-Z; it is recorded as "<pdu>^Z". */
            std::string cmd = partial_.substr(0, pos) + (partial_[pos] == '\x1a' ? "^Z" : "");
            partial_.erase(0, pos + 1);
            // "AT\r\n" splits into "AT" and an empty piece, which is skipped here.
            if (!cmd.empty()) handle(cmd);
        }
    }
}

// With entry "1-1", at_if 2 and at_tty_number 3, the AT port is the directory 1-1/1-1:1.2/ttyUSB3,
// and /dev/ttyUSB3 links to at_tty. A negative data_tty_number leaves the data interface without a
// tty; an empty tty path leaves out the /dev link.
void lay_modem(const TempDeviceRoot &root, const std::string &entry, const std::string &product, int at_if,
               int at_tty_number, const std::string &at_tty, int data_if, int data_tty_number,
               const std::string &data_tty)
{
    root.add_usb_device(entry, "3d41\n", product + "\n");
    const std::string dev = "/sys/bus/usb/devices/" + entry + "/";
    root.make_dir(dev + entry + ":1.0");
    root.make_dir(dev + entry + ":1." + std::to_string(at_if) + "/ttyUSB" + std::to_string(at_tty_number));
    if (data_tty_number >= 0)
        root.make_dir(dev + entry + ":1." + std::to_string(data_if) + "/ttyUSB" + std::to_string(data_tty_number));
    else
        root.make_dir(dev + entry + ":1." + std::to_string(data_if));
    if (!at_tty.empty()) root.symlink(at_tty, "/dev/ttyUSB" + std::to_string(at_tty_number));
    if (!data_tty.empty() && data_tty_number >= 0)
        root.symlink(data_tty, "/dev/ttyUSB" + std::to_string(data_tty_number));
}

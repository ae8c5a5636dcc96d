// The modem simulator as a real process under a temporary device root, its control tool, and an
// AT port opened the way the library opens it.
#ifndef OMBRIX_TEST_SIM_PROCESS_H
#define OMBRIX_TEST_SIM_PROCESS_H

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace simtest {

struct CommandResult {
    int exit_status = -1;
    std::string out;
};

// Runs a program to its end and collects its standard output (and its standard error too).
CommandResult run_program(const std::string &path, const std::vector<std::string> &args, bool with_stderr = false);

class SimProcess {
public:
    // Starts ombrix-modem-sim with these extra arguments and waits for its ready line.
    explicit SimProcess(const std::vector<std::string> &args = {});
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    bool ready() const { return ready_; }
    const std::filesystem::path &root() const { return root_; }
    std::filesystem::path path(const std::string &relative) const { return root_ / relative; }

    // modemctl --root <root> args...
    CommandResult ctl(const std::vector<std::string> &args) const;
    // Waits for the simulator to end by itself (SIGKILL after a generous limit); its exit status.
    int wait_exit();
    std::string log() const;  // the simulator's log

private:
    std::filesystem::path root_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// An open AT (or data) port: raw mode, 115200 8N1, as the library configures it.
class PortClient {
public:
    explicit PortClient(const std::filesystem::path &node);
    ~PortClient();
    PortClient(const PortClient &) = delete;
    PortClient &operator=(const PortClient &) = delete;

    bool is_open() const { return fd_ >= 0; }
    void send_line(const std::string &command);  // adds the CR
    void send_raw(const std::string &bytes);

    // Reads until the data holds a final result line (OK, ERROR, +CME ERROR:, +CMS ERROR:) or
    // the generous time-out passes; returns everything read.
    std::string read_until_final();
    // Reads until at least `n` bytes arrived (or the time-out).
    std::string read_bytes(size_t n);
    // Everything that arrives within `ms` (for checking that nothing comes).
    std::string read_for(int ms);
    // Sends a command and reads its answer.
    std::string exchange(const std::string &command);

    // Reads until the port ends; returns "EOF", "EIO" or "timeout" / "data".
    std::string read_until_end();

private:
    std::string read_while_not(const std::function<bool(const std::string &)> &done, int ms);
    int fd_ = -1;
};

}  // namespace simtest

#endif

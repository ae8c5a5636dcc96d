/*
 * Runs the modem simulator and its control tool as child processes and talks to the simulator's AT
 * ports, so that tests drive both from outside. A SimProcess makes a temporary root, spawns the
 * simulator on it and waits for the ready line; ctl and PortClient then work under that same root.
 * Port reads, the ready wait and wait_exit share one kind of deadline, while run_program lasts as
 * long as its program does. The destructor stops the simulator, judges how it ended and only then
 * removes the root.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char **environ;

namespace simtest {

namespace {

constexpr int kTimeoutMs = 20000;  // generous: sanitizer builds on a busy machine

// The pointers borrow the strings' own buffers, so path and args must stay alive and unchanged
// until the spawn call returns.
std::vector<char *> argv_of(const std::string &path, const std::vector<std::string> &args)
{
    std::vector<char *> v;
    v.push_back(const_cast<char *>(path.c_str()));
    for (const std::string &a : args) v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// A line counts only once its CR or LF has arrived, so "+CME ERROR: 3" cut short by a read is not
// taken for the whole answer. The prompt "> " has no line end and never matches; callers wait for
// it by byte count.
bool has_final_line(const std::string &data)
{
    size_t start = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '\r' && data[i] != '\n') continue;
        std::string line = data.substr(start, i - start);
        start = i + 1;
        if (line == "OK" || line == "ERROR" || line.rfind("+CME ERROR:", 0) == 0 || line.rfind("+CMS ERROR:", 0) == 0)
            return true;
    }
    return false;
}

// Clamped at 0 because poll takes a negative time-out as no limit: 5 ms past the deadline gives 0,
// which only picks up data already there.
int remaining_ms(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

CommandResult run_program(const std::string &path, const std::vector<std::string> &args, bool with_stderr)
{
    CommandResult r;
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the copies dup2 makes for its standard
    // streams do not carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    if (with_stderr) posix_spawn_file_actions_adddup2(&fa, out[1], STDERR_FILENO);
    std::vector<char *> argv = argv_of(path, args);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent holds a write end, the read loop below would never see the end of the
    // output.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return r;
    }
    char buf[4096];
    ssize_t n;
    // Drained before waitpid: a child with more output than the pipe holds would block in its
    // write and never exit.
    while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) r.out.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal gives -1, the same value as a failed pipe or spawn.
    r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

SimProcess::SimProcess(const std::vector<std::string> &args)
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/ombrix-sim-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    root_ = tmpl;
    std::vector<std::string> all = {"--root", root_.string(), "--log", (root_ / "sim.log").string()};
    all.insert(all.end(), args.begin(), args.end());
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::string path = OMBRIX_MODEM_SIM_PATH;
    std::vector<char *> argv = argv_of(path, all);
    int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
        // Marks that there is no child, which the destructor and wait_exit check before they
        // signal or wait.
        pid_ = -1;
        close(out[0]);
        return;
    }
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    // The deadline is set once, so all chunks share the 20 s. If no ready line comes, pid_ stays
    // set and the destructor still stops the child.
    while (got.find('\n') == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) break;
        char buf[512];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    ready_ = got.rfind("ombrix-modem-sim ready", 0) == 0;
}

SimProcess::~SimProcess()
{
    // Skipped once wait_exit has reaped the child; kill with -1 would signal every process the
    // user may reach.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // A clean end also means no sanitizer report in the simulator.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            // The log lies under the root, so it is read before the removal below. The status
            // printed is the raw wait status: on Linux, exit code 1 shows as 256.
            std::ifstream log(root_ / "sim.log");
            std::stringstream tail;
            tail << log.rdbuf();
            ADD_FAILURE() << "ombrix-modem-sim ended with status " << status << "; its log:\n" << tail.str();
        }
    }
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
}

int SimProcess::wait_exit()
{
    if (pid_ <= 0) return -1;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    for (;;) {
        // A blocking waitpid has no time limit, so the child is polled every 10 ms until the
        // deadline.
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The reaped number may be given to another process, so the destructor must not signal it.
    // Judging the exit status is now up to the caller.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SimProcess::log() const
{
    std::ifstream in(root_ / "sim.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

CommandResult SimProcess::ctl(const std::vector<std::string> &args) const
{
    std::vector<std::string> all = {"--root", root_.string()};
    all.insert(all.end(), args.begin(), args.end());
    // Standard error is left out, so that r.out holds only what the tool prints as its answer.
    return run_program(OMBRIX_MODEMCTL_PATH, all);
}

PortClient::PortClient(const std::filesystem::path &node)
{
    // O_NOCTTY keeps the port from becoming the test's controlling terminal.
    fd_ = open(node.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    termios t{};
    tcgetattr(fd_, &t);
    // Raw mode stops the terminal layer from echoing or translating CR and LF, which the tests
    // compare byte for byte.
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd_, TCSANOW, &t);
}

PortClient::~PortClient()
{
    if (fd_ >= 0) close(fd_);
}

void PortClient::send_raw(const std::string &bytes)
{
    size_t done = 0;
    // A write may take only part of the bytes; the rest follows from where it stopped.
    while (done < bytes.size()) {
        ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void PortClient::send_line(const std::string &command) { send_raw(command + "\r"); }

/* Reads until done(data) holds, `ms` have passed, or the port ends. */
std::string PortClient::read_while_not(const std::function<bool(const std::string &)> &done, int ms)
{
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The test runs before the first poll and after each chunk. Chunks are kept whole, so the
    // result can hold more than was waited for.
    while (!done(data)) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) break;
        char buf[4096];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    return data;
}

std::string PortClient::read_until_final() { return read_while_not(has_final_line, kTimeoutMs); }

std::string PortClient::read_bytes(size_t want)
{
    return read_while_not([want](const std::string &d) { return d.size() >= want; }, kTimeoutMs);
}

std::string PortClient::read_for(int ms)
{
    // The condition never holds, so this takes the full time even when data comes early, unless
    // the port ends.
    return read_while_not([](const std::string &) { return false; }, ms);
}

std::string PortClient::exchange(const std::string &command)
{
    // Bytes left unread from before would come first, and a final line among them would end this
    // read too early.
    send_line(command);
    return read_until_final();
}

std::string PortClient::read_until_end()
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    for (;;) {
        // Data that still arrives is read and dropped; only the way the port ends matters.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) return "timeout";
        char buf[256];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n == 0) return "EOF";
        if (n < 0 && errno == EIO) return "EIO";
        if (n < 0 && errno != EINTR && errno != EAGAIN) return std::string("error ") + std::strerror(errno);
    }
}

}  // namespace simtest

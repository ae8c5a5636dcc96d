// rilc monitor: one live view of the radio, the SIM, the registration with operator, technology
// and signal, the calls, the last messages and the data call, drawn again on each report. The
// views are the areas' own tasks run with their output captured, so the monitor shows what
// `rilc network`, `rilc calls`, ... show. It keeps watching across daemon restarts, and leaves
// the terminal as it found it (alternate screen, cursor, echo) however it ends.
#include "tasks.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

namespace rilc {

namespace {

// The areas' tasks that make the view, and the reports after which each is read again.
struct View {
    const char *task;
    std::initializer_list<const char *> reports;
};
const View kViews[] = {
    {"radio", {"RESPONSE_RADIO_STATE_CHANGED"}},
    {"sim", {"RESPONSE_RADIO_STATE_CHANGED", "RESPONSE_SIM_STATUS_CHANGED"}},
    // Not the network task: its signal query makes the library report a network state change,
    // which would read it again without end. The signal is read on its own reports and a timer.
    {"registration", {"RESPONSE_RADIO_STATE_CHANGED", "RESPONSE_NETWORK_STATE_CHANGED", "NITZ_TIME_RECEIVED"}},
    {"signal", {"RESPONSE_RADIO_STATE_CHANGED", "SIGNAL_STRENGTH"}},
    {"calls", {"RESPONSE_CALL_STATE_CHANGED", "CALL_RING"}},
    {"data", {"RESPONSE_RADIO_STATE_CHANGED", "DATA_CALL_LIST_CHANGED"}},
};

constexpr size_t kMessagesShown = 5;
// The modem does not report its signal by itself: it is read this often, as a phone's status bar does.
constexpr std::chrono::seconds kSignalEvery{10};

// The terminal in the monitor's state for as long as this lives: the alternate screen, no
// cursor, keys neither echoed nor waiting for a line end. Restored on destruction, which every
// way out of the monitor passes (SIGINT and SIGTERM arrive as events, not as deaths).
class Screen {
  public:
    explicit Screen(bool terminal) : terminal_(terminal)
    {
        if (!terminal_) return;
        if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios raw = saved_;
            raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
            have_saved_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
        }
        std::fputs("\x1b[?1049h\x1b[?25l", stdout);
        std::fflush(stdout);
    }
    ~Screen()
    {
        if (!terminal_) return;
        std::fputs("\x1b[?25h\x1b[?1049l", stdout);
        std::fflush(stdout);
        if (have_saved_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
    Screen(const Screen &) = delete;
    Screen &operator=(const Screen &) = delete;

    // The lines, each cut to the terminal's width: the whole screen anew, or a block of plain text
    // followed by a blank line. A view like the last one is not drawn again (a reconnection that
    // keeps failing, a report that changed nothing shown).
    void draw(const std::vector<std::string> &lines)
    {
        if (lines == last_ && !stale_) return;
        last_ = lines;
        stale_ = false;
        if (!terminal_) {
            for (const std::string &l : lines) std::printf("%s\n", l.c_str());
            std::printf("\n");
            std::fflush(stdout);
            return;
        }
        winsize ws{};
        const size_t width = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
        const size_t height = ws.ws_row > 0 ? ws.ws_row : 24;
        std::string out = "\x1b[H";
        for (size_t i = 0; i < lines.size() && i < height; ++i)
            out += lines[i].substr(0, width) + "\x1b[K" + (i + 1 < height ? "\r\n" : "");
        out += "\x1b[J";
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
    }

    // The terminal changed its size: the next view is drawn even if it is the last one.
    void resized() { stale_ = true; }

  private:
    bool terminal_;
    termios saved_{};
    bool have_saved_ = false;
    std::vector<std::string> last_;
    bool stale_ = false;
};

// One descriptor that is readable when a stop signal came, the terminal was resized or, on a
// terminal, a key was pressed: the connection's wait takes one descriptor to end it early.
class WakeSet {
  public:
    WakeSet(int stop_fd, int resize_fd, bool keys) : fd_(epoll_create1(EPOLL_CLOEXEC))
    {
        if (fd_ < 0) return;
        for (int fd : {stop_fd, resize_fd, keys ? STDIN_FILENO : -1}) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.fd = fd;
            if (fd >= 0) epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &e);
        }
    }
    ~WakeSet()
    {
        if (fd_ >= 0) close(fd_);
    }
    WakeSet(const WakeSet &) = delete;
    WakeSet &operator=(const WakeSet &) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

std::string text_of(const json &record, const char *key)
{
    if (!record.is_object() || !record.contains(key) || record[key].is_null()) return "-";
    const json &v = record[key];
    return v.is_string() ? v.get<std::string>() : v.dump();
}

// An enumerated field as the readable view shows it: the name, else the number.
std::string named(const json &record, const char *key)
{
    const std::string name = text_of(record, (std::string(key) + "_name").c_str());
    return name != "-" ? name : text_of(record, key);
}

class Monitor {
  public:
    explicit Monitor(const Options &o) : o_(o) {}

    int run()
    {
        StopSignals stop;
        const bool terminal = isatty(STDOUT_FILENO) != 0;
        const bool keys = terminal && isatty(STDIN_FILENO) != 0;
        Screen screen(terminal);
        SignalEvents resize({SIGWINCH});  // the view is drawn again to the terminal's new size
        WakeSet wake(stop.fd(), terminal ? resize.fd() : -1, keys);
        Backoff backoff;
        for (;;) {
            if (!listen_) {
                auto c = std::make_unique<Connection>();
                std::string error;
                if (c->open(o_.socket, error)) {
                    listen_ = std::move(c);
                    backoff.reset();
                    daemon_ = "connected";
                    refresh_all();
                } else {
                    daemon_ = "not running; connecting again";
                }
                screen.draw(lines());
                if (!listen_ && !backoff.wait(wake.fd()) && woken(stop, resize, screen, keys)) return exits::kOk;
                continue;
            }
            std::string line;
            if (std::chrono::steady_clock::now() >= next_signal_) {
                refresh("signal");
                screen.draw(lines());
            }
            switch (listen_->next_line(line, next_signal_, wake.fd())) {
            case Connection::Read::Closed:
                listen_.reset();
                daemon_ = "went away; connecting again";
                ++restarts_;
                screen.draw(lines());
                continue;
            case Connection::Read::TimedOut:
                if (woken(stop, resize, screen, keys)) return exits::kOk;
                continue;
            case Connection::Read::Line:
                break;
            }
            json j = json::parse(line, nullptr, false);
            if (j.is_discarded() || !j.is_object() || !j.contains("unsol")) continue;
            take(j);
            screen.draw(lines());
        }
    }

  private:
    // What woke the wait: true to end (a stop signal, the key q, or the terminal gone; other
    // keys are read and dropped); a resize draws the view again.
    bool woken(const StopSignals &stop, const SignalEvents &resize, Screen &screen, bool keys)
    {
        if (stop.raised()) return true;
        if (resize.take()) {
            screen.resized();
            screen.draw(lines());
        }
        pollfd key{STDIN_FILENO, POLLIN, 0};
        if (!keys || poll(&key, 1, 0) != 1) return false;
        char ch = 0;
        return read(STDIN_FILENO, &ch, 1) != 1 || ch == 'q' || ch == 'Q';
    }

    // A view read anew by its task on a connection of its own, so that the reports on the
    // listening one stay in order.
    void refresh(const char *task)
    {
        if (std::string(task) == "signal") next_signal_ = std::chrono::steady_clock::now() + kSignalEvery;
        json &slot = views_[task];
        const TaskCommand *t = find_task(task);
        Connection c;
        std::string error;
        if (t == nullptr || !c.open(o_.socket, error)) return;
        TaskContext ctx(c, o_);
        json view;
        ctx.capture(&view);
        slot = t->run(ctx, {}) == exits::kOk ? view : json(nullptr);
    }

    void refresh_all()
    {
        for (const View &v : kViews) refresh(v.task);
    }

    void take(const json &report)
    {
        const std::string name = report.value("unsol", "");
        last_report_ = time_stamp() + " " + name;
        for (const View &v : kViews)
            for (const char *r : v.reports)
                if (name == r) {
                    refresh(v.task);
                    break;
                }
        const json sms = decoded_sms_report(report);
        if (!sms.is_null()) {
            const bool status = name == "RESPONSE_NEW_SMS_STATUS_REPORT";
            messages_.push_front(time_stamp().substr(0, 8) + " " +
                                 (status ? "status report: " + text_of(sms, "status")
                                         : "from " + text_of(sms, "from") + ": " + text_of(sms, "text")));
            if (messages_.size() > kMessagesShown) messages_.pop_back();
        }
    }

    std::vector<std::string> lines() const
    {
        auto view = [&](const char *task) -> const json & {
            static const json none;
            auto it = views_.find(task);
            return it == views_.end() ? none : *it;
        };
        std::vector<std::string> out;
        out.push_back("rilc monitor    rild: " + daemon_ +
                      (restarts_ > 0 ? "  (went away " + std::to_string(restarts_) + "x)" : "") + "    q or ^C ends");
        out.push_back("");
        const json &radio = view("radio");
        out.push_back("radio      " + (radio.is_null() ? std::string("-") : text_of(radio, "radio_state")));
        const json &sim = view("sim");
        out.push_back("SIM        " + (sim.is_null() ? std::string("-")
                                                     : "card " + named(sim, "card_state") + ", application " +
                                                           named(sim, "app_state") + ", PIN " + named(sim, "pin1")));
        const json &net = view("registration");
        if (net.is_null()) out.push_back("network    -");
        else
            out.push_back("network    " + named(net, "registration") + ", " + text_of(net, "operator") + " (" +
                          text_of(net, "operator_code") + "), " + named(net, "technology") + "; packet " +
                          named(net, "packet_registration"));
        const json &sig = view("signal");
        if (sig.is_null()) {
            out.push_back("signal     -");
        } else {
            const int bars = sig.contains("signal_bars") && sig["signal_bars"].is_number_integer()
                                 ? std::min(std::max(sig["signal_bars"].get<int>(), 0), 4)
                                 : 0;
            out.push_back("signal     [" + std::string(static_cast<size_t>(bars), '#') +
                          std::string(static_cast<size_t>(4 - bars), '.') + "] " + named(sig, "signal_bars") + ", " +
                          text_of(sig, "signal_dbm") + " dBm");
        }
        const json &calls = view("calls");
        if (!calls.is_array() || calls.empty()) out.push_back(std::string("calls      ") + (calls.is_array() ? "none" : "-"));
        for (size_t i = 0; calls.is_array() && i < calls.size(); ++i)
            out.push_back(std::string(i == 0 ? "calls      " : "           ") + "call " + text_of(calls[i], "index") +
                          " " + named(calls[i], "direction") + " " + named(calls[i], "state") + " " +
                          text_of(calls[i], "number"));
        const json &data = view("data");
        if (!data.is_array() || data.empty()) out.push_back(std::string("data       ") + (data.is_array() ? "none" : "-"));
        for (size_t i = 0; data.is_array() && i < data.size(); ++i)
            out.push_back(std::string(i == 0 ? "data       " : "           ") + "context " + text_of(data[i], "cid") +
                          " " + named(data[i], "active") + " " + text_of(data[i], "apn") + " address " +
                          text_of(data[i], "address"));
        if (messages_.empty()) out.push_back("messages   none since the monitor started");
        for (size_t i = 0; i < messages_.size(); ++i)
            out.push_back(std::string(i == 0 ? "messages   " : "           ") + messages_[i]);
        out.push_back("");
        out.push_back("last report: " + (last_report_.empty() ? std::string("none yet") : last_report_));
        return out;
    }

    const Options &o_;
    std::unique_ptr<Connection> listen_;
    std::string daemon_ = "connecting";
    long restarts_ = 0;
    json views_ = json::object();
    std::chrono::steady_clock::time_point next_signal_{};
    std::deque<std::string> messages_;
    std::string last_report_;
};

int run_monitor(TaskContext &ctx, const std::vector<std::string> &args)
{
    if (!args.empty()) return fail(exits::kUsage, "usage: rilc monitor");
    return Monitor(ctx.options()).run();
}

const TaskCommand kMonitorTasks[] = {
    {"monitor", "monitor", "a live view of radio, SIM, network, signal, calls, messages and data", run_monitor,
     "The view is drawn again after each report of the daemon. When the daemon goes away (a restart\n"
     "after an unplug) the monitor says so and connects again, waiting 0.1 s and doubling up to 2 s\n"
     "between attempts. q or Ctrl-C ends it and gives the terminal back as it was. When standard\n"
     "output is not a terminal, each view is printed as plain lines followed by a blank line.",
     true},
};

}  // namespace

std::span<const TaskCommand> monitor_tasks() { return kMonitorTasks; }

}  // namespace rilc

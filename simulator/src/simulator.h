// One simulated modem: the USB device, its AT port, and the control socket, run by one poll loop
// on one thread (no locks needed, nothing waits but poll).
#ifndef OMBRIX_SIM_SIMULATOR_H
#define OMBRIX_SIM_SIMULATOR_H

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "at_port.h"
#include "kernel_events.h"
#include "modem_state.h"
#include "replay.h"
#include "scripted_answers.h"
#include "unique_fd.h"
#include "usb_device.h"

namespace modemsim {

struct Options {
    std::filesystem::path root;
    const ModelInfo *model = nullptr;
    SimState sim = SimState::Ready;
    std::filesystem::path control;  // empty: <root>/run/modem-sim.sock
    bool kernel_events = false;     // multicast uevents on plug and unplug (own network namespace only)
    int foreign_usb = 0;             // devices of other vendors on the bus beside the modem
    // Play the modem of a recorded log instead of the models.
    std::optional<ReplayOptions> replay;
    RecordingSummary recording;
};

class Simulator {
public:
    explicit Simulator(Options options);

    // Lays out the bus and the device and opens the control socket; false with a message on error.
    bool start(std::string &error);
    // Serves until a termination signal or "shutdown"; returns the exit status.
    int run();

    const std::filesystem::path &control_path() const { return options_.control; }
    std::string at_port_node() const;
    std::string data_port_node() const;

    // The usage line of every control command, the simulator's own and the service areas'.
    static std::vector<std::string> control_usage();

    // One control command ("sim", ["pin"]) -> the JSON reply; public for the control connection.
    nlohmann::json control(const std::string &cmd, const std::vector<std::string> &args);

private:
    using Clock = std::chrono::steady_clock;
    struct Deferred {
        Clock::time_point due;
        std::string bytes;
    };
    // What the modem does by itself, due at a time; equal times keep the order asked for.
    struct Timer {
        Clock::time_point due;
        unsigned long seq;
        ModemEvent event;
    };
    struct Client {
        UniqueFd fd;
        std::string in;
        std::string out;
        bool eof = false;
    };
    struct ControlRow {
        const char *name;
        const char *usage;
        nlohmann::json (Simulator::*handler)(const std::vector<std::string> &args);
    };
    static const ControlRow kControlTable[];

    // control handlers
    nlohmann::json cmd_sim(const std::vector<std::string> &args);
    nlohmann::json cmd_power(const std::vector<std::string> &args);
    nlohmann::json cmd_silent(const std::vector<std::string> &args);
    nlohmann::json cmd_speak(const std::vector<std::string> &args);
    nlohmann::json cmd_late(const std::vector<std::string> &args);
    nlohmann::json cmd_unsol(const std::vector<std::string> &args);
    nlohmann::json cmd_garbage(const std::vector<std::string> &args);
    nlohmann::json cmd_unplug(const std::vector<std::string> &args);
    nlohmann::json cmd_replug(const std::vector<std::string> &args);
    nlohmann::json cmd_model(const std::vector<std::string> &args);
    nlohmann::json cmd_reset(const std::vector<std::string> &args);
    nlohmann::json cmd_status(const std::vector<std::string> &args);
    nlohmann::json cmd_foreign_usb(const std::vector<std::string> &args);
    nlohmann::json cmd_log(const std::vector<std::string> &args);
    nlohmann::json cmd_answer(const std::vector<std::string> &args);
    nlohmann::json cmd_replay(const std::vector<std::string> &args);
    nlohmann::json cmd_help(const std::vector<std::string> &args);
    nlohmann::json cmd_shutdown(const std::vector<std::string> &args);

    bool plug(std::string &error);
    void unplug();
    SerialPort *at_port();
    void on_port_readable(SerialPort &port);
    void send_to_at(const std::string &bytes, bool log_lines);
    void write_port(SerialPort &port, const std::string &bytes);
    void flush_port(SerialPort &port);
    void run_due_deferred();
    // Takes what the models asked for (ModemState::events) into the timers.
    void take_model_events();
    void run_due_timers();
    void run_due_replay();
    int poll_timeout_ms() const;
    void accept_clients();
    void on_client_readable(Client &c);
    void handle_control_line(Client &c, const std::string &line);
    void remember_command(const std::string &line);

    Options options_;
    ModemState state_;
    AtPort at_;
    ScriptedAnswers scripted_;
    std::unique_ptr<Replay> replay_;
    UsbDevice usb_;
    KernelEvents kernel_events_;
    UniqueFd listen_fd_;
    UniqueFd signal_fd_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::deque<Deferred> deferred_;
    std::vector<Timer> timers_;  // sorted by (due, seq)
    unsigned long timer_seq_ = 0;
    int late_ms_ = 0;
    bool stop_ = false;
    int exit_status_ = 0;
    std::deque<std::string> command_log_;
    unsigned long commands_received_ = 0;
};

// Splits a plain-text control line: words, where a double-quoted word may hold blanks.
std::vector<std::string> split_control_words(const std::string &line);

}  // namespace modemsim

#endif

// A recorded modem played back: each command the host writes is matched with the next command
// of the recording and answered with the lines the recorded modem sent after it, at the recorded
// gaps (scaled). The log is read as the replay goes, never whole; the steps read ahead are few.
#ifndef OMBRIX_SIM_REPLAY_H
#define OMBRIX_SIM_REPLAY_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "at_port.h"
#include "replay_log.h"

namespace modemsim {

struct ReplayOptions {
    std::string log;
    double speed = 1.0;             // recorded gaps are divided by this
    bool stop_on_divergence = false;  // else a divergent command is answered ERROR and the replay goes on
};

// What the recording says about the whole run, from one pass over the log.
struct RecordingSummary {
    std::string product;  // the first product the library found, empty when the log names none
    std::vector<std::string> ports;  // the ports the library found ("/dev/ttyUSB2"), as logged
    unsigned long commands = 0;
    int64_t duration_ms = 0;  // first to last line of the library
    unsigned long lines = 0;  // of the log
};

// One pass over the log: none (with the reason) when it cannot be read or holds no command of
// the library.
std::optional<RecordingSummary> summarise_recording(const std::string &path, std::string &error);

// Reads a file line by line in blocks; a line longer than the limit is cut there (and the rest
// skipped), so no line of junk is held whole.
class LineReader {
public:
    static constexpr size_t kMaxLine = 64 * 1024;
    explicit LineReader(const std::string &path) : in_(path, std::ios::binary) {}
    bool is_open() const { return in_.is_open(); }
    // The next line without its end; false at the end of the file.
    bool next(std::string &line);
    size_t line_no() const { return line_no_; }

private:
    std::ifstream in_;
    std::string buf_;
    size_t pos_ = 0;
    bool eof_ = false;
    size_t line_no_ = 0;
};

class Replay : public LineInterceptor {
public:
    using Clock = std::chrono::steady_clock;
    struct Action {
        enum class Kind { Send, Unplug, Replug };
        Kind kind = Kind::Send;
        std::string bytes;    // Send
        std::string product;  // Replug: as that product (empty: the same)
    };

    Replay(ReplayOptions options, RecordingSummary summary);
    bool open(std::string &error);
    // The replay's clock starts: lines recorded before the first command are due from now.
    void start(Clock::time_point now);

    std::optional<Answer> on_line(const std::string &line, const AtSettings &at) override;
    Answer on_pdu(const std::string &pdu, bool cancelled, const AtSettings &at) override;

    std::optional<Clock::time_point> next_due() const;
    std::vector<Action> take_due(Clock::time_point now);
    // A divergence with --replay-divergence stop: the simulator ends.
    bool stop_requested() const { return stop_; }
    nlohmann::json status() const;

private:
    struct Timed {
        int64_t offset_ms;  // recorded, from the step's command
        RecordedLine line;
    };
    struct Step {
        std::optional<RecordedLine> command;  // none for what the modem said before the first one
        std::vector<Timed> after;
    };
    bool read_step(Step &out);
    void fill_lookahead();
    void schedule(Step &step, Clock::time_point base);
    void answer_command(const std::string &written, Clock::time_point now);
    std::string render(const std::string &text) const;

    ReplayOptions options_;
    RecordingSummary summary_;
    LineReader reader_;
    RecordingParser parser_;
    std::optional<RecordedLine> pending_;  // read but not yet placed in a step
    bool log_done_ = false;
    std::deque<Step> ahead_;
    struct Due {
        Clock::time_point at;
        Action action;
    };
    std::deque<Due> due_;
    bool prompt_ = false;  // the current step's answer ends in the message prompt
    bool verbose_ = true;
    unsigned long matched_ = 0;
    unsigned long divergences_ = 0;
    unsigned long beyond_end_ = 0;
    unsigned long skipped_ = 0;  // recorded commands passed over to catch up with the host
    unsigned long dropped_ = 0;  // recorded lines past the limit of one step
    nlohmann::json first_divergence_;
    bool stop_ = false;
};

}  // namespace modemsim

#endif

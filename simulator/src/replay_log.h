// Reading a recorded modem out of a log in the library's logcat format: the commands the
// library wrote ("AT> ..."), the lines it read ("AT< ..."), the product it found, its starts and
// the end of its AT channel. Pure functions and a line-by-line reader without I/O, so a test or a
// fuzzer drives them with any text.
#ifndef OMBRIX_SIM_REPLAY_LOG_H
#define OMBRIX_SIM_REPLAY_LOG_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace modemsim {

// "MM-DD HH:MM:SS.mmm  PID  TID P TAG: message"
struct LogcatLine {
    int64_t ms = 0;  // time of the year in milliseconds (the log has no year)
    int pid = 0;
    int tid = 0;
    char priority = '?';
    std::string_view tag;
    std::string_view message;
};

// None when the line is not a logcat line (another program's output, junk, a cut header).
std::optional<LogcatLine> parse_logcat_line(std::string_view line);

struct RecordedLine {
    enum class Kind {
        Command,        // "AT> ATD123;" : text "ATD123;" (a message PDU keeps its "^Z")
        Answer,         // "AT< OK"      : text "OK"
        LibraryStart,   // the library's entry ran (a new daemon process)
        Product,        // the product the library found: text "b205"
        ChannelClosed,  // the library saw the end of the modem's output (the modem went away)
    };
    Kind kind = Kind::Answer;
    int64_t ms = 0;
    int pid = 0;
    size_t line_no = 0;  // in the log, from 1
    std::string text;
};

// What one logcat line is to a replay; none when the replay has no use for it.
std::optional<RecordedLine> classify_logcat_line(const LogcatLine &line);

// Feeds the log line by line and keeps the lines of one library: the first process that logs as
// the library, until another one starts the library (the daemon restarted), so the lines of
// other processes interleaved in the same file are skipped.
class RecordingParser {
public:
    std::optional<RecordedLine> feed(std::string_view line, size_t line_no);
    int followed_pid() const { return pid_; }

private:
    int pid_ = 0;
};

}  // namespace modemsim

#endif

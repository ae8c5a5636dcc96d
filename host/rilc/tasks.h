// rilc's task commands: what a person types ("rilc network", "rilc dial 123"), each area in its
// own tasks_<area>.cpp behind one command table. A task sends the daemon requests through its
// TaskContext and prints its answer from one field table, readable or, with --json, as one JSON
// object per answer with stable keys.
#ifndef RILC_TASKS_H
#define RILC_TASKS_H

#include "connection.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <initializer_list>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rilc {

using json = nlohmann::ordered_json;

namespace exits {
enum Exit {
    kOk = 0,
    kRefused = 1,   // the daemon or the library answered with an error
    kUsage = 2,     // bad arguments or data
    kNoDaemon = 3,  // not running, or the connection was lost
    kTimedOut = 4,
    kPermission = 5,  // the daemon's socket does not admit this user (as for getprop and setprop)
};
}  // namespace exits

struct Options {
    bool json_out = false;
    std::string socket;
    std::optional<double> timeout;
    std::optional<long> count;
    bool follow = false;  // listen: reconnect when the daemon goes away, time-stamp each report
    bool help = false;
    std::vector<std::string> words;
};

// A number's name in an enumeration of the platform or the modem ("2" -> "searching").
struct EnumName {
    long value;
    const char *name;
};

// One printed field: the JSON key (stable, for scripts), the label people read, and the names of
// an enumerated value (printed beside the number; empty for plain values).
struct Field {
    const char *key;
    const char *label;
    std::span<const EnumName> names = {};
};

class TaskContext {
  public:
    TaskContext(Connection &c, const Options &o) : c_(c), o_(o) {}

    bool json_out() const { return o_.json_out || sink_ != nullptr; }
    const Options &options() const { return o_; }

    // Sends one request (by name, with data or null) and waits for its answer. On RIL_E_SUCCESS
    // returns kOk with the response record in `response`; otherwise prints "error: ..." and
    // returns the exit status. `default_seconds` is the wait without --timeout (a network scan
    // takes minutes).
    int request(const std::string &name, const json &data, json &response, double default_seconds = 30.0);
    // The same, for a request whose answer carries nothing of interest.
    int request(const std::string &name, const json &data = nullptr);

    // The next unsolicited report named in `names` ("ON_USSD", ...), including those that came
    // while a request waited for its answer; false when none came before `deadline` or the
    // daemon went away (`closed` tells which).
    bool next_report(std::span<const char *const> names, std::chrono::steady_clock::time_point deadline,
                     json &report, bool *closed = nullptr);

    // Prints `record` by the field table: "label: value" lines (enumerations as
    // "2 (searching)"), or the object itself with --json (keys as in the table, in its order; an
    // enumerated field followed by "<key>_name", its name, null for a number without one).
    void print(std::span<const Field> fields, const json &record) const;
    // A list of records, each printed by the field table (a JSON array with --json).
    void print_list(std::span<const Field> fields, const json &records, const char *empty_text) const;

    // From now on what print and print_list would print with --json is kept in `*sink` instead,
    // and failures are not printed: a task run so feeds another view (rilc monitor).
    void capture(json *sink);
    // Where this context's views are kept (null when they are printed), for a task that hands on
    // to another context.
    json *captured() const { return sink_; }

  private:
    Connection &c_;
    const Options &o_;
    json *sink_ = nullptr;
    int next_id_ = 1;
    std::deque<json> reports_;  // unsolicited reports read while waiting for an answer
};

// "error: <message>" on stderr; returns `status`. A usage error of a task is followed by the
// line "see 'rilc help <task>'".
int fail(int status, const std::string &message);
// The name of `value` in `names`, or null.
const char *enum_name(std::span<const EnumName> names, long value);
// Parses a whole decimal int; false on anything else.
bool parse_int_arg(const std::string &text, int &out);
// The secret arguments (PINs, PUKs, passwords) as typed; each one given as "-" is replaced by the
// next line of standard input (read without echo on a terminal), so that it stays out of the
// process list. False, with "error: ..." printed, when standard input ends first.
bool read_secret_args(std::vector<std::string> &args, std::span<const size_t> secret_positions);

// One row of the command table, the one source of `rilc help`, the manual page and the shell
// completion. The completion offers, after a task's name, the words of its usage that can come
// first ("on", "off" of "radio [on|off]") and after such a word the words that follow it there.
struct TaskCommand {
    const char *name;
    const char *usage;    // "dial <number> [clir]"
    const char *summary;  // one line for the list of tasks
    int (*run)(TaskContext &ctx, const std::vector<std::string> &args);
    // What `rilc help <task>` and the manual page say beyond the summary: paragraphs separated by
    // blank lines, each line of an example indented by two spaces; null for nothing more.
    const char *details = nullptr;
    // The task opens its own connections (and so also runs while the daemon is not there); the
    // context it is given is not connected.
    bool connects_itself = false;
};

// Each area's commands, defined in its tasks_<area>.cpp.
std::span<const TaskCommand> radio_tasks();
std::span<const TaskCommand> network_tasks();
std::span<const TaskCommand> voice_tasks();
std::span<const TaskCommand> sms_tasks();
std::span<const TaskCommand> sim_tasks();
std::span<const TaskCommand> stk_tasks();
std::span<const TaskCommand> data_tasks();
// What the phone service keeps: `rilc sms list|read|delete`, `rilc calls log` (tasks_store.cpp).
std::span<const TaskCommand> store_tasks();
std::span<const TaskCommand> monitor_tasks();
// The raw layer's commands (listen, status, help), run by rilc itself (`run` is null).
std::span<const TaskCommand> core_tasks();

// How `rilc listen` words an area's reports: the report's name ("RESPONSE_NETWORK_STATE_CHANGED")
// and the readable text of its data (lines after the first indented; empty when there is none).
struct ReportView {
    const char *unsol;
    std::string (*describe)(const json &data);
};
std::span<const ReportView> network_reports();
std::span<const ReportView> stk_reports();
// The readable text of a report of any area, or nullopt when no area words it.
std::optional<std::string> describe_report(const std::string &unsol, const json &data);
// For listen: an incoming message or status report decoded (null for any other report), and the
// fields it is printed by.
json decoded_sms_report(const json &unsol);
std::span<const Field> decoded_sms_fields();
// What `rilc listen` fetches after a report, as the platform would (the call list after a call
// state change), printed under it; readable output only.
void follow_report(const Options &o, const json &report);

// The task command of that name in any area, or null.
const TaskCommand *find_task(const std::string &name);
// Every task command, areas in the order the help lists them.
std::vector<const TaskCommand *> all_tasks();
// "  rilc usage  summary" lines of every task command in aligned columns, for rilc help.
std::string tasks_help();
// rilc help <task>: the usage lines, summaries and details of the rows of that name (empty when
// there is none).
std::string task_help(const std::string &name);
// The task whose usage errors fail() ends with "see 'rilc help <task>'" (null: none).
void set_current_task(const TaskCommand *task);
// Words the shell may complete at `words.size()`, given the words typed before it (after "rilc",
// options removed), one per line.
std::string completions(const std::vector<std::string> &words);
// The manual page rilc(1) in groff's man macros, from the command table; `general` is the help's
// text of the raw layer, options and exit status (plain lines; "  " indents a definition).
std::string manual_page(const std::string &version, const std::string &general);

// Reconnection after the daemon went away (a restart, an unplug): waits 0.1 s, doubling up to
// 2 s, between attempts. wait() sleeps the next pause, ending early when `stop_fd` is readable
// (then false); reset() after a good connection.
class Backoff {
  public:
    bool wait(int stop_fd);
    void reset() { pause_ms_ = kFirstMs; }

  private:
    static constexpr int kFirstMs = 100;
    static constexpr int kLastMs = 2000;
    int pause_ms_ = kFirstMs;
};
// Signals taken as readable events on one descriptor (a signalfd) instead of their actions. They
// stay blocked afterwards, as rilc then ends: unblocked, a pending one would act before its exit.
class SignalEvents {
  public:
    explicit SignalEvents(std::initializer_list<int> signals);
    ~SignalEvents();
    SignalEvents(const SignalEvents &) = delete;
    SignalEvents &operator=(const SignalEvents &) = delete;
    int fd() const { return fd_; }
    // One is pending (and stays so).
    bool raised() const;
    // Takes the pending ones; true when there was one.
    bool take() const;

  private:
    int fd_ = -1;
};

// SIGINT (Ctrl-C) and SIGTERM while rilc listens or watches: they end it as its time running out
// does, with rilc's normal exit.
class StopSignals : public SignalEvents {
  public:
    StopSignals() : SignalEvents({SIGINT, SIGTERM}) {}
};

// "HH:MM:SS.mmm" of the local time now, the stamp of a followed report.
std::string time_stamp();

}  // namespace rilc

#endif

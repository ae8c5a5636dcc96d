/*
 * Gathers the command rows of the areas into one table, from which lookup, help text, shell
 * completion and the manual page are all produced. A task talks to the daemon through TaskContext:
 * a request goes out with an id, lines are read until the answer with that id comes, and reports
 * met on the way are queued for next_report. The record it gets is then printed by a field table,
 * as readable lines or JSON, or kept in a sink. Errors go through fail(), which shares two
 * file-wide variables with capture() and set_current_task(). Signal, reconnection and time stamp
 * helpers for long-running commands close it.
 */
#include "tasks.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <poll.h>
#include <set>
#include <csignal>
#include <sys/signalfd.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

namespace rilc {

namespace {

using AreaTasks = std::span<const TaskCommand> (*)();

// Looked up in this order; `rilc --help` lists them so.
// The phone service's store (sms list/read/delete, calls log) comes before the areas it passes
// the other forms of sms and calls on to.
const AreaTasks kAreas[] = {radio_tasks, sim_tasks,  network_tasks, store_tasks, voice_tasks, sms_tasks,
                            stk_tasks,   data_tasks, monitor_tasks, core_tasks};

// Null until set_current_task() is called, and then fail() prints no help hint. It points at a row
// owned by a table, so that row must outlive its use here.
const TaskCommand *s_current_task = nullptr;
bool s_quiet = false;  // a capturing context runs a task: its failures are the caller's to show

// Strings come out bare, without JSON quotes; other values as compact JSON, so 7 gives "7" and
// null gives "null".
std::string scalar(const json &v)
{
    if (v.is_string()) return v.get<std::string>();
    // With the default handler dump() throws on invalid UTF-8; replacing the bad bytes keeps odd
    // data from the daemon from ending the program.
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The raw layer's rows of the command table: rilc runs them itself.
const TaskCommand kCoreTasks[] = {
    {"listen", "listen [--count N] [--follow]", "print unsolicited reports as they arrive", nullptr,
     "Each report is printed as it comes: its name, its data, and for some a readable line (a\n"
     "message decoded, the call list after a call state change). With --json, the daemon's line,\n"
     "with \"decoded\" added to a message.\n"
     "\n"
     "--follow keeps listening when the daemon goes away (a restart after an unplug): rilc\n"
     "connects again, waiting 0.1 s and doubling up to 2 s between attempts. Each report then\n"
     "starts with the time it came (\"time\" in JSON), and a network state report is followed by\n"
     "the registration and operator it brought (\"network\" in JSON)."},
    {"status", "status", "the daemon's state and its exactly-once counters", nullptr},
    {"help", "help [<task>]", "the tasks, or what one task does", nullptr},
};

}  // namespace

std::span<const TaskCommand> core_tasks() { return kCoreTasks; }

// Handing back the status lets a caller print and leave in one step, as in `return fail(...)`. The
// quiet check comes first, so a captured task still returns its status but writes nothing.
int fail(int status, const std::string &message)
{
    if (s_quiet) return status;
    std::fprintf(stderr, "error: %s\n", message.c_str());
    if (status == exits::kUsage && s_current_task != nullptr)
        std::fprintf(stderr, "see 'rilc help %s'\n", s_current_task->name);
    return status;
}

void set_current_task(const TaskCommand *task) { s_current_task = task; }

namespace {

// One line of standard input, without its end of line; a terminal's echo is off while it is typed.
bool read_secret_line(std::string &out)
{
    // The settings are read before anything is changed, because the same copy is put back after
    // the line is typed. When input is a pipe or a file, or its settings cannot be read, no prompt
    // is shown and the echo is left alone.
    termios saved{};
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also drops input typed before the prompt, so stray earlier keys do not become
        // part of the code. The prompt goes to stderr, which keeps stdout for the answer.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fputs("code: ", stderr);
    }
    const bool got = static_cast<bool>(std::getline(std::cin, out));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The Enter key was not echoed either, so the cursor has to be moved to the next line by
        // hand.
        std::fputc('\n', stderr);
    }
    // getline removes only the '\n'; a line ending in "\r\n" would otherwise leave a '\r' at the
    // end of the secret.
    if (got && !out.empty() && out.back() == '\r') out.pop_back();
    return got;
}

}  // namespace

// Lines are consumed in the order of `secret_positions`: with two arguments given as "-", the
// first line replaces the one listed first. A position past the end of `args` is skipped, so
// optional secrets may be listed too. On failure, arguments replaced earlier keep their new
// values.
bool read_secret_args(std::vector<std::string> &args, std::span<const size_t> secret_positions)
{
    for (size_t i : secret_positions) {
        if (i >= args.size() || args[i] != "-") continue;
        if (!read_secret_line(args[i])) {
            fail(exits::kUsage, "standard input ended before the code or password given as \"-\"");
            return false;
        }
    }
    return true;
}

// A linear search in which the first row with the value wins; the result points into the table and
// is not a copy.
const char *enum_name(std::span<const EnumName> names, long value)
{
    for (const EnumName &n : names)
        if (n.value == value) return n.name;
    return nullptr;
}

bool parse_int_arg(const std::string &text, int &out)
{
    // strtol turns empty text into 0 and leaves `end` at the terminator, so without this check ""
    // would pass as a valid 0.
    if (text.empty()) return false;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    // "12x" is refused because `end` stops at the 'x'. The range test matters where long is wider
    // than int: 3000000000 fits a 64-bit long but not `out`, which stays untouched on failure.
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

// The answer is recognised by its id, not by its place in the stream, so a late answer to an
// earlier request that timed out is passed over. `response` is written on success only.
int TaskContext::request(const std::string &name, const json &data, json &response, double default_seconds)
{
    // The process id keeps apart the ids of clients running side by side: process 4321 starts with
    // 4321001, then 4321002.
    json req = {{"id", static_cast<long>(getpid()) * 1000 + next_id_++}, {"request", name}};
    if (!data.is_null()) req["data"] = data;
    if (!c_.send_line(req.dump())) return fail(exits::kNoDaemon, "the radio daemon closed the connection");
    const double seconds = o_.timeout ? *o_.timeout : default_seconds;
    // The deadline is fixed once, before the loop, so a steady flow of reports cannot lengthen the
    // wait. --timeout, when given, takes precedence over the caller's default.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        std::string line;
        switch (c_.next_line(line, deadline)) {
        case Connection::Read::Closed:
            return fail(exits::kNoDaemon, "the radio daemon closed the connection before answering " + name);
        case Connection::Read::TimedOut: return fail(exits::kTimedOut, "no answer to " + name + " in time");
        case Connection::Read::Line: break;
        }
        // With exceptions turned off, a line that is not JSON comes back as a discarded value and
        // is skipped below instead of throwing.
        json j = json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.is_object() && j.contains("unsol")) {
            // Reports share the connection with answers. Dropping one here would lose, for
            // example, the report that a request itself sets off before its answer arrives.
            reports_.push_back(std::move(j));
            continue;
        }
        if (j.is_discarded() || !j.is_object() || !j.contains("id") || j["id"] != req["id"]) continue;
        // An answer without an "error" key reads as "?", and so counts as refused rather than as a
        // success.
        const std::string error = j.value("error", "?");
        if (error != "RIL_E_SUCCESS") {
            std::string why = name + ": " + error;
            if (j.contains("message")) why += ": " + scalar(j["message"]);
            return fail(exits::kRefused, why);
        }
        response = j.contains("response") ? j["response"] : json(nullptr);
        return exits::kOk;
    }
}

int TaskContext::request(const std::string &name, const json &data)
{
    json ignored;
    return request(name, data, ignored);
}

// Queued reports are searched first, as they arrived earlier than anything still on the
// connection. Reports not named in `names` are discarded on the way, both from the queue and from
// the connection, so a caller who needs several kinds must name them all in one call.
bool TaskContext::next_report(std::span<const char *const> names, std::chrono::steady_clock::time_point deadline,
                              json &report, bool *closed)
{
    auto wanted = [&](const json &j) {
        for (const char *n : names)
            if (j.value("unsol", "") == n) return true;
        return false;
    };
    // Cleared at the start, so that after a false result it is true only for a lost connection and
    // false for a deadline that passed.
    if (closed != nullptr) *closed = false;
    while (!reports_.empty()) {
        json j = std::move(reports_.front());
        reports_.pop_front();
        if (wanted(j)) {
            report = std::move(j);
            return true;
        }
    }
    for (;;) {
        std::string line;
        switch (c_.next_line(line, deadline)) {
        case Connection::Read::Closed:
            if (closed != nullptr) *closed = true;
            return false;
        case Connection::Read::TimedOut: return false;
        case Connection::Read::Line: break;
        }
        json j = json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.is_object() && j.contains("unsol") && wanted(j)) {
            report = std::move(j);
            return true;
        }
    }
}

// The sink belongs to this context, but the quiet flag is shared by the whole file: capturing in
// one context silences fail() for the others too, until some context calls capture(nullptr). The
// sink must stay alive while it is set, and each further print replaces what it holds.
void TaskContext::capture(json *sink)
{
    sink_ = sink;
    s_quiet = sink != nullptr;
}

namespace {

// The record as --json prints it: the table's keys in its order, each enumerated number followed
// by its name.
json json_view(std::span<const Field> fields, const json &record)
{
    // Fields absent from the record are left out, and keys of the record that the table does not
    // list are dropped. With names {2, "searching"}, a "state" of 2 gives "state": 2 and
    // "state_name": "searching"; a value of 9 or a string gives a null name.
    json out = json::object();
    for (const Field &f : fields) {
        if (!record.contains(f.key)) continue;
        const json &v = record[f.key];
        out[f.key] = v;
        if (f.names.empty()) continue;
        const char *n = v.is_number_integer() ? enum_name(f.names, v.get<long>()) : nullptr;
        out[std::string(f.key) + "_name"] = n ? json(n) : json(nullptr);
    }
    return out;
}

}  // namespace

// The sink is tested before the JSON option, so a captured task prints nothing whatever the
// options say.
void TaskContext::print(std::span<const Field> fields, const json &record) const
{
    if (sink_ != nullptr) {
        *sink_ = json_view(fields, record);
        return;
    }
    if (o_.json_out) {
        std::printf("%s\n", json_view(fields, record).dump(-1, ' ', false, json::error_handler_t::replace).c_str());
        return;
    }
    // The width is taken over the whole table, including fields this record lacks, so that the
    // records of a list line up alike. One more column is added below for the colon: with a
    // longest label of 8 characters, values start after 9 columns and two spaces.
    size_t width = 0;
    for (const Field &f : fields) width = std::max(width, std::string(f.label).size());
    for (const Field &f : fields) {
        if (!record.contains(f.key)) continue;
        const json &v = record[f.key];
        std::string text = v.is_null() ? "-" : scalar(v);
        if (!f.names.empty() && v.is_number_integer()) {
            const char *n = enum_name(f.names, v.get<long>());
            text += std::string(" (") + (n ? n : "unknown") + ")";
        }
        std::printf("%-*s  %s\n", static_cast<int>(width + 1), (std::string(f.label) + ":").c_str(), text.c_str());
    }
}

// The JSON and capture cases are handled here as one array, since print() would give separate
// objects and, when capturing, keep just the last. An empty list is then `[]`, and `empty_text`
// appears in readable output alone.
void TaskContext::print_list(std::span<const Field> fields, const json &records, const char *empty_text) const
{
    if (o_.json_out || sink_ != nullptr) {
        json out = json::array();
        for (const json &r : records) out.push_back(json_view(fields, r));
        if (sink_ != nullptr) *sink_ = std::move(out);
        else std::printf("%s\n", out.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
        return;
    }
    if (records.empty()) {
        std::printf("%s\n", empty_text);
        return;
    }
    for (size_t i = 0; i < records.size(); ++i) {
        if (i > 0) std::printf("\n");
        print(fields, records[i]);
    }
}

// The first row with the report's name decides: if its text is empty the search ends there, and
// the caller gets nullopt just as for an unknown report.
std::optional<std::string> describe_report(const std::string &unsol, const json &data)
{
    using AreaReports = std::span<const ReportView> (*)();
    for (AreaReports area : {network_reports, stk_reports})
        for (const ReportView &v : area())
            if (unsol == v.unsol) {
                std::string text = v.describe(data);
                return text.empty() ? std::nullopt : std::optional<std::string>(text);
            }
    return std::nullopt;
}

// The first match in the order of kAreas wins, so where two areas have rows of one name the
// earlier area's row is returned. The pointer leads into that area's table.
const TaskCommand *find_task(const std::string &name)
{
    for (AreaTasks area : kAreas)
        for (const TaskCommand &t : area())
            if (name == t.name) return &t;
    return nullptr;
}

std::vector<const TaskCommand *> all_tasks()
{
    std::vector<const TaskCommand *> out;
    for (AreaTasks area : kAreas)
        for (const TaskCommand &t : area()) out.push_back(&t);
    return out;
}

namespace {

// Usages longer than this put their summary on the next line, so that the column stays narrow.
constexpr size_t kUsageColumn = 40;
constexpr size_t kHelpWidth = 80;

}  // namespace

std::string tasks_help()
{
    struct Row {
        std::string usage;
        std::string summary;
    };
    std::vector<Row> rows;
    for (const TaskCommand *t : all_tasks()) rows.push_back({std::string("rilc ") + t->usage, t->summary});
    rows.push_back({"rilc <REQUEST> [data...]", "send one request of the daemon, print its answer (below)"});
    // Only usages that fit the limit set the column, so one long usage does not push all summaries
    // to the right. A row longer than `width` is therefore also longer than kUsageColumn, and its
    // summary starts on a new line.
    size_t width = 0;
    for (const Row &r : rows)
        if (r.usage.size() <= kUsageColumn) width = std::max(width, r.usage.size());
    // Two spaces before the usage and two after it: with a width of 30, summaries start after 34
    // columns and have 46 left.
    const size_t indent = 2 + width + 2;
    std::string out;
    for (const Row &r : rows) {
        out += "  " + r.usage;
        if (r.usage.size() > width) out += "\n" + std::string(indent, ' ');
        else out += std::string(width - r.usage.size() + 2, ' ');
        // The summary's words, wrapped at the 80th column under its first.
        size_t column = indent;
        size_t start = 0;
        bool first = true;
        while (start < r.summary.size()) {
            size_t end = r.summary.find(' ', start);
            if (end == std::string::npos) end = r.summary.size();
            const std::string word = r.summary.substr(start, end - start);
            // The 1 is the space before the word. The first word of a line is exempt, so a word
            // too long for the column is still written instead of wrapping forever.
            if (!first && column + 1 + word.size() > kHelpWidth) {
                out += "\n" + std::string(indent, ' ');
                column = indent;
                first = true;
            }
            if (!first) {
                out += ' ';
                ++column;
            }
            out += word;
            column += word.size();
            first = false;
            start = end + 1;
        }
        out += "\n";
    }
    return out;
}

// Several rows may share a name, so their usage lines are collected apart from their texts and
// printed together on top; the seven spaces align later ones under "usage: ".
std::string task_help(const std::string &name)
{
    std::string usages, text;
    for (const TaskCommand *t : all_tasks()) {
        if (name != t->name) continue;
        usages += std::string(usages.empty() ? "usage: " : "       ") + "rilc [options] " + t->usage + "\n";
        text += "\n" + std::string(t->summary) + "\n";
        if (t->details != nullptr) text += "\n" + std::string(t->details) + "\n";
    }
    if (usages.empty()) return "";
    return usages + text + "\noptions: --json (one JSON object per answer), --socket PATH, --timeout S; see 'rilc help'\n";
}

namespace {

// The usage split into words, "[", "]", "|" (a bar between spaces: " | ") and "/" (a bar inside a
// word: "on|off").
std::vector<std::string> usage_tokens(const std::string &usage)
{
    // "radio [on|off]" becomes radio, [, on, /, off, ]. A bar is judged by the character before
    // it: after a space it is "|", otherwise "/".
    std::vector<std::string> out;
    std::string word;
    auto flush = [&] {
        if (!word.empty()) out.push_back(word);
        word.clear();
    };
    for (size_t i = 0; i < usage.size(); ++i) {
        const char ch = usage[i];
        if (ch == ' ') {
            flush();
        } else if (ch == '[' || ch == ']') {
            flush();
            out.emplace_back(1, ch);
        } else if (ch == '|') {
            const bool spaced = i > 0 && usage[i - 1] == ' ';
            flush();
            out.emplace_back(spaced ? "|" : "/");
        } else {
            word += ch;
        }
    }
    flush();
    return out;
}

// Tells words typed as they stand, such as "on" or "--follow", from placeholders: "<number>" fails
// on its '<'. At least one letter or digit is required, so a lone "-" does not count.
bool literal(const std::string &t)
{
    bool alnum = false;
    for (char ch : t) {
        if (std::isalnum(static_cast<unsigned char>(ch))) alnum = true;
        else if (ch != '-' && ch != '_') return false;
    }
    return alnum;
}

bool mark(const std::string &t) { return t == "[" || t == "]" || t == "|" || t == "/"; }

// The words of `task`'s usage that may follow `before` (the task's name: the first argument).
// A word right after the name, or after " | ", is a first word; "a|b" puts b where a is, except
// after a placeholder ("<n>|input"), where the bar parts whole alternatives as " | " does.
std::set<std::string> following_words(const TaskCommand &task, const std::string &before)
{
    // For "radio [on|off]", "on" directly follows the name and gets a first slot; "off" has only
    // "/" before it and takes over the slot of "on". So both are offered after "radio", and
    // neither after "on". The tokens must be walked from left to right, because a word copies the
    // result of an earlier one.
    const std::vector<std::string> t = usage_tokens(task.usage);
    std::vector<bool> first_slot(t.size(), false);
    std::vector<bool> after_before(t.size(), false);
    std::set<std::string> out;
    for (size_t i = 0; i < t.size(); ++i) {
        if (mark(t[i]) || t[i] == task.name) continue;
        size_t j = i;
        bool spaced_bar = false, bar = false;
        // Steps back over brackets and bars to the nearest real word, noting which kinds of bar
        // lie between.
        while (j > 0 && mark(t[j - 1])) {
            if (t[j - 1] == "|") spaced_bar = true;
            if (t[j - 1] == "/") bar = true;
            --j;
        }
        const bool at_start = j == 0 || t[j - 1] == task.name;
        // When j is 0 this wraps around to a huge index, so each use of `p` below has to stay
        // behind the at_start test.
        const size_t p = j - 1;  // the token before, when !at_start
        if (!at_start && bar && !spaced_bar && !literal(t[p])) spaced_bar = true;
        if (at_start || spaced_bar) first_slot[i] = true;
        else if (bar) first_slot[i] = first_slot[p];
        if (!at_start && !spaced_bar) after_before[i] = bar ? after_before[p] : t[p] == before;
        // Placeholders still take part as neighbours of other words, but are not offered, since
        // the person has to fill them in.
        if (!literal(t[i])) continue;
        if (before == task.name ? first_slot[i] : after_before[i]) out.insert(t[i]);
    }
    return out;
}

}  // namespace

// The set sorts the words and removes those that several rows share. With one word typed, the
// task's name stands for "before"; with more, the last word does. After "help" the task names are
// offered once, and nothing after "help <task>".
std::string completions(const std::vector<std::string> &words)
{
    std::string out;
    std::set<std::string> offered;
    if (words.empty() || (words[0] == "help" && words.size() == 1)) {
        for (const TaskCommand *t : all_tasks()) offered.insert(t->name);
    } else if (words[0] != "help") {
        // A name may have rows in more than one area ("sms" of the store and of the radio).
        for (const TaskCommand *t : all_tasks())
            if (words[0] == t->name) offered.merge(following_words(*t, words.size() == 1 ? t->name : words.back()));
    }
    for (const std::string &w : offered) out += w + "\n";
    return out;
}

namespace {

// Text for groff: backslashes doubled, minus signs as such, a leading dot or quote escaped.
std::string roff(const std::string &text)
{
    std::string out;
    for (char ch : text) {
        if (ch == '\\') out += "\\e";
        else if (ch == '-') out += "\\-";
        else out += ch;
    }
    // groff takes a line starting with '.' or a quote as a request; the zero-width \& in front
    // makes it plain text. The test covers the start of the text only, so text of several lines
    // has to be passed line by line.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// Paragraphs of plain text, each begun with `paragraph` (".PP", or ".IP" inside a definition):
// "  " indented lines kept as they stand (no fill).
std::string roff_paragraphs(const std::string &text, const char *paragraph)
{
    // "a", an empty line and "b" come out as the line a, the paragraph macro and the line b. The
    // state in `verbatim` puts .nf and .fi around a whole run of indented lines, not around each
    // one.
    std::string out;
    bool verbatim = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        const bool indented = line.rfind("  ", 0) == 0;
        if (indented && !verbatim) out += ".nf\n";
        if (!indented && verbatim) out += ".fi\n";
        verbatim = indented;
        out += line.empty() ? std::string(paragraph) + "\n" : roff(line) + "\n";
        start = end + 1;
    }
    // Text that ends in an indented line would otherwise leave filling off for the rest of the
    // page.
    if (verbatim) out += ".fi\n";
    return out;
}

}  // namespace

std::string manual_page(const std::string &version, const std::string &general)
{
    std::string out = ".TH RILC 1 \"\" \"ombrix " + roff(version) + "\" \"User Commands\"\n";
    out += ".SH NAME\nrilc \\- talk to the radio daemon: tasks as a person types them, raw requests, reports\n";
    out += ".SH SYNOPSIS\n.B rilc\n[options] <task> [args...]\n.br\n.B rilc\n[options] <REQUEST> [data...]\n";
    out += ".SH DESCRIPTION\nrilc sends the radio daemon rild requests and prints its answers: as tasks a person types\n"
           "(rilc network, rilc dial 123), each printed readably or, with \\-\\-json, as one JSON object per\n"
           "answer; as raw requests in the daemon's own records; or as the daemon's reports while it listens.\n";
    out += ".SH TASKS\n";
    for (const TaskCommand *t : all_tasks()) {
        out += ".TP\n.B rilc " + roff(t->usage) + "\n" + roff(t->summary) + "\n";
        // .IP keeps the details indented under their task; .PP would end the indentation that .TP
        // began.
        if (t->details != nullptr) out += ".IP\n" + roff_paragraphs(t->details, ".IP");
    }
    out += ".SH REQUESTS, OPTIONS, EXIT STATUS\n" + roff_paragraphs(general, ".PP");
    return out;
}

// Signals are blocked before the descriptor is made, because a signalfd receives only what normal
// delivery does not take first. If either step fails, fd_ stays -1, and raised() and take() then
// report nothing.
SignalEvents::SignalEvents(std::initializer_list<int> signals)
{
    sigset_t set, old;
    sigemptyset(&set);
    for (int sig : signals) sigaddset(&set, sig);
    if (sigprocmask(SIG_BLOCK, &set, &old) != 0) return;
    fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd_ < 0) sigprocmask(SIG_SETMASK, &old, nullptr);  // then they act as before
}

SignalEvents::~SignalEvents()
{
    if (fd_ >= 0) close(fd_);
}

bool SignalEvents::raised() const
{
    // A zero timeout makes this a check without waiting, and polling does not consume the signal,
    // so take() can still read it.
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && poll(&p, 1, 0) == 1;
}

bool SignalEvents::take() const
{
    // The descriptor is non-blocking, so the reads end once nothing is pending; several different
    // signals are taken in one call.
    signalfd_siginfo info{};
    bool any = false;
    while (fd_ >= 0 && read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) any = true;
    return any;
}

// Successive calls pause 100, 200, 400, 800, 1600 and then 2000 ms each, until reset(). The pause
// doubles even when the wait was cut short.
bool Backoff::wait(int stop_fd)
{
    pollfd p{stop_fd, POLLIN, 0};
    // With no stop descriptor, poll is given zero entries and serves as a plain sleep.
    const int n = poll(&p, stop_fd >= 0 ? 1 : 0, pause_ms_);
    pause_ms_ = std::min(pause_ms_ * 2, kLastMs);
    return !(n > 0 && (p.revents & POLLIN));
}

std::string time_stamp()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    localtime_r(&tv.tv_sec, &local);
    char buf[32];
    // Microseconds are cut, not rounded, to milliseconds: 7999 gives "007", and 999999 gives "999"
    // rather than overflowing into the next second.
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<long>(tv.tv_usec / 1000));
    return buf;
}

}  // namespace rilc

#include "tasks.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace rilc {

namespace {

using AreaTasks = std::span<const TaskCommand> (*)();

// Looked up in this order; `rilc --help` lists them so.
// The phone service's store (sms list/read/delete, calls log) comes before the areas it passes
// the other forms of sms and calls on to.
const AreaTasks kAreas[] = {radio_tasks, sim_tasks, network_tasks, store_tasks, voice_tasks, sms_tasks, stk_tasks, data_tasks};

std::string scalar(const json &v)
{
    if (v.is_string()) return v.get<std::string>();
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

int fail(int status, const std::string &message)
{
    std::fprintf(stderr, "error: %s\n", message.c_str());
    return status;
}

namespace {

// One line of standard input, without its end of line; a terminal's echo is off while it is typed.
bool read_secret_line(std::string &out)
{
    termios saved{};
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fputs("code: ", stderr);
    }
    const bool got = static_cast<bool>(std::getline(std::cin, out));
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputc('\n', stderr);
    }
    if (got && !out.empty() && out.back() == '\r') out.pop_back();
    return got;
}

}  // namespace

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

const char *enum_name(std::span<const EnumName> names, long value)
{
    for (const EnumName &n : names)
        if (n.value == value) return n.name;
    return nullptr;
}

bool parse_int_arg(const std::string &text, int &out)
{
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

int TaskContext::request(const std::string &name, const json &data, json &response, double default_seconds)
{
    json req = {{"id", static_cast<long>(getpid()) * 1000 + next_id_++}, {"request", name}};
    if (!data.is_null()) req["data"] = data;
    if (!c_.send_line(req.dump())) return fail(exits::kNoDaemon, "the radio daemon closed the connection");
    const double seconds = o_.timeout ? *o_.timeout : default_seconds;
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
        json j = json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.is_object() && j.contains("unsol")) {
            reports_.push_back(std::move(j));
            continue;
        }
        if (j.is_discarded() || !j.is_object() || !j.contains("id") || j["id"] != req["id"]) continue;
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

bool TaskContext::next_report(std::span<const char *const> names, std::chrono::steady_clock::time_point deadline,
                              json &report, bool *closed)
{
    auto wanted = [&](const json &j) {
        for (const char *n : names)
            if (j.value("unsol", "") == n) return true;
        return false;
    };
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

void TaskContext::print(std::span<const Field> fields, const json &record) const
{
    if (o_.json_out) {
        json out = json::object();
        for (const Field &f : fields)
            if (record.contains(f.key)) out[f.key] = record[f.key];
        std::printf("%s\n", out.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
        return;
    }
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

void TaskContext::print_list(std::span<const Field> fields, const json &records, const char *empty_text) const
{
    if (o_.json_out) {
        json out = json::array();
        for (const json &r : records) {
            json one = json::object();
            for (const Field &f : fields)
                if (r.contains(f.key)) one[f.key] = r[f.key];
            out.push_back(one);
        }
        std::printf("%s\n", out.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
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

const TaskCommand *find_task(const std::string &name)
{
    for (AreaTasks area : kAreas)
        for (const TaskCommand &t : area())
            if (name == t.name) return &t;
    return nullptr;
}

std::string tasks_help()
{
    std::string out;
    for (AreaTasks area : kAreas)
        for (const TaskCommand &t : area()) {
            char line[256];
            std::snprintf(line, sizeof line, "  rilc %-34s %s\n", t.usage, t.summary);
            out += line;
        }
    return out;
}

}  // namespace rilc

/*
 * Turns log text into the few events a replay needs, one line at a time. RecordingParser::feed
 * passes a line to parse_logcat_line, which checks the fixed header and splits off tag and
 * message, then to classify_logcat_line, which keeps AT traffic and a handful of RIL messages. The
 * followed process id is the only state carried between lines, so they have to be fed in log
 * order. A LogcatLine's tag and message are views into the line passed in, while a RecordedLine
 * owns its text and may outlive it.
 */
#include "replay_log.h"

namespace modemsim {

namespace {

// Days before each month in a leap year: gaps across a month's end stay right, and one across
// the year's end only comes out negative (taken as no gap by the replay).
constexpr int kDaysBefore[12] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335};

bool digits(std::string_view s, size_t at, size_t n, int &value)
{
    // Tested before any indexing, so a short line fails here instead of being read past its end.
    if (at + n > s.size()) return false;
    value = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// A blank-padded decimal ("%5d") starting at `at`; moves `at` past it.
bool padded_number(std::string_view s, size_t &at, int &value)
{
    while (at < s.size() && s[at] == ' ') ++at;
    const size_t start = at;
    // Nine digits at most keep the value within an int. A tenth digit stays at `at`, fails the
    // closing blank test and refuses the number rather than cutting it.
    value = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9' && at - start < 9) value = value * 10 + (s[at++] - '0');
    return at > start && at < s.size() && s[at] == ' ';
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

constexpr std::string_view kProductLine = "OMBRIX PRODUCT PID::";
constexpr std::string_view kFoundLine = "[init]Runtime 3G port found matched device with";
constexpr std::string_view kFoundProduct = "idProduct:";

}  // namespace

std::optional<LogcatLine> parse_logcat_line(std::string_view s)
{
    // "01-01 00:12:33.036 22186 22189 D AT: AT> AT+CMEE=1"
    int month, day, hour, minute, second, milli;
    // The size test stands ahead of the direct indexes: they reach s[18], the blank after the
    // milliseconds.
    if (!digits(s, 0, 2, month) || s.size() < 19 || s[2] != '-' || !digits(s, 3, 2, day) || s[5] != ' ' ||
        !digits(s, 6, 2, hour) || s[8] != ':' || !digits(s, 9, 2, minute) || s[11] != ':' ||
        !digits(s, 12, 2, second) || s[14] != '.' || !digits(s, 15, 3, milli) || s[18] != ' ')
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    LogcatLine out;
    // "01-02 00:00:01.500" is one whole day plus 1500 ms, so 86401500. The day term is widened
    // first because a year in milliseconds overflows 32 bits.
    out.ms = ((static_cast<int64_t>(kDaysBefore[month - 1] + day - 1) * 24 + hour) * 60 + minute) * 60000 +
             second * 1000 + milli;
    size_t at = 18;
    if (!padded_number(s, at, out.pid) || !padded_number(s, at, out.tid)) return std::nullopt;
    // `at` is on the blank after the thread id: the priority letter follows it, then another
    // blank, and the tag starts three further on.
    if (at + 3 > s.size() || s[at + 2] != ' ') return std::nullopt;
    out.priority = s[at + 1];
    at += 3;
    // The first ": " ends the tag, so later ones stay in the message.
    const size_t colon = s.find(": ", at);
    if (colon == std::string_view::npos) return std::nullopt;
    // A device's logcat pads the tag ("AT      : "), ours does not.
    size_t tag_end = colon;
    while (tag_end > at && s[tag_end - 1] == ' ') --tag_end;
    out.tag = s.substr(at, tag_end - at);
    out.message = s.substr(colon + 2);
    return out;
}

std::optional<RecordedLine> classify_logcat_line(const LogcatLine &line)
{
    RecordedLine out;
    out.ms = line.ms;
    out.pid = line.pid;
    std::string_view m = line.message;
    if (line.tag == "AT") {
        if (starts_with(m, "AT> ")) out.kind = RecordedLine::Kind::Command;
        else if (starts_with(m, "AT< ")) out.kind = RecordedLine::Kind::Answer;
        else return std::nullopt;
        out.text = m.substr(4);
        return out;
    }
    if (line.tag != "RIL") return std::nullopt;
    if (m == "OMBRIX test: enter ril_init") {
        out.kind = RecordedLine::Kind::LibraryStart;
    } else if (m == "AT channel closed") {
        out.kind = RecordedLine::Kind::ChannelClosed;
    } else if (starts_with(m, kProductLine) || starts_with(m, kFoundLine)) {
        // "OMBRIX PRODUCT PID::b205 0" at the start-up probe, "... idProduct:b205" once matched
        const size_t at = starts_with(m, kProductLine) ? kProductLine.size() : m.rfind(kFoundProduct);
        if (at == std::string_view::npos) return std::nullopt;
        std::string_view pid = m.substr(starts_with(m, kProductLine) ? at : at + kFoundProduct.size());
        // Without a blank, find gives npos and substr keeps the whole rest.
        pid = pid.substr(0, pid.find(' '));
        if (pid.empty() || pid.size() > 8) return std::nullopt;
        out.kind = RecordedLine::Kind::Product;
        out.text = pid;
    } else {
        return std::nullopt;
    }
    return out;
}

std::optional<RecordedLine> RecordingParser::feed(std::string_view line, size_t line_no)
{
    std::optional<LogcatLine> l = parse_logcat_line(line);
    if (!l) return std::nullopt;
    std::optional<RecordedLine> r = classify_logcat_line(*l);
    if (!r) return std::nullopt;
    // Has to run before the comparison below, or a restarted library's first line would be dropped
    // for its new pid. With 100 followed, lines of 200 are skipped until 200 logs a library start;
    // from then on those of 100 are.
    if (pid_ == 0 || r->kind == RecordedLine::Kind::LibraryStart) pid_ = r->pid;
    if (r->pid != pid_) return std::nullopt;
    r->line_no = line_no;
    return r;
}

}  // namespace modemsim

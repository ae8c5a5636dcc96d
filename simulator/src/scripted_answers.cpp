/*
 * Answers command lines from scripts prepared in advance. ScriptedAnswers::add checks the pattern
 * and decodes each typed line through parse_answer_line and decode_escapes, so malformed text is
 * refused there and not when a command arrives. on_line then picks a matching script, turns its
 * delays into offsets and removes it if it was meant for one use. Scripts are kept in the order
 * they were added, and among those of the same sort the oldest match wins.
 */
#include "scripted_answers.h"

#include <algorithm>
#include <cctype>

#include "at_parser.h"
#include "sim_log.h"

namespace modemsim {

namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    // Sizes are compared first because std::equal reads as many characters of b as a has. The
    // casts are needed since toupper is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

// Only a trailing * is special: "ATD*" matches "atd123;" and also "ATD" itself, while a *
// elsewhere stands for itself.
bool matches(std::string_view pattern, std::string_view line)
{
    if (!pattern.empty() && pattern.back() == '*') {
        pattern.remove_suffix(1);
        return line.size() >= pattern.size() && equal_ignoring_case(line.substr(0, pattern.size()), pattern);
    }
    return equal_ignoring_case(pattern, line);
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> decode_escapes(std::string_view text, std::string &error)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) {
            error = "a '\\' ends the line (write \\\\ for the character)";
            return std::nullopt;
        }
        switch (text[i]) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        case 'x': {
            // A digit beyond the end counts as -1, so a cut "\x4" gets the same error as a wrong
            // digit. "\x1A" gives 1 * 16 + 10 = 26.
            const int hi = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                error = "\\x takes two hex digits";
                return std::nullopt;
            }
            out += static_cast<char>(hi * 16 + lo);
            // Skips the two digits; the loop's own step moves past the last one.
            i += 2;
            break;
        }
        default:
            error = std::string("unknown escape \\") + text[i] + " (\\r \\n \\t \\\\ \\xHH)";
            return std::nullopt;
        }
    }
    return out;
}

// The delay comes before the raw mark: "@200 raw:\x1A" is one raw byte after 200 ms, whereas in
// "raw:@200 OK" the @ is already part of the text.
std::optional<AnswerLine> parse_answer_line(std::string_view typed, std::string &error)
{
    AnswerLine line;
    if (!typed.empty() && typed.front() == '@') {
        const size_t blank = typed.find(' ');
        // For "@200 OK" the blank is at 4, so three characters are taken from 1 on. With no blank
        // the whole rest must be the number.
        const std::optional<int> ms = parse_int(typed.substr(1, blank == std::string_view::npos ? typed.npos : blank - 1));
        if (!ms || *ms < 0 || *ms > ScriptedAnswers::kMaxDelayMs) {
            error = "a delay is @<ms> (0 to " + std::to_string(ScriptedAnswers::kMaxDelayMs) + ") and a blank";
            return std::nullopt;
        }
        line.delay_ms = *ms;
        // Drops a single blank, so further ones belong to the text; "@200" alone is a delayed
        // empty line.
        typed = blank == std::string_view::npos ? std::string_view{} : typed.substr(blank + 1);
    }
    constexpr std::string_view kRaw = "raw:";
    if (typed.substr(0, kRaw.size()) == kRaw) {
        line.raw = true;
        typed.remove_prefix(kRaw.size());
    }
    std::optional<std::string> text = decode_escapes(typed, error);
    if (!text) return std::nullopt;
    if (line.raw && text->empty()) {
        error = "raw: takes at least one byte";
        return std::nullopt;
    }
    line.text = std::move(*text);
    return line;
}

bool ScriptedAnswers::add(const std::string &pattern, const std::vector<std::string> &typed_lines, bool always,
                          std::string &error)
{
    // A lone * is refused because it would match every command.
    if (pattern.empty() || pattern == "*" || pattern.size() > AtPort::kMaxLine ||
        pattern.find_first_of("\r\n") != std::string::npos) {
        error = "the command is a line (\"AT+CLCC\") or a prefix ending in * (\"ATD*\")";
        return false;
    }
    // Counts the scripts still stored; a one-time script frees its place once used.
    if (scripts_.size() >= kMaxScripts || typed_lines.size() > kMaxLines) {
        error = "at most " + std::to_string(kMaxScripts) + " scripts of " + std::to_string(kMaxLines) + " lines";
        return false;
    }
    // Filled here and stored only after the last line has parsed, so a bad line leaves the
    // existing scripts as they were.
    Script s{pattern, typed_lines, {}, always, 0};
    for (const std::string &typed : typed_lines) {
        std::optional<AnswerLine> line = parse_answer_line(typed, error);
        if (!line) {
            error = "\"" + typed + "\": " + error;
            return false;
        }
        s.lines.push_back(std::move(*line));
    }
    scripts_.push_back(std::move(s));
    return true;
}

nlohmann::json ScriptedAnswers::list() const
{
    // Made an array explicitly, so that no scripts gives [] and not null.
    nlohmann::json out = nlohmann::json::array();
    for (const Script &s : scripts_)
        out.push_back({{"command", s.pattern}, {"lines", s.typed_lines}, {"always", s.always}, {"used", s.used}});
    return out;
}

std::optional<LineInterceptor::Answer> ScriptedAnswers::on_line(const std::string &line, const AtSettings &at)
{
    // A one-time answer goes before a standing one, so that one exception can sit on a rule.
    auto it = std::find_if(scripts_.begin(), scripts_.end(),
                           [&](const Script &s) { return !s.always && matches(s.pattern, line); });
    if (it == scripts_.end())
        it = std::find_if(scripts_.begin(), scripts_.end(),
                          [&](const Script &s) { return s.always && matches(s.pattern, line); });
    if (it == scripts_.end()) return std::nullopt;
    log_info("scripted answer (" + escape(it->pattern) + ") for " + escape(line));
    Answer answer;
    int offset = 0;
    for (const AnswerLine &l : it->lines) {
        // Each delay counts from the line before it: delays of 100, 0 and 50 give offsets 100, 100
        // and 150.
        offset += l.delay_ms;
        // Raw text goes out byte for byte, without the framing that depends on the current AT
        // settings.
        answer.out.push_back({offset, l.raw ? l.text : render_unsolicited(at, l.text)});
    }
    ++it->used;
    // Comes last: erasing invalidates `it` and the lines read through it above.
    if (!it->always) scripts_.erase(it);
    return answer;
}

}  // namespace modemsim

// Scripted answers: the modem answers a command (once, or every time) with given lines instead of
// the model's answer, to play one modem's odd behaviour (a BUSY for a dial, a line split over two
// reads, an answer without its final line) without bending a model. A scripted command never
// reaches the models, so their state stays as it was.
#ifndef OMBRIX_SIM_SCRIPTED_ANSWERS_H
#define OMBRIX_SIM_SCRIPTED_ANSWERS_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "at_port.h"

namespace modemsim {

// One line of a scripted answer as typed: "[@<ms> ]<text>" is sent as a result line (framed as
// ATV asks, "\r\n<text>\r\n"), "[@<ms> ]raw:<bytes>" as the bytes alone. The text takes the
// escapes \r \n \t \\ and \xHH. The delay counts from the line before (or from the command).
struct AnswerLine {
    int delay_ms = 0;
    bool raw = false;
    std::string text;  // escapes decoded
};

// None, with the reason in `error`, for a bad delay or escape.
std::optional<AnswerLine> parse_answer_line(std::string_view typed, std::string &error);
// "\r\n\x00" -> the three bytes; none for an unknown escape or a short \x.
std::optional<std::string> decode_escapes(std::string_view text, std::string &error);

class ScriptedAnswers : public LineInterceptor {
public:
    static constexpr size_t kMaxScripts = 1000;
    static constexpr size_t kMaxLines = 1000;
    static constexpr int kMaxDelayMs = 600000;

    // `pattern` is a command line as the host sends it ("AT+CLCC"), or a prefix ending in '*'
    // ("ATD*"), compared without regard to case. A one-time answer is used up by its command.
    bool add(const std::string &pattern, const std::vector<std::string> &typed_lines, bool always,
             std::string &error);
    void clear() { scripts_.clear(); }
    nlohmann::json list() const;

    std::optional<Answer> on_line(const std::string &line, const AtSettings &at) override;

private:
    struct Script {
        std::string pattern;
        std::vector<std::string> typed_lines;  // as typed, for the list
        std::vector<AnswerLine> lines;
        bool always = false;
        unsigned long used = 0;
    };
    std::vector<Script> scripts_;
};

}  // namespace modemsim

#endif

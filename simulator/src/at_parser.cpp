/*
 * Breaks a command line into AtCommand values and their parameter text into single values.
 * parse_command_line walks the line once with one index, and the first character of each command
 * selects the syntax it is read by. Names come out with letters in upper case, while args stay
 * raw. Handlers cut them with split_args and convert the pieces with parse_int or unquote. A
 * syntax error does not reject the line: the command gets "<invalid>" in its name, so the commands
 * before it can still run and the lookup then fails at that point.
 */
#include "at_parser.h"

#include <at_secrets.h>

#include <cctype>
#include <charconv>

namespace modemsim {

namespace {

// toupper is undefined for negative values other than EOF, hence the cast through unsigned char
// for bytes above 127.
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_extended_prefix(char c) { return c == '+' || c == '%' || c == '^' || c == '$'; }

// V.250 §5.4.1: extended command names are letters, digits and ! % - . / : _
bool is_name_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '!' || c == '%' || c == '-' || c == '.' ||
           c == '/' || c == ':' || c == '_';
}

// Up to the next ';' outside a quoted string.
size_t end_of_parameters(std::string_view s, size_t i)
{
    // The result is an index into s itself, not an offset from i. Without a separator, or with a
    // quote left open, it is s.size(), so the parameters run to the end of the line.
    bool quoted = false;
    for (; i < s.size(); ++i) {
        if (s[i] == '"') quoted = !quoted;
        else if (s[i] == ';' && !quoted) break;
    }
    return i;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::vector<AtCommand>> parse_command_line(std::string_view line)
{
    line = trim(line);
    if (line.size() < 2 || upper(line[0]) != 'A' || upper(line[1]) != 'T') return std::nullopt;
    std::string_view s = line.substr(2);
    std::vector<AtCommand> cmds;
    size_t i = 0;
    auto skip_blanks = [&] {
        while (i < s.size() && s[i] == ' ') ++i;
    };
    skip_blanks();
    if (i == s.size()) {
        cmds.push_back({});
        return cmds;
    }
    while (i < s.size()) {
        AtCommand cmd;
        char c = s[i];
        if (is_extended_prefix(c)) {
            // The prefix is stepped over unchecked but stays part of the name, since copying
            // begins at start.
            size_t start = i++;
            while (i < s.size() && is_name_char(s[i])) ++i;
            for (size_t k = start; k < i; ++k) cmd.name += upper(s[k]);
            if (i < s.size() && s[i] == '?') {
                cmd.form = AtForm::Query;
                ++i;
            } else if (i + 1 < s.size() && s[i] == '=' && s[i + 1] == '?') {
                // This test has to precede the plain '=' branch, or "+CFUN=?" would become a Set
                // with the argument "?".
                cmd.form = AtForm::Test;
                i += 2;
            } else if (i < s.size() && s[i] == '=') {
                cmd.form = AtForm::Set;
                // ++i moves past '=' before the next line uses i, so args begin after it. i then
                // stops on the ';', which is consumed below.
                size_t end = end_of_parameters(s, ++i);
                cmd.args = std::string(trim(s.substr(i, end - i)));
                i = end;
            }
            // Anything up to the separator that is not part of the syntax makes the line invalid.
            skip_blanks();
            // Marking the name rather than returning none matters: none means the line gets no
            // answer at all, while an unknown name is answered with ERROR. Blanks before '=' also
            // end up here, as in "+CMEE =1".
            if (i < s.size() && s[i] != ';') cmd.name += "<invalid>";
            if (i < s.size() && s[i] == ';') ++i;
        } else if (upper(c) == 'D') {
            // Dialling takes the rest of the line, its ';' (voice call) included (V.250 §6.3.1).
            cmd.name = "D";
            cmd.args = std::string(trim(s.substr(i + 1)));
            // 27.007 §10.2.1.1: "D*99[...]#" asks for packet domain service, not a call.
            if (cmd.args.rfind("*99", 0) == 0 && cmd.args.back() == '#') cmd.name = "D*99";
            i = s.size();
        } else if (upper(c) == 'S' && i + 1 < s.size() && is_digit(s[i + 1])) {
            // This branch comes before the general letter branch because the register number
            // belongs to the name: "S0=1" gives name "S0" and args "1", not "S" with "0".
            cmd.name = "S";
            ++i;
            while (i < s.size() && is_digit(s[i])) cmd.name += s[i++];
            if (i < s.size() && s[i] == '?') {
                cmd.form = AtForm::Query;
                ++i;
            } else if (i < s.size() && s[i] == '=') {
                cmd.form = AtForm::Set;
                size_t start = ++i;
                while (i < s.size() && is_digit(s[i])) ++i;
                cmd.args = std::string(s.substr(start, i - start));
            }
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '&') {
            if (c == '&') {
                cmd.name = "&";
                ++i;
                if (i < s.size()) cmd.name += upper(s[i++]);
            } else {
                cmd.name = std::string(1, upper(c));
                ++i;
            }
            size_t start = i;
            while (i < s.size() && is_digit(s[i])) ++i;
            // Basic commands need no separator, since the digits end where the next letter starts:
            // "ATE0V1" yields E with "0" and V with "1".
            cmd.args = std::string(s.substr(start, i - start));
            // The maker's ATH="BUSY" refuses a call as busy: a value after '=', up to ';'.
            if (cmd.name == "H" && cmd.args.empty() && i < s.size() && s[i] == '=') {
                cmd.form = AtForm::Set;
                size_t end = end_of_parameters(s, ++i);
                cmd.args = std::string(trim(s.substr(i, end - i)));
                i = end;
            }
        } else if (c == ';' || c == ' ') {
            // Separators add no command, so "AT;" returns an empty list, unlike a bare "AT".
            ++i;
            continue;
        } else {
            cmd.name = std::string(1, c) + "<invalid>";
            i = s.size();
        }
        cmds.push_back(std::move(cmd));
        skip_blanks();
    }
    return cmds;
}

std::vector<std::string> split_args(std::string_view args)
{
    std::vector<std::string> out;
    // Blank text gives no pieces rather than one empty piece, so callers can test empty() for
    // missing parameters.
    if (trim(args).empty()) return out;
    bool quoted = false;
    size_t start = 0;
    // Runs one step past the end so that the last piece is closed like the others. Empty pieces
    // keep their position: 1,"a,b", gives three entries, 1 then "a,b" in its quotes then an empty
    // one.
    for (size_t i = 0; i <= args.size(); ++i) {
        if (i < args.size() && args[i] == '"') quoted = !quoted;
        if (i == args.size() || (args[i] == ',' && !quoted)) {
            out.emplace_back(trim(args.substr(start, i - start)));
            start = i + 1;
        }
    }
    return out;
}

std::optional<int> parse_int(std::string_view text)
{
    text = trim(text);
    int v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be used up, so "12x" gives none, as do an empty text and a number that
    // overflows int. from_chars takes a leading '-' but no '+'.
    if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

std::optional<std::string> unquote(std::string_view text)
{
    text = trim(text);
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
    std::string_view inner = text.substr(1, text.size() - 2);
    // There is no escape for a quote inside the string, so one there refuses the text. Two quotes
    // alone give an empty string, not none.
    if (inner.find('"') != std::string_view::npos) return std::nullopt;
    return std::string(inner);
}

std::string mask_secrets(std::string_view line)
{
    // The library's mask: one table of the forms that carry a PIN, PUK or password.
    std::string text(line), masked;
    return at_mask_secrets(text.c_str(), masked) ? masked : text;
}

}  // namespace modemsim

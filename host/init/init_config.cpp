/*
 * Turns configuration text into an InitConfig. load_config reads the whole file into memory and
 * hands it to parse_config, which takes one line at a time, has split_words cut it into words and
 * picks a branch by the first word. Option lines change the service opened most recently, so the
 * order of lines matters. The first error ends the parse with a message, leaving in the result
 * whatever earlier lines had filled in.
 */
#include "init_config.h"

#include <cutils/properties.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace ombrix_init {

namespace {

// Accepts 1 to 64 characters. The cast matters because isalnum is undefined for negative values,
// which a plain char holding a non-ASCII byte can be.
bool valid_service_name(const std::string &n)
{
    if (n.empty() || n.size() > 64) return false;
    for (char c : n)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    return true;
}

// Applied both to setenv names and to the names inside ${...}. The empty test has to come before
// n[0] is looked at.
bool valid_env_name(const std::string &n)
{
    if (n.empty() || std::isdigit(static_cast<unsigned char>(n[0]))) return false;
    for (char c : n)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

/* Splits one line into words: white space separates, double quotes group, ${NAME} expands. */
bool split_words(const std::string &line, std::vector<std::string> &words, std::string &error)
{
    words.clear();
    std::string cur;
    bool in_word = false, quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
            quoted = !quoted;
            // A quote starts a word even with nothing inside, so "" yields an empty word and
            // setprop can be given an empty value. Quotes may also open mid-word: a"b c"d is the
            // single word ab cd.
            in_word = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (in_word) words.push_back(cur);
            cur.clear();
            in_word = false;
        } else if (c == '$' && i + 1 < line.size() && line[i + 1] == '{') {
            // For ${HOME} at i = 0, end is 6 and the name is the 4 characters from index 2.
            // Setting i to end then lets the loop go on behind the brace.
            size_t end = line.find('}', i + 2);
            if (end == std::string::npos) {
                error = "unterminated ${";
                return false;
            }
            std::string name = line.substr(i + 2, end - i - 2);
            const char *v = valid_env_name(name) ? std::getenv(name.c_str()) : nullptr;
            if (v == nullptr) {
                error = "environment variable '" + name + "' is not set";
                return false;
            }
            // The value is appended without being scanned again, so blanks, quotes or ${ in it
            // stay literal and never split the word, even outside quotes.
            cur += v;
            in_word = true;
            i = end;
        } else {
            cur += c;
            in_word = true;
        }
    }
    if (quoted) {
        error = "unterminated quote";
        return false;
    }
    if (in_word) words.push_back(cur);
    return true;
}

bool parse_ms(const std::string &s, int &out)
{
    // At most 7 digits, so the largest value, 9999999, fits an int and atoi cannot overflow. Signs
    // and units are refused, and out is left untouched on failure.
    if (s.empty() || s.size() > 7) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = std::atoi(s.c_str());
    return true;
}

} // namespace

bool parse_config(const std::string &text, const std::string &origin, InitConfig &out,
                  std::string &error)
{
    out = InitConfig{};
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    ServiceConfig *cur = nullptr;
    std::set<std::string> names;
    std::vector<std::string> w;
    auto fail = [&](const std::string &msg) {
        error = origin + ":" + std::to_string(lineno) + ": " + msg;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineno;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        // A line that gets past here has a non-blank character, so split_words yields at least one
        // word and w[0] exists. A # further along a line is ordinary text.
        if (first == std::string::npos || line[first] == '#') continue;
        std::string werr;
        if (!split_words(line, w, werr)) return fail(werr);
        const std::string &kw = w[0];
        if (kw == "service") {
            if (w.size() < 3) return fail("usage: service <name> <program> [args...]");
            if (!valid_service_name(w[1]))
                return fail("bad service name '" + w[1] + "' (letters, digits, '_' and '-')");
            if (!names.insert(w[1]).second) return fail("service '" + w[1] + "' defined twice");
            out.services.push_back(ServiceConfig{});
            // push_back may move the vector's elements, so cur is taken anew after each one.
            cur = &out.services.back();
            cur->name = w[1];
            cur->argv.assign(w.begin() + 2, w.end());
        } else if (kw == "on") {
            // Closes the current service: an option line after this one is refused until another
            // service line.
            cur = nullptr;
            if (w.size() < 3) return fail("usage: on <event> <program> [args...]");
            if (w[1] != "modem_reset") return fail("unknown event '" + w[1] + "' (known: modem_reset)");
            if (!out.modem_reset_hook.empty()) return fail("modem_reset hook defined twice");
            out.modem_reset_hook.assign(w.begin() + 2, w.end());
        } else if (kw == "setprop") {
            cur = nullptr;
            if (w.size() != 3 || w[1].empty()) return fail("usage: setprop <key> <value>");
            /* Services are started by their service lines; a boot property never controls one. */
            if (w[1].rfind("ctl.", 0) == 0) return fail("setprop cannot set control key '" + w[1] + "'");
            // PROPERTY_VALUE_MAX includes the terminating NUL, hence >= here and the limit one
            // lower in the message.
            if (w[2].size() >= PROPERTY_VALUE_MAX)
                return fail("value of '" + w[1] + "' longer than " + std::to_string(PROPERTY_VALUE_MAX - 1) + " bytes");
            out.boot_properties.emplace_back(w[1], w[2]);
        } else if (cur == nullptr) {
            return fail("option '" + kw + "' outside a service");
        } else if (kw == "disabled" && w.size() == 1) {
            // With extra words the flag does not match and the line ends up as an unknown option.
            cur->disabled = true;
        } else if (kw == "oneshot" && w.size() == 1) {
            cur->oneshot = true;
        } else if (kw == "restart_delay" || kw == "stop_timeout") {
            int ms = 0;
            if (w.size() != 2 || !parse_ms(w[1], ms)) return fail("usage: " + kw + " <milliseconds>");
            (kw == "restart_delay" ? cur->restart_delay_ms : cur->stop_timeout_ms) = ms;
        } else if (kw == "setenv") {
            if (w.size() != 3 || !valid_env_name(w[1])) return fail("usage: setenv <NAME> <value>");
            // Repeated names are kept as separate entries in file order.
            cur->env.emplace_back(w[1], w[2]);
        } else {
            return fail("unknown option '" + kw + "'");
        }
    }
    return true;
}

bool load_config(const std::string &path, InitConfig &out, std::string &error)
{
    std::ifstream f(path);
    if (!f) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream ss;
    // An empty file inserts nothing and sets failbit on ss, but str() still returns an empty text,
    // which parses as a configuration without services.
    ss << f.rdbuf();
    return parse_config(ss.str(), path, out, error);
}

} // namespace ombrix_init

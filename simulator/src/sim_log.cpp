#include "sim_log.h"

#include <at_secrets.h>

#include <android/log.h>

#include <cstdio>

namespace modemsim {

namespace {
constexpr const char *kTag = "modem-sim";
// Every line is masked: commands, answers, injected reports and control lines alike may carry a
// PIN, a PUK or a password.
void emit(int prio, const std::string &msg)
{
    std::string masked;
    __android_log_print(prio, kTag, "%s", at_loggable(msg.c_str(), masked));
}
}  // namespace

void log_info(const std::string &msg) { emit(ANDROID_LOG_INFO, msg); }
void log_debug(const std::string &msg) { emit(ANDROID_LOG_DEBUG, msg); }
void log_warn(const std::string &msg) { emit(ANDROID_LOG_WARN, msg); }
void log_error(const std::string &msg) { emit(ANDROID_LOG_ERROR, msg); }

std::string escape(std::string_view bytes)
{
    std::string out;
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    return out;
}

}  // namespace modemsim

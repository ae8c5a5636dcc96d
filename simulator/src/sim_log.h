// The simulator's log: logcat-style lines through the platform log (stderr, or the file named by
// --log / OMBRIX_LOG_FILE), so its AT lines interleave with the library's in one file.
#ifndef OMBRIX_SIM_LOG_H
#define OMBRIX_SIM_LOG_H

#include <string>
#include <string_view>

namespace modemsim {

void log_info(const std::string &msg);
void log_debug(const std::string &msg);
void log_warn(const std::string &msg);
void log_error(const std::string &msg);

// Printable form of modem bytes: control characters and non-ASCII as \r, \n, \xNN.
std::string escape(std::string_view bytes);

}  // namespace modemsim

#endif

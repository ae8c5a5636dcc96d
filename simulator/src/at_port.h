// The modem side of the AT port: bytes from the host in, echo and replies out. No I/O here: the
// simulator writes the events' bytes to the pty (at once, later, or not at all).
#ifndef OMBRIX_SIM_AT_PORT_H
#define OMBRIX_SIM_AT_PORT_H

#include <string>
#include <string_view>
#include <vector>

#include "at_commands.h"
#include "modem_state.h"

namespace modemsim {

struct PortEvent {
    enum class Kind {
        Received,  // a complete command line (or message PDU) from the host, for the log
        Echo,      // bytes echoed as they arrived (ATE1)
        Reply,     // the answer to a command line
    };
    Kind kind;
    std::string text;
    int delay_ms = 0;  // a Reply the modem takes this long to give
};

class AtPort {
public:
    // A command line longer than this is thrown away and answered ERROR, like a modem whose
    // line buffer overflowed.
    static constexpr size_t kMaxLine = 4096;

    explicit AtPort(ModemState &state) : m_(state) {}

    // A hung modem: lines are still framed (and reported Received) but neither echoed nor run.
    void set_silent(bool silent) { silent_ = silent; }
    bool silent() const { return silent_; }

    std::vector<PortEvent> feed(std::string_view bytes);

    // Forget a half-received line (the port was closed).
    void reset_input();

private:
    void end_of_line(std::vector<PortEvent> &out);
    void end_of_pdu(std::vector<PortEvent> &out, bool cancelled);

    ModemState &m_;
    bool silent_ = false;
    std::string line_;
    bool overflow_ = false;
    PduHandler pdu_handler_ = nullptr;  // set while waiting for a PDU after "> "
    std::string pdu_context_;
};

}  // namespace modemsim

#endif

// The modem side of the AT port: bytes from the host in, echo and replies out. No I/O here: the
// simulator writes the events' bytes to the pty (at once, later, or not at all).
#ifndef OMBRIX_SIM_AT_PORT_H
#define OMBRIX_SIM_AT_PORT_H

#include <optional>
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

// Bytes to send this long after the command line came.
struct TimedBytes {
    int delay_ms = 0;
    std::string bytes;
};

// What answers a command line in front of the models: scripted answers, or a recorded modem
// being replayed. A line it answers never reaches the models.
class LineInterceptor {
public:
    struct Answer {
        std::vector<TimedBytes> out;
        bool prompt = false;  // the answer ends in "> ": the text up to Ctrl-Z goes to on_pdu
    };
    virtual ~LineInterceptor() = default;
    // None: the line is not this interceptor's.
    virtual std::optional<Answer> on_line(const std::string &line, const AtSettings &at) = 0;
    virtual Answer on_pdu(const std::string &pdu, bool cancelled, const AtSettings &at)
    {
        (void)pdu;
        (void)cancelled;
        (void)at;
        return {};
    }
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
    // Asked in this order before the models; each must outlive the port.
    void add_interceptor(LineInterceptor *i) { interceptors_.push_back(i); }
    // Off for a replayed modem: its recording holds the echo it gave.
    void set_own_echo(bool on) { own_echo_ = on; }

    std::vector<PortEvent> feed(std::string_view bytes);

    // Forget a half-received line (the port was closed).
    void reset_input();

private:
    void end_of_line(std::vector<PortEvent> &out);
    void end_of_pdu(std::vector<PortEvent> &out, bool cancelled);
    static void add_answer(std::vector<PortEvent> &out, const LineInterceptor::Answer &answer);

    ModemState &m_;
    bool silent_ = false;
    bool own_echo_ = true;
    std::vector<LineInterceptor *> interceptors_;
    LineInterceptor *pdu_interceptor_ = nullptr;  // took the line that asked for this PDU
    std::string line_;
    bool overflow_ = false;
    PduHandler pdu_handler_ = nullptr;  // set while waiting for a PDU after "> "
    std::string pdu_context_;
};

}  // namespace modemsim

#endif

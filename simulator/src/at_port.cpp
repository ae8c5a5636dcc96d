#include "at_port.h"

namespace modemsim {

namespace {

constexpr char kCarriageReturn = '\r';  // S3, the command line terminator
constexpr char kLineFeed = '\n';        // S4, ignored on input
constexpr char kBackspace = '\b';       // S5
constexpr char kCtrlZ = 0x1A;           // ends a message PDU (27.005 §3.5.1)
constexpr char kEscape = 0x1B;          // cancels a message PDU

void add_echo(std::vector<PortEvent> &out, char c)
{
    if (!out.empty() && out.back().kind == PortEvent::Kind::Echo) out.back().text += c;
    else out.push_back({PortEvent::Kind::Echo, std::string(1, c)});
}

}  // namespace

void AtPort::reset_input()
{
    line_.clear();
    overflow_ = false;
    pdu_handler_ = nullptr;
    pdu_interceptor_ = nullptr;
    pdu_context_.clear();
}

void AtPort::add_answer(std::vector<PortEvent> &out, const LineInterceptor::Answer &answer)
{
    for (const TimedBytes &b : answer.out) out.push_back({PortEvent::Kind::Reply, b.bytes, b.delay_ms});
}

std::vector<PortEvent> AtPort::feed(std::string_view bytes)
{
    std::vector<PortEvent> out;
    for (char c : bytes) {
        // The echo setting can change inside one chunk ("ATE0\rAT\r"), so it is read per byte.
        if (!silent_ && own_echo_ && m_.at.echo) add_echo(out, c);
        if (pdu_handler_ != nullptr || pdu_interceptor_ != nullptr) {
            if (c == kCtrlZ || c == kEscape) end_of_pdu(out, c == kEscape);
            else if (line_.size() < kMaxLine) line_ += c;
            else overflow_ = true;
            continue;
        }
        if (c == kCarriageReturn) {
            end_of_line(out);
        } else if (c == kLineFeed && line_.empty()) {
            // the LF after a CR of the previous line
        } else if (c == kBackspace) {
            if (!line_.empty()) line_.pop_back();
        } else if (line_.size() < kMaxLine) {
            line_ += c;
        } else {
            overflow_ = true;
        }
    }
    return out;
}

void AtPort::end_of_line(std::vector<PortEvent> &out)
{
    std::string line;
    line.swap(line_);
    bool overflow = overflow_;
    overflow_ = false;
    if (overflow) {
        out.push_back({PortEvent::Kind::Received, line.substr(0, 64) + "... (over-long line discarded)"});
        if (!silent_) out.push_back({PortEvent::Kind::Reply, render_reply(m_.at, AtReply::error())});
        return;
    }
    if (line.empty()) return;
    out.push_back({PortEvent::Kind::Received, line});
    if (silent_) return;
    for (LineInterceptor *i : interceptors_) {
        if (std::optional<LineInterceptor::Answer> answer = i->on_line(line, m_.at)) {
            add_answer(out, *answer);
            if (answer->prompt) pdu_interceptor_ = i;
            return;
        }
    }
    std::optional<AtReply> reply = execute_line(m_, line);
    if (!reply) return;  // not a command line: discarded without an answer, as V.250 §5.2.1 says
    if (reply->final == AtReply::Final::Prompt) {
        pdu_handler_ = reply->on_pdu;
        pdu_context_ = reply->pdu_context;
    }
    out.push_back({PortEvent::Kind::Reply, render_reply(m_.at, *reply), reply->delay_ms});
}

void AtPort::end_of_pdu(std::vector<PortEvent> &out, bool cancelled)
{
    std::string pdu;
    pdu.swap(line_);
    PduHandler handler = pdu_handler_;
    std::string context;
    context.swap(pdu_context_);
    pdu_handler_ = nullptr;
    bool overflow = overflow_;
    overflow_ = false;
    out.push_back({PortEvent::Kind::Received, cancelled ? pdu + "<ESC>" : pdu + "<Ctrl-Z>"});
    if (LineInterceptor *i = pdu_interceptor_) {
        pdu_interceptor_ = nullptr;
        if (!silent_) add_answer(out, i->on_pdu(pdu, cancelled, m_.at));
        return;
    }
    if (silent_) return;
    AtReply reply = cancelled ? AtReply::ok() : overflow ? AtReply::error() : handler(m_, context, pdu);
    out.push_back({PortEvent::Kind::Reply, render_reply(m_.at, reply)});
}

}  // namespace modemsim

/*
 * Runs one simulated modem from a single-threaded poll loop, between the programs that open its
 * serial ports and the clients of a Unix control socket. Bytes read from the AT port go through
 * the AT interpreter, whose echoes and replies are written at once or held in a deadline queue;
 * events raised by the models become timers. Control lines, plain words or JSON, are dispatched
 * through the simulator's own table and then the service areas' tables, and act on the same modem
 * state. The sequence is construct, start(), then run() until a signal, a shutdown command or a
 * replay stop ends it. Unplugging discards queued replies and timers, so nothing from before a
 * removal reaches the new ports.
 */
#include "simulator.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "service_area.h"
#include "sim_log.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace modemsim {

namespace {

// When the log is full the oldest command is discarded, so a long run keeps the latest 10000.
constexpr size_t kCommandLogLimit = 10000;
constexpr size_t kPortOutputLimit = 1 << 20;   // bytes held for a port nobody reads
constexpr size_t kClientInputLimit = 1 << 20;  // a control line longer than this ends the connection
// The limit is 65536 bytes. The usage text of cmd_garbage repeats the number, so change both
// together.
constexpr size_t kGarbageLimit = 1 << 16;

// nlohmann::json turns a braced list of pairs that start with a string into an object, so this is
// {"ok": false, "error": ...} and not an array. Handlers add their own fields beside "ok" in the
// same way.
json failure(const std::string &message) { return {{"ok", false}, {"error", message}}; }
json success() { return {{"ok", true}}; }

std::string join(const std::vector<std::string> &words)
{
    std::string out;
    for (const std::string &w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

// Two digits make one byte in either case, so "0d0A" gives CR LF. An odd length or a non-hex digit
// gives nullopt, while empty input gives an empty string, which the caller has to check for
// itself.
std::optional<std::string> decode_hex(std::string_view hex)
{
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// Line noise: reproducible bytes of every value except CR and LF, so "garbage <n>" sends exactly n
// bytes that end no line.
std::string noise(size_t n)
{
    std::string out;
    uint32_t x = 0x9E3779B9u;
    while (out.size() < n) {
        // This xorshift step maps a nonzero state to a nonzero state, so the nonzero seed keeps it
        // from sticking at 0. The seed is fixed and local, so each call gives the same sequence
        // and a shorter request is a prefix of a longer one.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        char c = static_cast<char>(x & 0xff);
        if (c != '\r' && c != '\n') out += c;
    }
    return out;
}

// Logs one entry per non-empty line. The loop runs one step past the last byte so that an
// unterminated tail is logged too, and empty stretches are skipped: "\r\nOK\r\n" gives the single
// entry "OK".
void log_sent_lines(std::string_view bytes)
{
    size_t start = 0;
    for (size_t i = 0; i <= bytes.size(); ++i) {
        if (i == bytes.size() || bytes[i] == '\r' || bytes[i] == '\n') {
            if (i > start) log_info("send " + escape(bytes.substr(start, i - start)));
            start = i + 1;
        }
    }
}

}  // namespace

// Quotes toggle a mode in which blanks are kept and are themselves dropped, so unsol "+CREG: 1"
// gives two words and a"b c"d gives the one word ab cd. There is no escape for a quote character;
// a quote left open runs to the end of the line.
std::vector<std::string> split_control_words(const std::string &line)
{
    std::vector<std::string> words;
    std::string cur;
    // have records that a word has begun even if it has no characters yet. It lets "" count as an
    // empty word while a run of several blanks adds none.
    bool quoted = false, have = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            have = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (have) words.push_back(cur);
            cur.clear();
            have = false;
        } else {
            cur += c;
            have = true;
        }
    }
    if (have) words.push_back(cur);
    return words;
}

// control() searches this table from the top and help lists it in the same order. A new command
// needs a row here and a handler declared in the class; the usage text is what clients are shown.
const Simulator::ControlRow Simulator::kControlTable[] = {
    {"sim", "sim ready|pin|puk|phnet|absent", &Simulator::cmd_sim},
    {"power", "power on|off  (radio: AT+CFUN 1 or 4)", &Simulator::cmd_power},
    {"silent", "silent  (read commands, answer nothing)", &Simulator::cmd_silent},
    {"speak", "speak  (answer again)", &Simulator::cmd_speak},
    {"late", "late <ms>  (answer each command after a delay; 0 ends it)", &Simulator::cmd_late},
    {"unsol", "unsol <line>  (send a line as an unsolicited result)", &Simulator::cmd_unsol},
    {"garbage", "garbage <n> | garbage hex <bytes> | garbage 0x<bytes>", &Simulator::cmd_garbage},
    {"unplug", "unplug  (hang up the ports, remove the device)", &Simulator::cmd_unplug},
    {"replug", "replug  (the device comes back, new ports, power-on AT settings)", &Simulator::cmd_replug},
    {"model", "model <product id>  (unplug, replug as that model)", &Simulator::cmd_model},
    {"reset", "reset  (modem reset: replug with power-on defaults, silence and delay ended)", &Simulator::cmd_reset},
    {"status", "status", &Simulator::cmd_status},
    {"usb-foreign", "usb-foreign <n>  (n devices of other vendors on the bus; 0 removes them)",
     &Simulator::cmd_foreign_usb},
    {"log", "log [clear]  (command lines received)", &Simulator::cmd_log},
    {"answer",
     "answer [--always] <command> [<line>...] | answer --clear | answer --list  (the next or every command "
     "matching <command>, a line or a prefix ending in *, gets these lines instead of the modem's answer; a line "
     "is [@<ms> ]<text> or [@<ms> ]raw:<bytes>, with \\r \\n \\xHH)",
     &Simulator::cmd_answer},
    {"replay", "replay  (how the replay of a recorded modem goes: commands matched, the first divergence)",
     &Simulator::cmd_replay},
    {"help", "help", &Simulator::cmd_help},
    {"shutdown", "shutdown  (end the simulator)", &Simulator::cmd_shutdown},
};

// Members are initialised in declaration order, so options_ is filled before usb_ reads its root,
// and state_ exists before at_ receives it. Moving either declaration in the class would break
// this. The parameter is moved from, so the body reads options_ instead.
Simulator::Simulator(Options options) : options_(std::move(options)), at_(state_), usb_(options_.root)
{
    at_.add_interceptor(&scripted_);
    state_.model = options_.model;
    state_.sim = options_.sim;
    if (options_.control.empty()) options_.control = options_.root / "run" / "modem-sim.sock";
}

// The tty number is the model's interface number: AT interface 2 gives /dev/ttyUSB2. The name
// comes from the model alone, so it is also returned while the device is unplugged.
std::string Simulator::at_port_node() const { return "/dev/ttyUSB" + std::to_string(state_.model->at_interface); }
std::string Simulator::data_port_node() const
{
    return "/dev/ttyUSB" + std::to_string(state_.model->data_interface);
}

// Steps run from checks to effects: the control socket is claimed before the USB bus is laid out,
// so a second simulator on the same socket path stops before it touches the bus. On false, error
// holds the reason and run() must not be called.
bool Simulator::start(std::string &error)
{
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);
    // The signals must be blocked for signalfd to deliver them; otherwise their default action
    // would end the process before run() could unplug the device and remove the socket file.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal_fd_.reset(signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
    ::signal(SIGPIPE, SIG_IGN);
    if (options_.kernel_events && !kernel_events_.enable(error)) return false;

    std::error_code ec;
    fs::create_directories(options_.control.parent_path(), ec);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = options_.control.string();
    // sun_path has to hold the terminating NUL as well, so a path exactly as long as the array is
    // refused.
    if (path.size() >= sizeof addr.sun_path) {
        error = "control socket path too long: " + path;
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A successful connect means a live process is listening on this path. A socket file left by a
    // dead process refuses the connection, and only then is it right to go on and remove it.
    UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe && connect(probe.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        error = "another simulator serves " + path;
        return false;
    }
    // bind fails on an existing path, so a leftover socket has to go first. The type check keeps a
    // mistyped control path from deleting an ordinary file.
    if (fs::is_socket(options_.control, ec)) fs::remove(options_.control, ec);
    listen_fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listen_fd_ || bind(listen_fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_.get(), 16) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        return false;
    }
    // The mode lets only the owner connect; accept_clients() checks the peer's uid as well.
    chmod(path.c_str(), 0600);
    if (!usb_.create_bus(error) || !usb_.set_foreign_devices(options_.foreign_usb, error)) return false;
    if (options_.replay) {
        replay_ = std::make_unique<Replay>(*options_.replay, options_.recording);
        if (!replay_->open(error)) return false;
        // The recording answers every command and holds the echo the modem gave.
        at_.add_interceptor(replay_.get());
        at_.set_own_echo(false);
    }
    // The device appears last, when the socket, the bus and any replay are ready, since a program
    // may open its ports as soon as they exist. The replay's clock starts after that, so laying
    // out the device does not eat into the recorded times.
    if (!plug(error)) return false;
    if (replay_) replay_->start(Clock::now());
    return true;
}

// Accepts one whole decimal number from 0 to 100. With a wrong argument count end stays null, and
// the size test in the condition must come first so that it is not dereferenced. An empty word
// leaves end at its start, "12x" leaves it at the x, and both are refused.
json Simulator::cmd_foreign_usb(const std::vector<std::string> &args)
{
    char *end = nullptr;
    const long n = args.size() == 1 ? std::strtol(args[0].c_str(), &end, 10) : -1;
    if (args.size() != 1 || end == args[0].c_str() || *end != '\0' || n < 0 || n > 100)
        return failure("usage: usb-foreign 0..100");
    std::string error;
    if (!usb_.set_foreign_devices(static_cast<int>(n), error)) return failure(error);
    return success();
}

// Brings up the device for the current state_.model with power-on settings. Callers unplug first
// and choose the model before calling. Injected silence and delay are not touched here, so they
// outlast a plain replug; cmd_reset ends them itself.
bool Simulator::plug(std::string &error)
{
    state_.power_on_defaults();
    // The network side of the data port is not in the library's log, and the recorded AT
    // answers prepared context 1 and dialled: a replayed modem grants the link on it.
    if (replay_) state_.data.contexts[1].apn = "(replayed)";
    // Drops a half-received command line, so that it cannot join the first bytes from the new
    // ports.
    at_.reset_input();
    if (!usb_.plug(*state_.model, error)) {
        log_error("plug failed: " + error);
        return false;
    }
    // Announced after the device is laid out, so that a listener reacting to the event finds it
    // there.
    kernel_events_.send("add", *state_.model);
    std::string ports;
    for (const SerialPort &p : usb_.ports()) ports += " " + p.tty + "=" + p.slave_path;
    log_info(std::string("plugged ") + std::string(state_.model->product) + " (" + std::string(state_.model->name) +
             "): AT " + at_port_node() + ", data " + data_port_node() + ";" + ports);
    return true;
}

// Queued replies, timers, pending model events and partial input belong to the device that goes
// away; keeping them would let old output appear after a replug. It may be called while nothing is
// plugged, as at the end of run(), and then sends no removal event.
void Simulator::unplug()
{
    deferred_.clear();
    timers_.clear();
    state_.events.clear();
    at_.reset_input();
    /* As on a real bus the kernel announces the removal while the ports hang up. */
    if (usb_.plugged()) kernel_events_.send("remove", *state_.model);
    usb_.unplug();
    log_info("unplugged");
}

// Looked up afresh for each use because a replug creates new ports; do not keep the pointer across
// an unplug.
SerialPort *Simulator::at_port()
{
    return usb_.plugged() ? usb_.port_for_interface(state_.model->at_interface) : nullptr;
}

// ---- ports -------------------------------------------------------------------------------------

void Simulator::write_port(SerialPort &port, const std::string &bytes)
{
    // A message that does not fit is dropped whole, so the reader does not get its first part
    // alone. With 1048570 bytes pending, a 10-byte message would make 1048580, above the limit of
    // 1048576, and is discarded.
    if (port.pending_output.size() + bytes.size() > kPortOutputLimit) {
        log_warn(port.tty + ": nobody reads the port, " + std::to_string(bytes.size()) + " bytes dropped");
        return;
    }
    port.pending_output += bytes;
    flush_port(port);
}

// Writes as much as the pty takes and keeps the rest in order. run() asks poll for POLLOUT while
// output is pending and calls this again, so a slow reader does not block the loop.
void Simulator::flush_port(SerialPort &port)
{
    while (!port.pending_output.empty()) {
        ssize_t n = ::write(port.master.get(), port.pending_output.data(), port.pending_output.size());
        if (n > 0) {
            port.pending_output.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;  // the pty is full (EAGAIN): poll tells when it takes more
        }
    }
}

// Without a plugged device the bytes are discarded silently. log_lines is false for echoes, which
// repeat a command already logged as received, and for garbage, which cmd_garbage logs in its own
// form.
void Simulator::send_to_at(const std::string &bytes, bool log_lines)
{
    SerialPort *p = at_port();
    if (p == nullptr) return;
    if (log_lines) log_sent_lines(bytes);
    write_port(*p, bytes);
}

void Simulator::remember_command(const std::string &line)
{
    // The counter goes on rising when old entries are dropped or the log is cleared, so it can
    // exceed the number of lines that "log" returns.
    ++commands_received_;
    command_log_.push_back(line);
    if (command_log_.size() > kCommandLogLimit) command_log_.pop_front();
}

// Reads until the port has no more to give. Data port bytes go to the model, AT port bytes to the
// interpreter, and bytes on other interfaces are dropped so that their writers do not fill the pty
// and stall.
void Simulator::on_port_readable(SerialPort &port)
{
    const bool is_at = port.interface == state_.model->at_interface;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(port.master.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (port.interface == state_.model->data_interface) {
            data_port_received(state_, std::string_view(buf, static_cast<size_t>(n)));
            // Taken inside the read loop so that the model's answer to this chunk is written
            // before the next chunk is handled.
            take_model_events();
            continue;
        }
        if (!is_at) {
            log_debug(port.tty + ": " + std::to_string(n) + " bytes read and dropped");
            continue;
        }
        for (PortEvent &e : at_.feed(std::string_view(buf, static_cast<size_t>(n)))) {
            switch (e.kind) {
            case PortEvent::Kind::Received:
                // Masked before both uses, because the remembered text is handed to control
                // clients by the "log" command and does not pass through the log's own masking
                // there.
                e.text = mask_secrets(e.text);
                log_info(std::string(at_.silent() ? "recv (silent) " : "recv ") + escape(e.text));
                remember_command(e.text);
                break;
            case PortEvent::Kind::Echo: send_to_at(e.text, false); break;
            case PortEvent::Kind::Reply:
                // Bytes still waiting to go out go first: the modem sends in order.
                if (late_ms_ > 0 || e.delay_ms > 0 || !deferred_.empty()) {
                    Clock::time_point due = Clock::now() + std::chrono::milliseconds(late_ms_ + e.delay_ms);
                    // The queue is drained from the front, so due times must not decrease. If a
                    // reply is due at 1000 ms and the delay is then set to 0, a reply made at 100
                    // ms is moved to 1000 ms and still follows the first.
                    if (!deferred_.empty()) due = std::max(due, deferred_.back().due);
                    deferred_.push_back({due, std::move(e.text)});
                } else {
                    send_to_at(e.text, true);
                }
                break;
            }
        }
    }
}

// The clock is read once, so a pass ends with the replies due at its start. Each goes through
// send_to_at(), which discards it if the AT port is gone.
void Simulator::run_due_deferred()
{
    Clock::time_point now = Clock::now();
    while (!deferred_.empty() && deferred_.front().due <= now) {
        std::string bytes = std::move(deferred_.front().bytes);
        deferred_.pop_front();
        send_to_at(bytes, true);
    }
}

// Call this after anything that may let a model raise output or events. Data port output is
// written directly; events become timers, even those with no delay, and run_due_timers() carries
// them out.
void Simulator::take_model_events()
{
    // What the network side of the data port has to say goes out at once.
    if (!state_.data.port_out.empty()) {
        SerialPort *data = usb_.plugged() ? usb_.port_for_interface(state_.model->data_interface) : nullptr;
        if (data != nullptr) write_port(*data, state_.data.port_out);
        state_.data.port_out.clear();
    }
    if (state_.events.empty()) return;
    std::vector<ModemEvent> events = std::move(state_.events);
    state_.events.clear();
    const Clock::time_point now = Clock::now();
    for (ModemEvent &e : events) {
        // A negative delay counts as 0. The sequence number breaks ties: two events due at the
        // same instant get, say, 7 and 8 and fire in that order.
        Timer t{now + std::chrono::milliseconds(std::max(e.delay_ms, 0)), timer_seq_++, std::move(e)};
        // Inserting at the upper bound keeps timers_ sorted, which lets poll_timeout_ms() and
        // run_due_timers() look at the front alone.
        auto at = std::upper_bound(timers_.begin(), timers_.end(), t, [](const Timer &a, const Timer &b) {
            return a.due < b.due || (a.due == b.due && a.seq < b.seq);
        });
        timers_.insert(at, std::move(t));
    }
}

void Simulator::run_due_timers()
{
    while (!timers_.empty() && timers_.front().due <= Clock::now()) {
        // The event is moved out and its entry erased before it runs, because new events are
        // inserted into timers_ below and would invalidate a reference to the front.
        ModemEvent e = std::move(timers_.front().event);
        timers_.erase(timers_.begin());
        // A hung modem says nothing by itself either.
        if (!e.line.empty() && !at_.silent()) send_to_at(render_unsolicited(state_.at, e.line), true);
        // The action runs even when the modem is silent: silence suppresses the line but not the
        // change of state. New events are collected right after it, so one with no delay fires in
        // this same call.
        if (e.action) e.action(state_);
        take_model_events();
    }
}

// Carries out what the recording has due. Unplug and replug are skipped when the device is already
// in that state, which a control command may have brought about. A product that find_model() does
// not know keeps the current model.
void Simulator::run_due_replay()
{
    if (!replay_) return;
    for (Replay::Action &a : replay_->take_due(Clock::now())) {
        switch (a.kind) {
        case Replay::Action::Kind::Send: send_to_at(a.bytes, true); break;
        case Replay::Action::Kind::Unplug:
            if (usb_.plugged()) unplug();
            break;
        case Replay::Action::Kind::Replug: {
            if (usb_.plugged()) break;
            if (const ModelInfo *m = a.product.empty() ? nullptr : find_model(a.product)) state_.model = m;
            std::string error;
            if (!plug(error)) log_error("replay: replug failed: " + error);
            break;
        }
        }
    }
    // Testing stop_ keeps the warning to one and leaves the exit status alone if a signal or
    // shutdown came first. Status 3 tells a caller that the replay diverged.
    if (replay_->stop_requested() && !stop_) {
        log_warn("replay: stopped at the first divergence");
        stop_ = true;
        exit_status_ = 3;
    }
}

// Finds the earliest deadline among replay, replies and timers; -1 lets poll wait for a descriptor
// alone.
int Simulator::poll_timeout_ms() const
{
    std::optional<Clock::time_point> next;
    if (replay_) next = replay_->next_due();
    if (!deferred_.empty() && (!next || deferred_.front().due < *next)) next = deferred_.front().due;
    if (!timers_.empty() && (!next || timers_.front().due < *next)) next = timers_.front().due;
    if (!next) return -1;
    // Rounding up matters: with 0.4 ms left, rounding down would give 0 and the loop would spin
    // until the deadline. An overdue time becomes 0, and a wait above a minute is cut to 60000 ms,
    // after which the loop works it out again.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

// ---- control socket ----------------------------------------------------------------------------

void Simulator::accept_clients()
{
    for (;;) {
        int fd = accept4(listen_fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        auto c = std::make_unique<Client>();
        // The client owns the descriptor before the check, so the refusal below closes it simply
        // by dropping the client.
        c->fd.reset(fd);
        // The socket drives the modem: only our own user (or root) may use it.
        ucred peer{};
        socklen_t len = sizeof peer;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || (peer.uid != getuid() && peer.uid != 0)) {
            log_warn("control: connection of uid " + std::to_string(peer.uid) + " refused");
            continue;
        }
        clients_.push_back(std::move(c));
    }
}

// Reads all that is waiting, then handles each line that has its newline. An incomplete line stays
// in c.in for the next call; at end of input it is not run.
void Simulator::on_client_readable(Client &c)
{
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 || c.in.size() + static_cast<size_t>(n) > kClientInputLimit) {
            c.fd.reset();
            return;
        }
        if (n == 0) {
            // The peer has sent all it will: answer what came, then close.
            c.eof = true;
            break;
        }
        c.in.append(buf, static_cast<size_t>(n));
    }
    size_t nl;
    while (c.fd && (nl = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) handle_control_line(c, line);
    }
}

// A line whose first non-blank character is { is taken as JSON, anything else as plain words. Each
// handled request appends one reply line to c.out, which run() sends; a line of blanks alone gets
// no reply.
void Simulator::handle_control_line(Client &c, const std::string &line)
{
    json reply;
    size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] == '{') {
        // {"cmd": "unsol", "args": ["+CREG: 1"]}
        json req = json::parse(line, nullptr, false);
        if (req.is_discarded() || !req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
            reply = failure("bad request: expected {\"cmd\": ..., \"args\": [...]}");
        } else {
            std::vector<std::string> args;
            bool good = true;
            if (req.contains("args")) {
                if (!req["args"].is_array()) good = false;
                else
                    for (const json &a : req["args"]) {
                        if (a.is_string()) args.push_back(a.get<std::string>());
                        else if (a.is_number_integer()) args.push_back(std::to_string(a.get<long long>()));
                        else good = false;
                    }
            }
            reply = good ? control(req["cmd"].get<std::string>(), args) : failure("bad request: args must be strings");
        }
    } else {
        std::vector<std::string> words = split_control_words(line);
        if (words.empty()) return;
        std::string cmd = words.front();
        words.erase(words.begin());
        reply = control(cmd, words);
    }
    // dump() would throw on text that is not valid UTF-8, which logged modem bytes may be; the
    // replace handler substitutes such bytes. Newlines inside strings are escaped, so a reply
    // stays on one line.
    c.out += reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// The simulator's own commands are searched first, so a service area command with the same name
// would not be reached. Unknown names are answered but not logged.
json Simulator::control(const std::string &cmd, const std::vector<std::string> &args)
{
    for (const ControlRow &row : kControlTable) {
        if (cmd == row.name) {
            log_info("control: " + escape(cmd + (args.empty() ? "" : " " + join(args))));
            return (this->*row.handler)(args);
        }
    }
    for (const ServiceArea *area : service_areas()) {
        for (const modemsim::ControlRow &row : area->controls) {
            if (cmd != row.name) continue;
            log_info("control: " + escape(cmd + (args.empty() ? "" : " " + join(args))));
            json reply = row.handler(state_, args);
            // Area handlers work on the modem state alone, so events they raise are turned into
            // timers here, before the loop computes its next timeout.
            take_model_events();
            return reply;
        }
    }
    return failure("unknown command \"" + cmd + "\" (try help)");
}

json Simulator::cmd_sim(const std::vector<std::string> &args)
{
    std::optional<SimState> s = args.size() == 1 ? parse_sim_state(args[0]) : std::nullopt;
    if (!s) return failure("usage: sim ready|pin|puk|phnet|absent");
    state_.sim = *s;
    return success();
}

json Simulator::cmd_power(const std::vector<std::string> &args)
{
    if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return failure("usage: power on|off");
    state_.cfun = args[0] == "on" ? 1 : 4;
    return success();
}

// Commands are still read, logged and counted; model lines are held back too. Lines injected with
// unsol or garbage go out regardless, because those handlers do not test for silence.
json Simulator::cmd_silent(const std::vector<std::string> &)
{
    at_.set_silent(true);
    return success();
}

json Simulator::cmd_speak(const std::vector<std::string> &)
{
    at_.set_silent(false);
    return success();
}

// Affects replies produced from now on; those already queued keep their due times. The value is
// added to a reply's own delay, so late 200 with a delay of 50 gives 250 ms.
json Simulator::cmd_late(const std::vector<std::string> &args)
{
    std::optional<int> ms = args.size() == 1 ? parse_int(args[0]) : std::nullopt;
    if (!ms || *ms < 0 || *ms > 3600000) return failure("usage: late <ms>, 0 to 3600000");
    late_ms_ = *ms;
    return success();
}

// The words are rejoined with single blanks, so several blanks in a row survive only inside
// quotes. CR and LF are refused because they would split the text into more than one line.
json Simulator::cmd_unsol(const std::vector<std::string> &args)
{
    if (args.empty()) return failure("usage: unsol <line>");
    if (!usb_.plugged()) return failure("unplugged");
    std::string line = join(args);
    if (line.find_first_of("\r\n") != std::string::npos) return failure("one line only (no CR or LF)");
    send_to_at(render_unsolicited(state_.at, line), true);
    return success();
}

// The 0x test comes before the number, so "garbage 0x41" sends the byte A and not a count. A count
// is range-checked before the noise is built; a count of 0, bad hex and empty hex all end in the
// usage reply.
json Simulator::cmd_garbage(const std::vector<std::string> &args)
{
    std::optional<std::string> bytes;
    if (args.size() == 2 && args[0] == "hex") bytes = decode_hex(args[1]);
    else if (args.size() == 1 && args[0].rfind("0x", 0) == 0) bytes = decode_hex(std::string_view(args[0]).substr(2));
    else if (args.size() == 1) {
        std::optional<int> n = parse_int(args[0]);
        if (n && *n > 0 && static_cast<size_t>(*n) <= kGarbageLimit) bytes = noise(static_cast<size_t>(*n));
    }
    if (!bytes || bytes->empty() || bytes->size() > kGarbageLimit)
        return failure("usage: garbage <n> (1 to 65536) | garbage hex <bytes> | garbage 0x<bytes>");
    if (!usb_.plugged()) return failure("unplugged");
    log_info("send " + std::to_string(bytes->size()) + " garbage bytes: " + escape(bytes->substr(0, 64)) +
             (bytes->size() > 64 ? "..." : ""));
    send_to_at(*bytes, false);
    return success();
}

json Simulator::cmd_unplug(const std::vector<std::string> &)
{
    if (!usb_.plugged()) return failure("not plugged");
    unplug();
    return success();
}

json Simulator::cmd_replug(const std::vector<std::string> &)
{
    if (usb_.plugged()) return failure("already plugged");
    std::string error;
    if (!plug(error)) return failure(error);
    return success();
}

// An unknown id is refused before anything is unplugged. If the device is already unplugged only
// the choice changes, and the next replug brings it up as that model.
json Simulator::cmd_model(const std::vector<std::string> &args)
{
    const ModelInfo *m = args.size() == 1 ? find_model(args[0]) : nullptr;
    if (m == nullptr) return failure("usage: model b201..b209");
    bool was_plugged = usb_.plugged();
    if (was_plugged) unplug();
    state_.model = m;
    std::string error;
    if (was_plugged && !plug(error)) return failure(error);
    return success();
}

// Silence and delay are lifted between unplug and plug, so the first command on the new ports is
// answered normally.
json Simulator::cmd_reset(const std::vector<std::string> &)
{
    if (!usb_.plugged()) return failure("not plugged");
    unplug();
    // A reset also ends a firmware hang: the injected silence and delay are gone.
    at_.set_silent(false);
    late_ms_ = 0;
    std::string error;
    if (!plug(error)) return failure(error);
    return success();
}

// Collects a snapshot without changing the modem. The port list is built from the USB device,
// while the at_port and data_port names come from the model. A service area without a status
// function is left out, and "replay" appears only in a replay.
json Simulator::cmd_status(const std::vector<std::string> &)
{
    json ports = json::array();
    for (const SerialPort &p : usb_.ports()) {
        const char *role = p.interface == state_.model->at_interface     ? "at"
                           : p.interface == state_.model->data_interface ? "data"
                                                                         : "serial";
        ports.push_back({{"tty", p.tty}, {"interface", p.interface}, {"pty", p.slave_path}, {"role", role}});
    }
    json status = {
        {"plugged", usb_.plugged()},
        {"product", std::string(state_.model->product)},
        {"name", std::string(state_.model->name)},
        {"device", UsbDevice::kDeviceName},
        {"at_port", at_port_node()},
        {"data_port", data_port_node()},
        {"ports", ports},
        {"sim", sim_state_name(state_.sim)},
        {"cfun", state_.cfun},
        {"silent", at_.silent()},
        {"late_ms", late_ms_},
        {"echo", state_.at.echo},
        {"quiet", state_.at.quiet},
        {"verbose", state_.at.verbose},
        {"cmee", state_.at.cmee},
        {"commands_received", commands_received_},
        {"control", options_.control.string()},
    };
    for (const ServiceArea *area : service_areas())
        if (area->status != nullptr) status[area->name] = area->status(state_);
    if (replay_) status["replay"] = replay_->status();
    return {{"ok", true}, {"status", status}};
}

json Simulator::cmd_log(const std::vector<std::string> &args)
{
    if (args.size() == 1 && args[0] == "clear") {
        command_log_.clear();
        return success();
    }
    if (!args.empty()) return failure("usage: log [clear]");
    return {{"ok", true}, {"log", json(std::vector<std::string>(command_log_.begin(), command_log_.end()))}};
}

// With --always the command moves from index 0 to 1 and its lines start one later: in --always
// AT+CSQ ERROR the command is args[1] and the lines begin at args[2]. A command starting with --
// is refused, so "--clear x" is a usage error and not a scripted answer.
json Simulator::cmd_answer(const std::vector<std::string> &args)
{
    constexpr const char *kUsage = "usage: answer [--always] <command> [<line>...] | answer --clear | answer --list";
    if (args.size() == 1 && args[0] == "--clear") {
        scripted_.clear();
        return success();
    }
    if (args.size() == 1 && args[0] == "--list") return {{"ok", true}, {"answers", scripted_.list()}};
    const bool always = !args.empty() && args[0] == "--always";
    const size_t first = always ? 1 : 0;
    if (args.size() <= first || args[first].rfind("--", 0) == 0) return failure(kUsage);
    std::string error;
    if (!scripted_.add(args[first], std::vector<std::string>(args.begin() + static_cast<long>(first) + 1, args.end()),
                       always, error))
        return failure(error);
    return success();
}

json Simulator::cmd_replay(const std::vector<std::string> &args)
{
    if (!args.empty()) return failure("usage: replay");
    if (!replay_) return failure("no replay: the simulator plays its models (start it with --replay <log>)");
    return {{"ok", true}, {"replay", replay_->status()}};
}

// Needs no simulator object, so the usage can be printed before one is started.
std::vector<std::string> Simulator::control_usage()
{
    std::vector<std::string> usage;
    for (const ControlRow &row : kControlTable) usage.push_back(row.usage);
    for (const ServiceArea *area : service_areas())
        for (const modemsim::ControlRow &row : area->controls) usage.push_back(row.usage);
    return usage;
}

json Simulator::cmd_help(const std::vector<std::string> &)
{
    return {{"ok", true}, {"commands", control_usage()}};
}

// Only sets the flag: the loop finishes its current pass, in which this reply is still sent to the
// client, and then ends.
json Simulator::cmd_shutdown(const std::vector<std::string> &)
{
    stop_ = true;
    return success();
}

// ---- the loop ----------------------------------------------------------------------------------

int Simulator::run()
{
    while (!stop_) {
        std::vector<pollfd> fds;
        // The order of the set is fixed: signals at 0, the listening socket at 1, then the ports,
        // then the clients. The code below finds results by these positions.
        fds.push_back({signal_fd_.get(), POLLIN, 0});
        fds.push_back({listen_fd_.get(), POLLIN, 0});
        const size_t first_port = fds.size();
        for (const SerialPort &p : usb_.ports())
            fds.push_back({p.master.get(), static_cast<short>(POLLIN | (p.pending_output.empty() ? 0 : POLLOUT)), 0});
        const size_t port_count = fds.size() - first_port;
        const size_t first_client = fds.size();
        for (const auto &c : clients_)
            fds.push_back({c->fd.get(), static_cast<short>((c->eof ? 0 : POLLIN) | (c->out.empty() ? 0 : POLLOUT)), 0});

        int rc = ::poll(fds.data(), fds.size(), poll_timeout_ms());
        // An interrupted poll leaves the revents at the 0 they were created with, so the pass
        // continues with deadlines alone.
        if (rc < 0 && errno != EINTR) {
            log_error(std::string("poll: ") + std::strerror(errno));
            return 1;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signal_fd_.get(), &info, sizeof info) > 0) {
                log_info("signal " + std::to_string(info.ssi_signo) + ": ending");
                stop_ = true;
            }
        }
        run_due_deferred();
        run_due_timers();
        run_due_replay();
        // Ports before clients: a control command may unplug and so replace the port list.
        for (size_t i = 0; i < port_count && i < usb_.ports().size(); ++i) {
            SerialPort &p = usb_.ports()[i];
            if (fds[first_port + i].revents & POLLOUT) flush_port(p);
            if (fds[first_port + i].revents & POLLIN) on_port_readable(p);
        }
        // AT commands just read may have raised model events or made replay actions due; handling
        // them here spares them another wait in poll.
        take_model_events();
        run_due_replay();
        if (fds[1].revents & POLLIN) accept_clients();
        // Clients accepted just above sit at the end of clients_ and have no entry in fds; the
        // second bound skips them until the next pass. Entries are erased only at the end of a
        // pass, so the indexes still match here.
        for (size_t i = 0; i < clients_.size() && first_client + i < fds.size(); ++i) {
            Client &c = *clients_[i];
            if (!c.eof && (fds[first_client + i].revents & (POLLIN | POLLHUP | POLLERR))) on_client_readable(c);
        }
        // Tried in the pass that made the reply, without waiting for POLLOUT; what the socket does
        // not take stays in c->out. A failed send closes only that client.
        for (auto &c : clients_) {
            while (c->fd && !c->out.empty()) {
                ssize_t n = ::send(c->fd.get(), c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) c->out.erase(0, static_cast<size_t>(n));
                else if (n < 0 && errno == EINTR) continue;
                else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                else c->fd.reset();
            }
        }
        // A client that has finished sending is closed once its last reply is out, so sending a
        // request and closing the writing side still gets the answer.
        for (auto &c : clients_)
            if (c->eof && c->out.empty()) c->fd.reset();
        std::erase_if(clients_, [](const std::unique_ptr<Client> &c) { return !c->fd; });
    }
    if (replay_) {
        const json r = replay_->status();
        log_info("replay: " + std::to_string(r["matched"].get<unsigned long>()) + " of " +
                 std::to_string(r["commands_recorded"].get<unsigned long>()) + " recorded commands matched, " +
                 std::to_string(r["divergences"].get<unsigned long>()) + " divergences");
    }
    // The device is removed before the bus that holds it, and the socket file goes last.
    unplug();
    usb_.remove_bus();
    std::error_code ec;
    fs::remove(options_.control, ec);
    return exit_status_;
}

}  // namespace modemsim

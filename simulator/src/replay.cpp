#include "replay.h"

#include <algorithm>
#include <cmath>

#include "at_parser.h"
#include "sim_log.h"

namespace modemsim {

namespace {

// How many recorded commands a host's command may be ahead of the recording: a poll the host
// no longer repeats as often, a command it no longer sends.
constexpr size_t kLookahead = 32;
// Divergences logged one by one; the rest are only counted.
constexpr unsigned long kLoggedDivergences = 100;
constexpr size_t kBlock = 64 * 1024;
constexpr const char *kPrompt = "> ";  // 27.005 §3.5.1: the modem waits for the PDU
// Lines kept after one command: a modem that floods the log between two commands is played up
// to this many, so the steps read ahead stay small whatever the log holds.
constexpr size_t kMaxLinesPerStep = 100000;

}  // namespace

bool LineReader::next(std::string &line)
{
    line.clear();
    bool cut = false;
    for (;;) {
        const size_t nl = buf_.find('\n', pos_);
        if (nl != std::string::npos) {
            if (!cut) line.append(buf_, pos_, std::min(nl - pos_, kMaxLine - line.size()));
            pos_ = nl + 1;
            break;
        }
        if (!cut) {
            line.append(buf_, pos_, std::min(buf_.size() - pos_, kMaxLine - line.size()));
            cut = line.size() >= kMaxLine;
        }
        buf_.clear();
        pos_ = 0;
        if (eof_) {
            if (line.empty() && !cut) return false;
            break;  // a last line without its end
        }
        buf_.resize(kBlock);
        in_.read(buf_.data(), static_cast<std::streamsize>(kBlock));
        buf_.resize(static_cast<size_t>(in_.gcount()));
        if (!in_) eof_ = true;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ++line_no_;
    return true;
}

std::optional<RecordingSummary> summarise_recording(const std::string &path, std::string &error)
{
    LineReader reader(path);
    if (!reader.is_open()) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    RecordingSummary s;
    RecordingParser parser;
    std::optional<int64_t> first, last;
    std::string line;
    while (reader.next(line)) {
        std::optional<RecordedLine> r = parser.feed(line, reader.line_no());
        if (!r) continue;
        // The library names the product before it opens the port; a later one is a replug's.
        if (r->kind == RecordedLine::Kind::Product && s.commands == 0) s.product = r->text;
        if (r->kind == RecordedLine::Kind::Command) ++s.commands;
        if (!first) first = r->ms;
        last = r->ms;
    }
    s.lines = reader.line_no();
    if (s.commands == 0) {
        error = path + ": no command of the library in " + std::to_string(s.lines) +
                " lines (\"AT> ...\" lines of the tag AT in logcat format)";
        return std::nullopt;
    }
    s.duration_ms = std::max<int64_t>(0, *last - *first);
    return s;
}

Replay::Replay(ReplayOptions options, RecordingSummary summary)
    : options_(std::move(options)), summary_(std::move(summary)), reader_(options_.log)
{
}

bool Replay::open(std::string &error)
{
    if (!reader_.is_open()) {
        error = "cannot read " + options_.log;
        return false;
    }
    return true;
}

bool Replay::read_step(Step &out)
{
    out = Step{};
    std::string line;
    // The first line of a step: its command, or what came before the first command.
    while (!pending_) {
        if (!reader_.next(line)) {
            log_done_ = true;
            return false;
        }
        pending_ = parser_.feed(line, reader_.line_no());
    }
    int64_t base = pending_->ms;
    bool unplugged = false;
    if (pending_->kind == RecordedLine::Kind::Command) {
        out.command = std::move(*pending_);
        pending_.reset();
    }
    for (;;) {
        if (!pending_) {
            if (!reader_.next(line)) {
                log_done_ = true;
                break;
            }
            pending_ = parser_.feed(line, reader_.line_no());
            if (!pending_) continue;
        }
        if (pending_->kind == RecordedLine::Kind::Command) break;
        RecordedLine r = std::move(*pending_);
        pending_.reset();
        if (out.after.size() >= kMaxLinesPerStep) {
            if (r.kind == RecordedLine::Kind::Answer) {
                if (dropped_++ == 0)
                    log_warn("replay: more than " + std::to_string(kMaxLinesPerStep) + " lines after line " +
                             std::to_string(out.command ? out.command->line_no : 1) + " of " + options_.log +
                             "; the rest before the next command are left out");
                continue;
            }
        }
        switch (r.kind) {
        case RecordedLine::Kind::Answer:
        case RecordedLine::Kind::ChannelClosed:
            if (r.kind == RecordedLine::Kind::ChannelClosed) unplugged = true;
            out.after.push_back({std::max<int64_t>(0, r.ms - base), std::move(r)});
            break;
        case RecordedLine::Kind::Product:
            // The modem came back: the next library found it on the bus.
            if (unplugged) {
                unplugged = false;
                out.after.push_back({std::max<int64_t>(0, r.ms - base), std::move(r)});
            }
            break;
        default: break;
        }
    }
    return true;
}

void Replay::fill_lookahead()
{
    while (ahead_.size() < kLookahead && !log_done_) {
        Step s;
        if (!read_step(s)) break;
        if (s.command) ahead_.push_back(std::move(s));
    }
}

void Replay::start(Clock::time_point now)
{
    Step first;
    if (read_step(first)) {
        if (first.command) ahead_.push_back(std::move(first));
        else schedule(first, now);
    }
    fill_lookahead();
    log_info("replay of " + options_.log + ": " + std::to_string(summary_.commands) + " commands over " +
             std::to_string(summary_.duration_ms) + " ms recorded, speed " + std::to_string(options_.speed));
}

std::string Replay::render(const std::string &text) const
{
    if (text == kPrompt) return std::string("\r\n") + kPrompt;
    return verbose_ ? "\r\n" + text + "\r\n" : text + "\r\n";
}

void Replay::schedule(Step &step, Clock::time_point base)
{
    prompt_ = false;
    auto last = due_.empty() ? base : std::max(base, due_.back().at);
    for (Timed &t : step.after) {
        const auto gap = std::chrono::microseconds(std::llround(static_cast<double>(t.offset_ms) * 1000.0 / options_.speed));
        last = std::max(last, base + std::chrono::duration_cast<Clock::duration>(gap));
        Action a;
        switch (t.line.kind) {
        case RecordedLine::Kind::ChannelClosed: a.kind = Action::Kind::Unplug; break;
        case RecordedLine::Kind::Product:
            a.kind = Action::Kind::Replug;
            a.product = t.line.text;
            break;
        default:
            a.bytes = render(t.line.text);
            if (t.line.text == kPrompt) prompt_ = true;
            break;
        }
        due_.push_back({last, std::move(a)});
    }
}

void Replay::answer_command(const std::string &written, Clock::time_point now)
{
    // What the recording still had to say before this command goes out first, in order.
    for (Due &d : due_) d.at = std::min(d.at, now);
    prompt_ = false;
    fill_lookahead();
    auto diverge = [&](const RecordedLine *recorded, bool answer_error) {
        ++divergences_;
        nlohmann::json d = {{"written", written}};
        if (recorded != nullptr) {
            d["log_line"] = recorded->line_no;
            d["recorded"] = recorded->text;
        } else {
            d["log_line"] = nullptr;
            d["recorded"] = nullptr;
        }
        if (first_divergence_.is_null()) first_divergence_ = d;
        // The texts on lines of their own: the log masks a line from a secret's command on.
        if (divergences_ <= kLoggedDivergences) {
            log_warn(std::string(divergences_ == 1 ? "replay: first divergence" : "replay: divergence") +
                     (recorded != nullptr ? " at line " + std::to_string(recorded->line_no) + " of " + options_.log
                                          : " after the last command of " + options_.log) +
                     (options_.stop_on_divergence ? ", the replay stops" : ", answered ERROR"));
            if (recorded != nullptr) log_warn("replay:   recorded: " + escape(recorded->text));
            log_warn("replay:   written:  " + escape(written));
        }
        if (options_.stop_on_divergence) stop_ = true;
        else if (answer_error) due_.push_back({now, {Action::Kind::Send, render("ERROR"), {}}});
    };
    if (ahead_.empty()) {
        ++beyond_end_;
        diverge(nullptr, true);
        return;
    }
    size_t found = 0;
    while (found < ahead_.size() && ahead_[found].command->text != written) ++found;
    if (found == ahead_.size()) {
        diverge(&*ahead_.front().command, true);
        return;
    }
    if (found > 0) {
        // The host left out recorded commands: that is a divergence, and the replay catches up.
        diverge(&*ahead_.front().command, false);
        if (stop_) return;
        skipped_ += found;
        ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<long>(found));
    }
    ++matched_;
    schedule(ahead_.front(), now);
    ahead_.pop_front();
    fill_lookahead();
}

std::optional<LineInterceptor::Answer> Replay::on_line(const std::string &line, const AtSettings &at)
{
    verbose_ = at.verbose;
    // The recording holds the library's log, which masks secrets: the command written is
    // masked by the same rule before it is compared.
    answer_command(mask_secrets(line), Clock::now());
    Answer a;
    a.prompt = prompt_;
    return a;
}

LineInterceptor::Answer Replay::on_pdu(const std::string &pdu, bool cancelled, const AtSettings &at)
{
    verbose_ = at.verbose;
    answer_command(cancelled ? pdu + "^[" : pdu + "^Z", Clock::now());
    return {};
}

std::optional<Replay::Clock::time_point> Replay::next_due() const
{
    if (due_.empty()) return std::nullopt;
    return due_.front().at;
}

std::vector<Replay::Action> Replay::take_due(Clock::time_point now)
{
    std::vector<Action> out;
    while (!due_.empty() && due_.front().at <= now) {
        out.push_back(std::move(due_.front().action));
        due_.pop_front();
    }
    return out;
}

nlohmann::json Replay::status() const
{
    const unsigned long done = matched_ + skipped_;
    return {
        {"log", options_.log},
        {"speed", options_.speed},
        {"product", summary_.product},
        {"commands_recorded", summary_.commands},
        {"duration_ms", summary_.duration_ms},
        {"matched", matched_},
        {"skipped", skipped_},
        {"divergences", divergences_},
        {"beyond_end", beyond_end_},
        {"first_divergence", first_divergence_},
        {"finished", done >= summary_.commands && due_.empty()},
        {"lines_dropped", dropped_},
    };
}

}  // namespace modemsim

/*
 * rild: the radio daemon of the host. It loads the vendor radio interface library by path,
 * calls RIL_Init on its main thread, runs every request and timed callback of the library on
 * one event thread, checks that every token is completed exactly once on that thread, and
 * serves clients over a Unix socket with JSON lines.
 *
 * Protocol (one JSON object per line):
 *   in   {"id": <any>, "request": "DIAL" | "RIL_REQUEST_DIAL" | 10, "data": <record>}
 *        {"id": <any>, "request": "STATUS"}
 *   out  {"id": <same>, "request": "DIAL", "error": "RIL_E_SUCCESS", "error_code": 0,
 *         "response": <record>}                        to the asking client
 *        {"id": <same>, "error": "BAD_REQUEST", "message": "..."}           to that client alone
 *        {"id": <same>, "error": "DAEMON_NOT_READY", "message": "..."}      before RIL_Init returned
 *        {"unsol": "RESPONSE_RADIO_STATE_CHANGED", "code": 1000, "data": <record>,
 *         "radio_state": "RADIO_STATE_OFF"}                                 to every client
 * STATUS answers with "response": {"ready", "library", "version", "malformed_responses",
 * "requests", "dropped", "violations", "outstanding", "completed", "duplicates", "clients",
 * "radio_state", "output", "kept_reports"}; "violations" counts completions that were not
 * exactly once on the event thread, "duplicates" the part of them that completed a token not
 * outstanding (again, or never issued),
 * "malformed_responses" records from the library that do not fit their shape (also flagged
 * "malformed" in the answer), "dropped" requests of clients that left before their request
 * reached the library, "output" the bytes waiting for clients ({"queued", "peak", "limit",
 * "shed"}: now, the most at once, the limit for all clients, clients closed for not reading),
 * "kept_reports" the reports that carry what a user receives and that no client has taken yet.
 *
 * Reports reach clients from a thread of rild's own, so the library's thread that sorts the
 * modem's input never waits for clients; each client gets them in the library's order, and
 * before the answer of any request completed after them. A report that carries what a user
 * receives is kept until a client has taken it: a new message or status report until a client
 * that got it answers SMS_ACKNOWLEDGE, a broadcast, USSD or toolkit report until it went to a
 * client. A kept report that came while no client was connected goes, in order, to the next
 * client that connects, and a message also to every one after it until one acknowledges it; so
 * does a message a client that had it left without acknowledging. No client gets one twice; at
 * most kMaxKeptReports are kept, and at most kMaxKeptBytes of them.
 *
 * An id is echoed exactly as it came, so it must be an integer of at most 64 bits or a short
 * string (or absent / null); anything else is refused.
 *
 * Hostile or careless clients: a line nested deeper than a few levels is refused before it is
 * parsed; a client has at most a few requests in flight (its further lines wait unread in the
 * socket), and requests of a client that left are dropped before they reach the library; a
 * line past the length limit is answered once and its client closed. An SMS_ACKNOWLEDGE read
 * from a client still reaches the library when the client has left since.
 * Records are JSON objects named field by field as in telephony/ril.h; raw bytes are hex text;
 * the shapes of all request and unsolicited codes are the table in ril_marshal.cpp.
 * The socket is served from the start, so that clients can tell a daemon still waiting in
 * RIL_Init for a modem (DAEMON_NOT_READY, "ready": false in STATUS) from one not running.
 */
#include "line_server.h"
#include "ril_event_loop.h"
#include "ril_marshal.h"

#include <android/log.h>
#include <platform/device_root.h>
#include <platform/ril_names.h>
#include <telephony/ril.h>

#include <nlohmann/json.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <exception>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>
#include <platform/version.h>

using json = nlohmann::ordered_json;

namespace {

constexpr const char *kTag = "rild";
// The deepest request record is an object in an object in an array; far more is an attack on
// the parser's and the copy's recursion.
constexpr size_t kMaxJsonDepth = 16;
// Requests of one client handed to the event thread and not yet completed.
constexpr size_t kMaxInFlightPerClient = 32;
// Request codes are at most this (a number beyond is refused). A request whose handler
// returned within kBriefRequest is expected to do so again.
constexpr int kMaxRequestCode = 1000;
constexpr std::chrono::microseconds kBriefRequest{50};
// The longest string id: with kMaxInFlightPerClient, the ids a client has in flight stay a few
// kB however long the lines it may send.
constexpr size_t kMaxIdBytes = 64;
// A bad line's warning quotes this much of the client's text, and each client has a burst of
// warnings, then one per interval; the rest are counted.
constexpr size_t kLoggedClientText = 120;
constexpr unsigned kWarningBurst = 10;
constexpr std::chrono::seconds kWarningInterval{1};
// Reports kept for clients not yet connected: past this the oldest are dropped.
constexpr size_t kMaxKeptReports = 256;
// Kept reports go to a connecting client all at once, so they must fit well within what one
// client may have waiting, or it would be closed before it could read them.
constexpr size_t kMaxKeptBytes = LineServer::kMaxQueuedPerClient / 4;
// Reports queued together go to each client in writes of about this size.
constexpr size_t kReportChunk = 64u << 10;
// A report made on the event thread while at most this many clients listen is written out by
// that thread itself (see ReportDesk::post).
constexpr size_t kMaxListenersWrittenAtOnce = 4;

// True when the brackets of a JSON text nest deeper than `limit` (outside strings). Checked
// before parsing, so that no deep value is ever built, copied or destroyed.
bool nested_deeper_than(const std::string &text, size_t limit)
{
    size_t depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

std::string dump(const json &j)
{
    // Texts from the modem need not be UTF-8; replace what is not instead of failing.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Appends a value's JSON text: a null, an empty list and an integer (an answer without a
// record, most ids) directly, anything else through the JSON writer, which would cost them an
// allocation or two.
void append_json(std::string &out, const json &v)
{
    char digits[24];
    std::to_chars_result r{};
    if (v.is_null()) {
        out += "null";
        return;
    }
    if (v.is_array() && v.empty()) {
        out += "[]";
        return;
    }
    if (v.is_number_unsigned()) r = std::to_chars(digits, digits + sizeof digits, v.get<std::uint64_t>());
    else if (v.is_number_integer()) r = std::to_chars(digits, digits + sizeof digits, v.get<std::int64_t>());
    else {
        out += dump(v);
        return;
    }
    out.append(digits, r.ptr);
}

// The name of an error code, or "RIL_E_<n>" in `buf` for one without a name.
const char *errno_name(int e, char (&buf)[24])
{
    if (const char *n = ril_errno_name(e)) return n;
    std::snprintf(buf, sizeof buf, "RIL_E_%d", e);
    return buf;
}

// An id that the JSON writer gives back character for character: integers beyond 64 bits and
// numbers with a fraction or exponent are parsed as doubles and would come back changed.
bool echoable_id(const json &id)
{
    if (id.is_null() || id.is_number_integer()) return true;
    return id.is_string() && id.get_ref<const std::string &>().size() <= kMaxIdBytes;
}

// Text a client sent, fit for one log line: control characters and backslashes escaped, cut
// after kLoggedClientText bytes with the full length.
std::string loggable(const std::string &text)
{
    std::string out;
    const size_t n = text.size() < kLoggedClientText ? text.size() : kLoggedClientText;
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            char b[5];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (n < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

// How long rild keeps a report for clients.
enum class Keep {
    No,                // the next report of its kind supersedes it (signal, network state)
    UntilAcknowledged, // a message: until a client that got it answers SMS_ACKNOWLEDGE
    UntilReceived,     // until it went to a client
};

Keep keep_of(int code)
{
    switch (code) {
    case RIL_UNSOL_RESPONSE_NEW_SMS:
    case RIL_UNSOL_RESPONSE_NEW_SMS_STATUS_REPORT:
        return Keep::UntilAcknowledged;
    case RIL_UNSOL_RESPONSE_NEW_BROADCAST_SMS:
    case RIL_UNSOL_ON_USSD: // the modem's +CUSD does not tell a network's own from an answer
    case RIL_UNSOL_STK_PROACTIVE_COMMAND:
    case RIL_UNSOL_STK_SESSION_END:
        return Keep::UntilReceived;
    default:
        return Keep::No;
    }
}

// Hands the library's reports to the clients. The library's threads only queue a report; a
// thread of its own writes them out, and anyone about to answer a request first writes out
// what is queued, so an answer never overtakes a report that came before its completion.
class ReportDesk {
  public:
    explicit ReportDesk(LineServer &server) : server_(server), thread_([this] { run(); }) {}
    ~ReportDesk()
    {
        {
            std::lock_guard<std::mutex> g(queue_lock_);
            stopping_ = true;
        }
        queued_.notify_one();
        thread_.join();
    }
    ReportDesk(const ReportDesk &) = delete;
    ReportDesk &operator=(const ReportDesk &) = delete;

    // Any thread: the report (one line) is queued; the caller never waits for a client.
    // `at_once`: the caller may write it out itself (the event thread; never the library's
    // thread that sorts the modem's input). It does so while few clients listen: a write to
    // each (they never block) costs less than waking the desk's thread, which would also take
    // a CPU from the modem the caller is about to talk to, as the library does between the
    // reports of its message sweep. A storm of them to many clients still goes in batches.
    void post(int code, std::string line, bool at_once = false)
    {
        bool first;
        {
            std::lock_guard<std::mutex> g(queue_lock_);
            first = queue_.empty();
            queue_.push_back(Report{code, std::make_shared<const std::string>(std::move(line))});
        }
        if (at_once && listening_.load(std::memory_order_relaxed) <= kMaxListenersWrittenAtOnce) deliver();
        else if (first) queued_.notify_one();
    }

    // Writes out every report queued so far (waiting for one being written out meanwhile).
    void deliver()
    {
        std::lock_guard<std::mutex> d(desk_lock_);
        std::unique_lock<std::mutex> g(queue_lock_);
        if (queue_.empty()) return;
        // The batch's deque is kept from one batch to the next and trades places with the
        // queue's, so a report that goes out alone (each of a message sweep's) allocates none.
        batch_.clear(); // left over when a fan-out threw
        batch_.swap(queue_);
        g.unlock();
        fan_out_locked(batch_);
        batch_.clear();
    }

    // A client joins the reports: first the kept ones owed to connecting clients, oldest first.
    // A message stays owed until acknowledged: the client that connects first after it was
    // owed may be one that never acknowledges, and the one that stores messages comes later.
    void connected(std::uint64_t client)
    {
        std::lock_guard<std::mutex> d(desk_lock_);
        size_t handed = 0;
        for (auto it = kept_.begin(); it != kept_.end();) {
            if (!it->owed) {
                ++it;
                continue;
            }
            if (!server_.send_to(client, *it->line)) break; // gone already
            ++handed;
            if (keep_of(it->code) == Keep::UntilReceived) {
                it = forget(it);
                continue;
            }
            it->holders.push_back(client);
            ++it;
        }
        listeners_.push_back(client);
        listening_.store(listeners_.size(), std::memory_order_relaxed);
        kept_count_.store(kept_.size(), std::memory_order_relaxed);
        if (handed > 0)
            __android_log_print(ANDROID_LOG_INFO, kTag, "client %llu: %zu kept reports handed over",
                                static_cast<unsigned long long>(client), handed);
    }

    // A client left: each message it had not acknowledged is owed to the clients that connect,
    // since the one that stores messages may be the one that left (restarting) while others that
    // never acknowledge stay. It also goes at once to the connected clients that do not have
    // it: one that stores messages may have connected before this one was seen leaving.
    void disconnected(std::uint64_t client)
    {
        std::lock_guard<std::mutex> d(desk_lock_);
        auto l = std::find(listeners_.begin(), listeners_.end(), client);
        if (l != listeners_.end()) listeners_.erase(l);
        listening_.store(listeners_.size(), std::memory_order_relaxed);
        size_t again = 0, sent = 0;
        for (Kept &k : kept_) {
            auto h = std::find(k.holders.begin(), k.holders.end(), client);
            if (h == k.holders.end()) continue;
            k.holders.erase(h);
            k.owed = true;
            ++again;
            // The holders are connected clients: as many as those connected means all have it.
            if (k.holders.size() >= listeners_.size()) continue;
            std::vector<std::uint64_t> have = k.holders;
            std::sort(have.begin(), have.end());
            for (std::uint64_t other : listeners_) {
                if (std::binary_search(have.begin(), have.end(), other)) continue;
                if (server_.send_to(other, *k.line)) {
                    k.holders.push_back(other);
                    ++sent;
                }
            }
        }
        if (again > 0)
            __android_log_print(ANDROID_LOG_INFO, kTag,
                                "client %llu left with %zu messages not acknowledged; they go to the clients that "
                                "connect (%zu handed to connected clients that did not have them)",
                                static_cast<unsigned long long>(client), again, sent);
    }

    // A client answered SMS_ACKNOWLEDGE: the oldest message it holds is taken. False when
    // rild keeps none for it.
    bool acknowledged(std::uint64_t client)
    {
        std::lock_guard<std::mutex> d(desk_lock_);
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (std::find(it->holders.begin(), it->holders.end(), client) == it->holders.end()) continue;
            forget(it);
            kept_count_.store(kept_.size(), std::memory_order_relaxed);
            return true;
        }
        return false;
    }

    size_t kept() const { return kept_count_.load(std::memory_order_relaxed); }

  private:
    struct Report {
        int code;
        std::shared_ptr<const std::string> line;
    };
    struct Kept {
        int code;
        std::shared_ptr<const std::string> line;
        std::vector<std::uint64_t> holders; // clients that got it and have not acknowledged it
        bool owed;                          // goes to the clients that connect
    };

    void run()
    {
        pthread_setname_np(pthread_self(), "rild-reports");
        std::unique_lock<std::mutex> g(queue_lock_);
        for (;;) {
            queued_.wait(g, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            g.unlock();
            deliver();
            g.lock();
        }
    }

    // Under desk_lock_.
    std::deque<Kept>::iterator forget(std::deque<Kept>::iterator it)
    {
        kept_bytes_ -= it->line->size();
        return kept_.erase(it);
    }

    // Under desk_lock_.
    void fan_out_locked(const std::deque<Report> &batch)
    {
        for (const Report &r : batch) {
            const Keep keep = keep_of(r.code);
            if (keep == Keep::No || (keep == Keep::UntilReceived && !listeners_.empty())) continue;
            kept_.push_back(Kept{r.code, r.line,
                                 keep == Keep::UntilAcknowledged ? listeners_ : std::vector<std::uint64_t>{},
                                 listeners_.empty()});
            kept_bytes_ += r.line->size();
            __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s kept for clients (%zu clients have it, %zu kept)",
                                ril_unsol_name(r.code), listeners_.size(), kept_.size());
        }
        size_t dropped = 0;
        for (; kept_.size() > kMaxKeptReports || kept_bytes_ > kMaxKeptBytes; ++dropped) forget(kept_.begin());
        kept_count_.store(kept_.size(), std::memory_order_relaxed);
        if (dropped > 0) {
            dropped_ += dropped;
            __android_log_print(ANDROID_LOG_WARN, kTag,
                                "%zu kept reports dropped, the oldest, past the %zu (or %zu bytes) kept for clients "
                                "(%llu in all)",
                                dropped, kMaxKeptReports, kMaxKeptBytes, static_cast<unsigned long long>(dropped_));
        }
        if (listeners_.empty()) return;
        // Reports queued together go out in a few writes per client, not one each.
        std::vector<std::string> chunks;
        if (batch.size() > 1) {
            std::string chunk;
            for (const Report &r : batch) {
                if (!chunk.empty() && chunk.size() + r.line->size() + 1 > kReportChunk) {
                    chunks.push_back(std::move(chunk));
                    chunk.clear();
                }
                if (!chunk.empty()) chunk += '\n';
                chunk += *r.line;
            }
            chunks.push_back(std::move(chunk));
        }
        for (std::uint64_t client : listeners_) {
            if (chunks.empty()) {
                server_.send_to(client, *batch.front().line);
                continue;
            }
            for (const std::string &c : chunks)
                if (!server_.send_to(client, c)) break; // gone or closed for not reading
        }
    }

    LineServer &server_;
    std::mutex queue_lock_; // guards queue_ and stopping_; never held while writing
    std::condition_variable queued_;
    std::deque<Report> queue_;
    bool stopping_ = false;
    // Held while reports are handed to clients, so they reach each client in order.
    std::mutex desk_lock_;
    std::deque<Report> batch_; // the reports being handed out, under desk_lock_
    std::vector<std::uint64_t> listeners_; // connected clients, in the order they came
    std::deque<Kept> kept_;
    size_t kept_bytes_ = 0; // of the lines in kept_
    std::uint64_t dropped_ = 0;
    std::atomic<size_t> kept_count_{0};
    std::atomic<size_t> listening_{0}; // listeners_.size(), read without desk_lock_
    std::thread thread_; // last: it runs run() as soon as it is made
};

class RilDaemon {
  public:
    RilDaemon()
        : server_(LineServer::Handlers{
              [this](std::uint64_t c) { on_connect(c); },
              [this](std::uint64_t c) { on_disconnect(c); },
              [this](std::uint64_t c, const std::string &l) { on_line(c, l); },
              [this](std::uint64_t c) { send_error(c, nullptr, "BAD_REQUEST", "line too long"); },
          })
    {
    }

    bool listen(const std::string &path, std::string &error) { return server_.listen(path, error); }
    // The event thread serves the sockets between tasks, so a request read there runs without
    // a hand-off; a handler that waits longer than this for the modem lets a helper serve them.
    void start_serving() { loop_.serve(server_, std::chrono::milliseconds(20)); }

    void library_ready(const RIL_RadioFunctions *f, const std::string &library)
    {
        std::lock_guard<std::mutex> g(lock_);
        funcs_ = f;
        library_ = library;
        version_ = (f->getVersion != nullptr && f->getVersion() != nullptr) ? f->getVersion() : "";
        ready_ = true;
    }

    RilEventLoop &loop() { return loop_; }

    // ---- the callbacks of RIL_Env ----

    void request_complete(RIL_Token t, RIL_Errno e, void *response, size_t len)
    {
        bool on_thread = loop_.on_event_thread();
        tokens_.complete(t, on_thread);
        Pending p;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = pending_.find(t);
            if (it == pending_.end()) return; // unknown or repeated: logged and counted above
            p = std::move(it->second);
            pending_.erase(it);
            auto c = in_flight_.find(p.client);
            if (c != in_flight_.end() && c->second-- == kMaxInFlightPerClient) server_.set_paused(p.client, false);
        }
        const rilmarshal::RequestShape *shape = rilmarshal::find_request(p.request);
        rilmarshal::Decoded d = rilmarshal::decode(shape->response, response, len);
        const char *name = ril_request_name(p.request);
        char unnamed[24];
        const char *error = errno_name(e, unnamed);
        // The answer's frame is written out directly (its names are the tables' identifiers);
        // only the client's id and the record are JSON values. One allocation for a short one.
        std::string line;
        line.reserve(160);
        line += "{\"id\":";
        append_json(line, p.id);
        line += ",\"request\":\"";
        line += name;
        line += "\",\"error\":\"";
        line += error;
        line += "\",\"error_code\":";
        append_json(line, json(static_cast<int>(e)));
        line += ",\"response\":";
        append_json(line, d.value);
        end_frame(line, name, d.problem);
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "complete %llu %s: %s", serial(t), name, error);
        // Reports that came before the completion go out before its answer.
        reports_.deliver();
        // Completed in a task: written with the other answers of the round, in one write.
        bool sent = true;
        if (!loop_.hold([&] { sent = server_.send_to(p.client, line, true); })) sent = server_.send_to(p.client, line);
        if (!sent)
            __android_log_print(ANDROID_LOG_INFO, kTag, "client %llu left; answer to %llu dropped",
                                static_cast<unsigned long long>(p.client), serial(t));
    }

    void unsolicited(int code, const void *data, size_t len)
    {
        rilmarshal::Shape shape = rilmarshal::Shape::Raw;
        const char *name = ril_unsol_name(code);
        std::string unnamed;
        if (!rilmarshal::find_unsol(code, &shape) || name == nullptr) {
            __android_log_print(ANDROID_LOG_WARN, kTag, "unknown unsolicited code %d", code);
            unnamed = "UNKNOWN_" + std::to_string(code);
            name = unnamed.c_str();
            shape = rilmarshal::Shape::Raw;
        }
        rilmarshal::Decoded d = rilmarshal::decode(shape, data, len);
        // Framed directly, as an answer is (the names are the tables' identifiers): a report
        // made in the message sweep waits for this before the sweep goes on.
        std::string line;
        line.reserve(64 + len * 2);
        line += "{\"unsol\":\"";
        line += name;
        line += "\",\"code\":";
        append_json(line, json(code));
        line += ",\"data\":";
        append_json(line, d.value);
        if (code == RIL_UNSOL_RESPONSE_RADIO_STATE_CHANGED) {
            const RIL_RadioFunctions *f;
            {
                std::lock_guard<std::mutex> g(lock_);
                f = funcs_;
            }
            line += ",\"radio_state\":";
            // Before RIL_Init has returned the daemon does not know the library's table yet.
            if (f != nullptr && f->onStateRequest != nullptr) {
                int st = f->onStateRequest();
                const char *sn = ril_radio_state_name(st);
                append_json(line, sn ? json(sn) : json(st));
            } else {
                line += "null";
            }
        }
        end_frame(line, name, d.problem);
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "unsolicited %s", name);
        // Marshalled here once, on the thread that made it; written to the clients by the
        // report desk, or by the event thread itself (see ReportDesk::post).
        reports_.post(code, std::move(line), loop_.on_event_thread());
    }

    void timed_callback(RIL_TimedCallback cb, void *param, const struct timeval *rel)
    {
        if (cb == nullptr) return;
        loop_.post_delayed([cb, param] { cb(param); }, rild_timed_callback_delay(rel));
    }

  private:
    struct Pending {
        json id;
        int request = 0;
        std::uint64_t client = 0;
        std::shared_ptr<rilmarshal::NativeRequest> record;
    };

    static unsigned long long serial(RIL_Token t) { return reinterpret_cast<std::uintptr_t>(t); }

    // Ends a frame written out directly (an answer's or a report's): a record of the library's
    // that did not decode cleanly is marked in it and noted.
    void end_frame(std::string &line, const char *what, const std::string &problem)
    {
        if (!problem.empty()) {
            note_malformed(what, problem);
            line += ",\"malformed\":";
            append_json(line, json(problem));
        }
        line += '}';
    }

    void note_malformed(const char *what, const std::string &problem)
    {
        std::lock_guard<std::mutex> g(lock_);
        ++malformed_;
        __android_log_print(ANDROID_LOG_ERROR, kTag, "malformed record from the library for %s: %s (%llu so far)",
                            what, problem.c_str(), static_cast<unsigned long long>(malformed_));
    }

    void send_error(std::uint64_t client, const json *id, const char *error, const std::string &message)
    {
        json out = {{"id", id ? *id : json(nullptr)}, {"error", error}, {"message", message}};
        std::uint64_t suppressed = 0;
        if (may_warn(client, suppressed))
            __android_log_print(ANDROID_LOG_WARN, kTag, "client %llu: %s: %s%s",
                                static_cast<unsigned long long>(client), error, loggable(message).c_str(),
                                suppressed > 0 ? (" (" + std::to_string(suppressed) +
                                                  " warnings of this client suppressed before)")
                                                     .c_str()
                                               : "");
        server_.send_to(client, dump(out));
    }

    // A client that floods bad lines gets a burst of warnings, then one per interval; how
    // many were held back is told with the next one let through (in `suppressed`).
    bool may_warn(std::uint64_t client, std::uint64_t &suppressed)
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> g(warn_lock_);
        auto [it, fresh] = warnings_.try_emplace(client, WarningBudget{kWarningBurst, now, 0});
        WarningBudget &b = it->second;
        if (!fresh && b.left < kWarningBurst) {
            const auto periods = (now - b.since) / kWarningInterval;
            if (periods > 0) {
                b.left = static_cast<unsigned>(std::min<long long>(kWarningBurst, b.left + periods));
                b.since += periods * kWarningInterval;
            }
        }
        if (b.left == 0) {
            ++b.suppressed;
            return false;
        }
        if (b.left-- == kWarningBurst) b.since = now; // the refill counts from the first one spent
        suppressed = b.suppressed;
        b.suppressed = 0;
        return true;
    }

    void on_connect(std::uint64_t c)
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            in_flight_[c] = 0;
        }
        __android_log_print(ANDROID_LOG_INFO, kTag, "client %llu connected", static_cast<unsigned long long>(c));
        reports_.connected(c);
    }

    void on_disconnect(std::uint64_t c)
    {
        size_t left;
        {
            std::lock_guard<std::mutex> g(lock_);
            left = in_flight_[c];
            in_flight_.erase(c); // its requests not yet handed to the library are dropped
        }
        __android_log_print(ANDROID_LOG_INFO, kTag, "client %llu disconnected (%zu requests in flight)",
                            static_cast<unsigned long long>(c), left);
        reports_.disconnected(c);
        std::uint64_t suppressed = 0;
        {
            std::lock_guard<std::mutex> g(warn_lock_);
            auto it = warnings_.find(c);
            if (it != warnings_.end()) {
                suppressed = it->second.suppressed;
                warnings_.erase(it);
            }
        }
        if (suppressed > 0)
            __android_log_print(ANDROID_LOG_WARN, kTag, "client %llu left; %llu of its warnings were suppressed",
                                static_cast<unsigned long long>(c), static_cast<unsigned long long>(suppressed));
    }

    // On the event thread: the request of `t` goes to the library. Not when its client has
    // left meanwhile (the token is withdrawn), so a departed client's backlog never runs. An
    // acknowledgement of a message still goes: rild counted the message as taken when it read
    // the line, and the modem waits for the acknowledgement it turns into.
    void run_request(RIL_Token t)
    {
        const RIL_RadioFunctions *f;
        int code = 0;
        // Held here as well, so the record outlives onRequest even when the library completes
        // inside it.
        std::shared_ptr<rilmarshal::NativeRequest> record;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = pending_.find(t);
            if (it == pending_.end()) return;
            if (in_flight_.count(it->second.client) == 0 && it->second.request != RIL_REQUEST_SMS_ACKNOWLEDGE) {
                pending_.erase(it);
                ++dropped_;
                f = nullptr;
            } else {
                f = funcs_;
                code = it->second.request;
                record = it->second.record;
            }
        }
        if (f == nullptr) {
            tokens_.withdraw(t);
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        f->onRequest(code, record->data(), record->length(), t);
        brief_[static_cast<size_t>(code)].store(std::chrono::steady_clock::now() - start < kBriefRequest,
                                                std::memory_order_relaxed);
    }

    json status()
    {
        const RIL_RadioFunctions *f;
        json s;
        {
            std::lock_guard<std::mutex> g(lock_);
            f = funcs_;
            s["ready"] = ready_;
            s["library"] = library_;
            s["version"] = ready_ ? json(version_) : json(nullptr);
            s["malformed_responses"] = malformed_;
            s["requests"] = requests_;
            s["dropped"] = dropped_;
        }
        s["violations"] = tokens_.violations();
        s["outstanding"] = tokens_.outstanding();
        s["completed"] = tokens_.completed();
        s["duplicates"] = tokens_.duplicates();
        s["clients"] = server_.clients();
        s["radio_state"] = nullptr;
        if (f != nullptr && f->onStateRequest != nullptr) {
            int st = f->onStateRequest();
            const char *sn = ril_radio_state_name(st);
            s["radio_state"] = sn ? json(sn) : json(st);
        }
        LineServer::OutputStats o = server_.output_stats();
        s["output"] = {{"queued", o.queued},
                       {"peak", o.peak},
                       {"limit", LineServer::kMaxQueuedTotal},
                       {"shed", o.shed}};
        s["kept_reports"] = reports_.kept();
        return s;
    }

    void on_line(std::uint64_t client, const std::string &line)
    {
        try {
            handle_line(client, line);
        } catch (const std::exception &e) {
            send_error(client, nullptr, "BAD_REQUEST", std::string("cannot handle the line: ") + e.what());
        }
    }

    void handle_line(std::uint64_t client, const std::string &line)
    {
        {
            // Most lines are a request without data: read without building a document. Any
            // other line, or one that is refused, takes the JSON reader's way and its answers.
            json id;
            std::string_view plain;
            if (rilmarshal::read_plain_request(line, id, plain) && echoable_id(id)) {
                char name[rilmarshal::kMaxPlainName + 1];
                plain.copy(name, plain.size());
                name[plain.size()] = '\0';
                const int code = plain == "STATUS" ? -1 : ril_request_from_name(name);
                const rilmarshal::RequestShape *shape = rilmarshal::find_request(code);
                if (shape != nullptr) return submit(client, id, code, *shape, nullptr);
            }
        }
        if (nested_deeper_than(line, kMaxJsonDepth))
            return send_error(client, nullptr, "BAD_REQUEST",
                              "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded()) return send_error(client, nullptr, "BAD_REQUEST", "malformed JSON");
        if (!j.is_object()) return send_error(client, nullptr, "BAD_REQUEST", "a request is a JSON object");
        auto id_at = j.find("id");
        json id = id_at != j.end() ? std::move(*id_at) : json(nullptr);
        if (!echoable_id(id))
            return send_error(client, nullptr, "BAD_REQUEST",
                              "\"id\" must be an integer of at most 64 bits or a string of at most " +
                                  std::to_string(kMaxIdBytes) + " bytes");
        for (auto it = j.begin(); it != j.end(); ++it)
            if (it.key() != "id" && it.key() != "request" && it.key() != "data")
                return send_error(client, &id, "BAD_REQUEST", "unknown field \"" + it.key() + "\"");
        if (!j.contains("request")) return send_error(client, &id, "BAD_REQUEST", "missing \"request\"");
        const json &r = j["request"];
        int code = -1;
        if (r.is_string()) {
            const std::string &name = r.get_ref<const std::string &>();
            if (name == "STATUS") {
                json out = {{"id", id}, {"request", "STATUS"}, {"error", "RIL_E_SUCCESS"}, {"error_code", 0},
                            {"response", status()}};
                server_.send_to(client, dump(out));
                return;
            }
            code = ril_request_from_name(name.c_str());
        } else if (r.is_number_integer()) {
            auto v = r.get<std::int64_t>();
            code = (v >= 1 && v <= kMaxRequestCode) ? static_cast<int>(v) : -1;
        }
        const rilmarshal::RequestShape *shape = rilmarshal::find_request(code);
        if (shape == nullptr) return send_error(client, &id, "BAD_REQUEST", "unknown request " + r.dump());
        auto data_at = j.find("data");
        submit(client, id, code, *shape, data_at != j.end() ? &*data_at : nullptr);
    }

    // A request read and known: to the library, or answered with why not (`data` null: none).
    void submit(std::uint64_t client, json &id, int code, const rilmarshal::RequestShape &shape, const json *data)
    {
        static const json kNull;
        const RIL_RadioFunctions *f;
        {
            std::lock_guard<std::mutex> g(lock_);
            f = funcs_;
        }
        if (f == nullptr)
            return send_error(client, &id, "DAEMON_NOT_READY", "the library is still in RIL_Init (no modem yet)");

        std::string why;
        std::shared_ptr<rilmarshal::NativeRequest> record =
            rilmarshal::encode_request(shape, data != nullptr ? *data : kNull, why);
        if (!record) return send_error(client, &id, "BAD_REQUEST", std::string(ril_request_name(code)) + ": " + why);
        // The acknowledgement still goes to the library (the modem waits for it); it also tells
        // rild that this client has stored the oldest message it was handed.
        if (code == RIL_REQUEST_SMS_ACKNOWLEDGE && reports_.acknowledged(client))
            __android_log_print(ANDROID_LOG_DEBUG, kTag, "client %llu took a kept message",
                                static_cast<unsigned long long>(client));

        RIL_Token t = tokens_.issue(code, client);
        {
            std::lock_guard<std::mutex> g(lock_);
            pending_.emplace(t, Pending{std::move(id), code, client, std::move(record)});
            ++requests_;
            // Past its bound a client is not read until a request of its own completes: it
            // cannot fill the daemon's memory or the event thread's queue ahead of others.
            if (++in_flight_[client] == kMaxInFlightPerClient) server_.set_paused(client, true);
        }
        // Request data never appears in the log: it may hold a PIN or a password.
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "request %llu %s from client %llu", serial(t),
                            ril_request_name(code), static_cast<unsigned long long>(client));
        // The task is the token alone (kept inside the std::function, not allocated); it finds
        // the rest in the pending entry.
        loop_.post([this, t] { run_request(t); }, brief_[static_cast<size_t>(code)].load(std::memory_order_relaxed));
    }

    struct WarningBudget {
        unsigned left;                          // warnings it may still have at once
        std::chrono::steady_clock::time_point since; // the refill of `left` counts from here
        std::uint64_t suppressed;               // held back since the last one let through
    };

    TokenTracker tokens_;
    LineServer server_;
    ReportDesk reports_{server_};
    std::mutex warn_lock_;
    std::unordered_map<std::uint64_t, WarningBudget> warnings_; // clients that were warned
    std::mutex lock_;
    const RIL_RadioFunctions *funcs_ = nullptr;
    bool ready_ = false;
    std::string library_;
    std::string version_;
    std::unordered_map<RIL_Token, Pending> pending_;
    std::unordered_map<std::uint64_t, size_t> in_flight_; // per connected client
    std::uint64_t malformed_ = 0;
    std::uint64_t requests_ = 0;
    std::uint64_t dropped_ = 0;
    // By request code: its last onRequest returned within kBriefRequest (the library answered
    // without the modem), so answers held before its next one may wait for it.
    std::array<std::atomic<bool>, kMaxRequestCode + 1> brief_{};
    // Last: its threads run the handlers above, so it is stopped before anything they use.
    RilEventLoop loop_;
};

// The daemon lives as long as the process and is never destroyed: the library ends the process
// with _exit() from its own threads (modem gone), and no destructor may then join a thread or
// close a socket under a running callback.
RilDaemon *g_daemon = nullptr;

void onRequestComplete(RIL_Token t, RIL_Errno e, void *response, size_t len)
{
    try {
        g_daemon->request_complete(t, e, response, len);
    } catch (const std::exception &ex) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "completion failed: %s", ex.what());
    }
}

void onUnsolicitedResponse(int code, const void *data, size_t len)
{
    try {
        g_daemon->unsolicited(code, data, len);
    } catch (const std::exception &ex) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "unsolicited report failed: %s", ex.what());
    }
}

void requestTimedCallback(RIL_TimedCallback cb, void *param, const struct timeval *rel)
{
    try {
        g_daemon->timed_callback(cb, param, rel);
    } catch (const std::exception &ex) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "timed callback not scheduled: %s", ex.what());
    }
}

const RIL_Env s_env = {onRequestComplete, onUnsolicitedResponse, requestTimedCallback};

// SIGTERM (init stopping or restarting the service) and SIGINT end the daemon with status 0
// instead of killing it, so that a leak-checking build checks the process first. They are
// blocked in every thread and taken by one thread of their own, since the main thread may wait
// in RIL_Init for a modem for as long as none is attached. The library's threads still run and
// use its state then, so the process ends with _exit, as it does when the modem goes away:
// static destructors would pull that state from under them.
void block_stop_signals(sigset_t &set)
{
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void exit_on_stop_signal(sigset_t set)
{
    std::thread([set] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        __android_log_print(ANDROID_LOG_INFO, kTag, "signal %d: exiting", sig);
#if defined(__SANITIZE_ADDRESS__)
        // The check the runtime runs at exit(); it ends the process itself when it finds a leak.
        __lsan_do_leak_check();
#endif
        _exit(0);
    }).detach();
}

void usage(FILE *to)
{
    std::fprintf(to,
                 "usage: rild -l <path to the radio interface library> [-- library arguments]\n"
                 "Serves clients at $OMBRIX_RILD_SOCKET, or <OMBRIX_DEVICE_ROOT>/dev/socket/rild.\n");
}

} // namespace

extern "C" const char *requestToString(int request) { return ril_request_name(request); }

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's own record of dynamic TLS blocks (the loaded library's thread_local
// variables) misreads glibc's allocation of them as an older layout and hands the leak check a
// bogus range, which crashes it. Without the record the blocks are still scanned: they
// are heap blocks reachable from each thread's TLS vector.
extern "C" const char *__asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

int main(int argc, char **argv)
{
    if (ombrix_print_version(argc, argv, "rild")) return 0;
    std::string library;
    std::vector<char *> lib_args;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-l" && i + 1 < argc) {
            library = argv[++i];
        } else if (a == "--") {
            ++i;
            break;
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (library.empty()) {
        usage(stderr);
        return 2;
    }
    lib_args.push_back(library.data());
    for (; i < argc; ++i) lib_args.push_back(argv[i]);
    lib_args.push_back(nullptr);

    // A client that leaves while its answer is written must not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread starts, so that every thread inherits the mask.
    sigset_t stop_signals;
    block_stop_signals(stop_signals);
    exit_on_stop_signal(stop_signals);

    g_daemon = new RilDaemon();
    const char *env_socket = std::getenv("OMBRIX_RILD_SOCKET");
    std::string socket_path = (env_socket && *env_socket) ? env_socket : platform_path("/dev/socket/rild");
    std::string error;
    if (!g_daemon->listen(socket_path, error)) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s", error.c_str());
        std::fprintf(stderr, "rild: %s\n", error.c_str());
        return 1;
    }
    g_daemon->start_serving();
    __android_log_print(ANDROID_LOG_INFO, kTag, "serving %s", socket_path.c_str());

    void *handle = dlopen(library.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        const char *e = dlerror();
        __android_log_print(ANDROID_LOG_ERROR, kTag, "dlopen %s: %s", library.c_str(), e ? e : "?");
        std::fprintf(stderr, "rild: cannot load %s: %s\n", library.c_str(), e ? e : "?");
        return 1;
    }
    using InitFn = const RIL_RadioFunctions *(*)(const struct RIL_Env *, int, char **);
    auto init = reinterpret_cast<InitFn>(dlsym(handle, "RIL_Init"));
    if (init == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s has no RIL_Init", library.c_str());
        std::fprintf(stderr, "rild: %s has no RIL_Init\n", library.c_str());
        return 1;
    }
    __android_log_print(ANDROID_LOG_INFO, kTag, "calling RIL_Init of %s", library.c_str());
    const RIL_RadioFunctions *funcs = init(&s_env, static_cast<int>(lib_args.size() - 1), lib_args.data());
    if (funcs == nullptr || funcs->onRequest == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "RIL_Init returned no callbacks");
        std::fprintf(stderr, "rild: RIL_Init returned no callbacks\n");
        return 1;
    }
    g_daemon->library_ready(funcs, library);
    __android_log_print(ANDROID_LOG_INFO, kTag, "RIL_Init returned: version %d, %s", funcs->version,
                        funcs->getVersion ? funcs->getVersion() : "");

    // The main thread has nothing more to do; the event thread serves.
    for (;;) pause();
}

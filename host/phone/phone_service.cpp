/*
 * Turns the radio daemon's line protocol into stored messages, a call log and a set of last known
 * states, and answers client requests from them. Daemon lines enter at rild_line, which hands a
 * report to on_unsol or runs the callback that request filed in pending_ under the same id.
 * Messages pass through inbox_ and drain, which a timer calls again while the store fails. Client
 * lines enter at client_line, and the checks behind it refuse by throwing BadRequest. Both paths
 * share the same members without a lock, so entry points and timer callbacks must run on one
 * thread.
 */
#include "phone_service.h"

#include <android/log.h>

#include <utility>

namespace phone {

namespace {

constexpr const char *kTag = "ombrix-phone";
// Pages of a list answer: one line each, well inside what the line server holds for a client.
constexpr int kListPage = 500;
// Used when CALL_LOG names no limit; a client may ask for up to 10000.
constexpr int kCallLogDefault = 100;

// Indent -1 keeps the output on one line, and line breaks inside strings come out escaped, so one
// value is one protocol line. The replace handler puts U+FFFD for bytes that are not valid UTF-8,
// where the default handler would throw.
std::string dump(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Reports that carry what the user receives, and whether the daemon keeps them until acknowledged.
struct StoredReport {
    // Compared with the report's "unsol" name; a match sends its PDU through inbox_ instead of the
    // state handling.
    const char *unsol;
    // Copied into each queued Report. It decides both whether drain sends SMS_ACKNOWLEDGE and
    // whether a disconnection drops the report from inbox_.
    bool acknowledge;
};
constexpr StoredReport kStoredReports[] = {
    {"RESPONSE_NEW_SMS", true},
    {"RESPONSE_NEW_SMS_STATUS_REPORT", true},
    {"RESPONSE_NEW_BROADCAST_SMS", false},
};

// 24.008 §10.5.4.11 causes a caller sees, for the log's "how it ended".
const char *cause_name(int cause)
{
    // A cause without a name gives nullptr; call_gone then adds no text and the log row keeps just
    // the number.
    switch (cause) {
    case 1: return "unassigned number";
    case 16: return "normal";
    case 17: return "busy";
    case 18: return "no user responding";
    case 19: return "no answer";
    case 21: return "rejected";
    case 31: return "normal, unspecified";
    case 34: return "no circuit available";
    case 41: return "temporary failure";
    case 42: return "congestion";
    case 68: return "ACM limit exceeded";
    case 240: return "barred (FDN)";
    default: return nullptr;
    }
}

// The list passes with_pdus false to keep pages small; READ_MESSAGE passes true.
json message_json(const Message &m, bool with_pdus)
{
    json j = {{"id", m.id},
              {"kind", m.kind},
              {"address", m.address},
              {"smsc", m.smsc},
              {"time", m.sent_at},
              {"text", m.text},
              {"coding", m.coding},
              {"parts", m.parts},
              {"parts_have", m.parts_have},
              {"complete", m.complete},
              {"read", m.read},
              {"received_at", m.received_at}};
    // Left out when unset, unlike the optional fields of a call, which are sent as null.
    if (m.reference) j["reference"] = *m.reference;
    if (m.status) j["status"] = *m.status;
    if (with_pdus) j["pdus"] = m.pdus;
    return j;
}

// A call still in progress has null in answered_at (until answered), ended_at, ended and
// fail_cause, so a client finds the same keys in each entry.
json call_json(const Call &c)
{
    json j = {{"id", c.id},
              {"number", c.number},
              {"direction", c.incoming ? "incoming" : "outgoing"},
              {"started_at", c.started_at},
              {"answered_at", c.answered_at ? json(*c.answered_at) : json(nullptr)},
              {"ended_at", c.ended_at ? json(*c.ended_at) : json(nullptr)},
              {"ended", c.ended_how.empty() ? json(nullptr) : json(c.ended_how)},
              {"fail_cause", c.fail_cause ? json(*c.fail_cause) : json(nullptr)}};
    return j;
}

// Thrown for any answer other than OK, including NOT_FOUND and STORE_UNAVAILABLE, and caught in
// client_line. The error member is a bare pointer, so give it a string literal.
struct BadRequest {
    const char *error;
    std::string message;
};

// The request's data object, its fields checked against the names allowed.
const json &data_of(const json &req, std::initializer_list<const char *> allowed)
{
    // Static because the function returns a reference: without "data" the caller holds this
    // object, otherwise a part of req, which must outlive the use.
    static const json kEmpty = json::object();
    auto it = req.find("data");
    // An explicit null counts as no data, so the defaults of the fields apply.
    if (it == req.end() || it->is_null()) return kEmpty;
    if (!it->is_object()) throw BadRequest{"BAD_REQUEST", "\"data\" is a JSON object"};
    // Unknown names are refused rather than ignored, so a misspelt "limit" gives an error instead
    // of a silently default answer.
    for (auto f = it->begin(); f != it->end(); ++f) {
        bool known = false;
        for (const char *a : allowed) known = known || f.key() == a;
        if (!known) throw BadRequest{"BAD_REQUEST", "unknown field \"" + f.key() + "\" in \"data\""};
    }
    return *it;
}

// Reads a whole number between min and max, both included. Without a fallback the field is
// required; the fallback itself is not checked against the range.
std::int64_t int_field(const json &data, const char *name, std::optional<std::int64_t> fallback, std::int64_t min,
                       std::int64_t max)
{
    auto it = data.find(name);
    if (it == data.end()) {
        if (!fallback) throw BadRequest{"BAD_REQUEST", std::string("missing \"") + name + "\""};
        return *fallback;
    }
    // A number such as 5.0 parses as floating point and is refused here.
    if (!it->is_number_integer()) throw BadRequest{"BAD_REQUEST", std::string("\"") + name + "\" is a whole number"};
    // An unsigned value of 2^63 or more turns negative in this conversion. The callers use a min
    // of 0 or 1, so the range check below refuses it.
    const auto v = it->get<std::int64_t>();
    if (v < min || v > max)
        throw BadRequest{"BAD_REQUEST", std::string("\"") + name + "\" is out of range (" + std::to_string(min) + " to " +
                                            std::to_string(max) + ")"};
    return v;
}

// Only a JSON true or false is taken: 0, 1 and null are refused, and a missing field gives the
// fallback.
bool bool_field(const json &data, const char *name, bool fallback)
{
    auto it = data.find(name);
    if (it == data.end()) return fallback;
    if (!it->is_boolean()) throw BadRequest{"BAD_REQUEST", std::string("\"") + name + "\" is true or false"};
    return it->get<bool>();
}

// 2^53, or 9007199254740992: up to here a double holds each whole number exactly, which matters to
// JSON readers that keep numbers as doubles.
constexpr std::int64_t kMaxId = (std::int64_t{1} << 53);

}  // namespace

// Opens and sends nothing; the store is first opened by start() or by the first operation that
// needs it.
PhoneService::PhoneService(Config config, Env env) : config_(std::move(config)), env_(std::move(env)) {}

void PhoneService::start()
{
    if (!ensure_store()) schedule_retry();
}

// Cheap when the store is open, so drain and the client requests call it before each use. A closed
// store is thus reopened by whichever comes first, the timer or a client.
bool PhoneService::ensure_store()
{
    if (store_.is_open()) return true;
    if (store_.open(config_.db_path, config_.store)) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "store %s open (schema version %d)", config_.db_path.c_str(),
                            store_.schema_version());
        return true;
    }
    __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot open the store %s: %s; trying again", config_.db_path.c_str(),
                        store_.error().c_str());
    return false;
}

// Keeps at most one timer running, however many reports or failures ask for one.
void PhoneService::schedule_retry()
{
    if (retry_pending_) return;
    retry_pending_ = true;
    // The flag is cleared first, since both schedule_retry here and the one inside drain would
    // otherwise return at once and no further try would come. Once the store opens, drain takes up
    // what waited.
    env_.after(config_.retry, [this] {
        retry_pending_ = false;
        if (!ensure_store()) {
            schedule_retry();
            return;
        }
        drain();
    });
}

void PhoneService::rild_connected()
{
    // Both flags are set before STATUS goes out, because its answer runs radio_state, which looks
    // at radio_on_armed_.
    connected_ = true;
    radio_on_armed_ = true;
    __android_log_print(ANDROID_LOG_INFO, kTag, "connected to the radio daemon");
    // The radio state as the daemon knows it now: a report of it may have gone before we came.
    request("STATUS", nullptr, [this](const json &a) {
        // A missing "response" becomes a null value, which the is_object test then skips.
        const json &r = a.contains("response") ? a["response"] : json();
        if (r.is_object() && r.value("radio_state", json()).is_string()) radio_state(r["radio_state"].get<std::string>());
    });
}

void PhoneService::rild_disconnected()
{
    connected_ = false;
    // The callbacks are dropped without being called. The query count must therefore go back to 0
    // by hand: left at 3, say, refresh_network would only set network_again_ from then on and
    // never ask again.
    pending_.clear();
    network_queries_ = 0;
    network_again_ = false;
    // The daemon hands every report not acknowledged to the next client; those kept here would
    // come twice and be acknowledged twice. Broadcasts are not kept there: they stay here.
    size_t dropped = 0;
    // erase returns the next element, so the iterator advances by itself only when the report is
    // kept.
    for (auto it = inbox_.begin(); it != inbox_.end();) {
        if (it->acknowledge) {
            it = inbox_.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    __android_log_print(ANDROID_LOG_INFO, kTag, "lost the radio daemon (%zu unstored messages it keeps for us)", dropped);
}

bool PhoneService::request(const std::string &name, const json &data, Answer on_answer)
{
    // The id is used up even when sending fails; ids are not reused while the service runs.
    const std::int64_t id = next_id_++;
    json req = {{"id", id}, {"request", name}};
    if (!data.is_null()) req["data"] = data;
    // The callback is filed after the line is sent, so send_to_rild must not deliver the answer
    // from inside the call: rild_line would find no entry for it and drop it. Callers rely on this
    // too, as refresh_network counts a query after request returns.
    if (!env_.send_to_rild(dump(req))) return false;
    pending_.emplace(id, std::move(on_answer));
    return true;
}

void PhoneService::rild_line(const std::string &line)
{
    // With exceptions turned off, a malformed line gives a discarded value instead of throwing.
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        __android_log_print(ANDROID_LOG_WARN, kTag, "unreadable line from the radio daemon");
        return;
    }
    // Tested before the id, so a line with "unsol" is never taken for an answer.
    if (j.contains("unsol")) return on_unsol(j);
    auto id = j.find("id");
    if (id == j.end() || !id->is_number_integer()) return;
    auto it = pending_.find(id->get<std::int64_t>());
    // An id with no entry is ignored, such as a late answer to a request forgotten at a
    // disconnection.
    if (it == pending_.end()) return;
    // Moved out and erased before the call, because the callback may send requests of its own and
    // so change pending_. An empty callback, given where the answer does not matter, is skipped.
    Answer a = std::move(it->second);
    pending_.erase(it);
    if (a) a(j);
}

void PhoneService::on_unsol(const json &j)
{
    const std::string unsol = j.value("unsol", "");
    // Either branch yields a value whose lifetime the reference extends; a report without data
    // reads as null.
    const json &data = j.contains("data") ? j["data"] : json();
    for (const StoredReport &r : kStoredReports) {
        if (unsol != r.unsol) continue;
        if (!data.is_string() || data.get_ref<const std::string &>().empty()) {
            __android_log_print(ANDROID_LOG_WARN, kTag, "%s without a PDU", r.unsol);
            // Still answered, or the daemon would hand the same empty report again forever.
            if (r.acknowledge) request("SMS_ACKNOWLEDGE", json::array({1, 0}), nullptr);
            return;
        }
        // Queued even when the store works, so a new report cannot overtake older ones still
        // waiting. The arrival time is taken here and stays right if storing succeeds only after
        // several retries.
        inbox_.push_back({unsol, data.get<std::string>(), r.acknowledge, env_.now_ms()});
        drain();
        return;
    }
    // Calls, registration and SIM status are only announced by their reports, so the current
    // values are asked for. The radio state, signal and data calls come with the report itself.
    if (unsol == "RESPONSE_RADIO_STATE_CHANGED") {
        if (j.value("radio_state", json()).is_string()) radio_state(j["radio_state"].get<std::string>());
    } else if (unsol == "RESPONSE_CALL_STATE_CHANGED") {
        fetch_calls();
    } else if (unsol == "RESPONSE_NETWORK_STATE_CHANGED") {
        refresh_network();
    } else if (unsol == "SIGNAL_STRENGTH") {
        set_state("signal", data);
    } else if (unsol == "DATA_CALL_LIST_CHANGED") {
        set_state("data_calls", data);
    } else if (unsol == "RESPONSE_SIM_STATUS_CHANGED") {
        request("GET_SIM_STATUS", nullptr, [this](const json &a) {
            if (a.value("error", "") == "RIL_E_SUCCESS") set_state("sim", a["response"]);
        });
    }
}

// Stores what waits, in order, and acknowledges each message after its commit. The daemon
// takes an acknowledgement for its oldest kept message, so the order is kept: nothing after a
// message that could not be stored is acknowledged before it.
void PhoneService::drain()
{
    while (!inbox_.empty()) {
        if (!ensure_store()) {
            schedule_retry();
            return;
        }
        // A reference into the queue: the entry has to stay until the last use of r, which is why
        // pop_front comes at the end of the loop.
        Report &r = inbox_.front();
        PhoneStore::AddResult res = store_.add_message(r.unsol, r.pdu, r.received_ms);
        if (res.added == PhoneStore::Added::Failed) {
            __android_log_print(ANDROID_LOG_ERROR, kTag,
                                "cannot store a %s: %s (%zu waiting; not acknowledged, tried again in %lld ms)",
                                r.unsol.c_str(), store_.error().c_str(), inbox_.size(),
                                static_cast<long long>(config_.retry.count()));
            // Set on the first failure and cleared by the next message that goes in. STATE reports
            // the store's error text instead of "ok" meanwhile.
            store_failing_ = true;
            // A store that went read-only or away is opened afresh on the retry.
            if (store_.error_code() == SQLITE_READONLY || store_.error_code() == SQLITE_IOERR ||
                store_.error_code() == SQLITE_CANTOPEN || store_.error_code() == SQLITE_CORRUPT)
                store_.close();
            // The failed report stays at the front, so the retry begins with it and the later ones
            // keep waiting behind it.
            schedule_retry();
            return;
        }
        if (store_failing_) {
            __android_log_print(ANDROID_LOG_INFO, kTag, "the store takes messages again");
            store_failing_ = false;
        }
        // A duplicate is acknowledged like a new message. It typically means the commit succeeded
        // but the acknowledgement was lost, and without one the daemon would keep handing the same
        // message over.
        if (res.added == PhoneStore::Added::Duplicate)
            __android_log_print(ANDROID_LOG_INFO, kTag, "%s already stored as message %lld", r.unsol.c_str(),
                                static_cast<long long>(res.id));
        else
            __android_log_print(ANDROID_LOG_INFO, kTag, "%s stored as message %lld", r.unsol.c_str(),
                                static_cast<long long>(res.id));
        if (r.acknowledge)
            request("SMS_ACKNOWLEDGE", json::array({1, 0}), [](const json &a) {
                if (a.value("error", "") != "RIL_E_SUCCESS")
                    __android_log_print(ANDROID_LOG_WARN, kTag, "SMS_ACKNOWLEDGE: %s", a.value("error", "?").c_str());
            });
        inbox_.pop_front();
    }
}

// Takes the state from reports and from the STATUS answer. Work that follows a transition depends
// on changed; the power-on check does not, as after a reconnection the radio can be off just as it
// was before.
void PhoneService::radio_state(const std::string &name)
{
    const bool changed = name != radio_;
    radio_ = name;
    if (changed) set_state("radio", name);
    // Acts once per connection. For example UNAVAILABLE leaves the flag set, a following OFF sends
    // RADIO_POWER and clears it, and a later OFF is left alone. A radio first seen on clears it as
    // well, so switching the radio off afterwards is respected.
    if (radio_on_armed_ && name == "RADIO_STATE_OFF") {
        // As a device's phone service does at boot: the daemon comes up with the radio off.
        radio_on_armed_ = false;
        __android_log_print(ANDROID_LOG_INFO, kTag, "radio found off after a start: turning it on");
        request("RADIO_POWER", json::array({1}), [](const json &a) {
            if (a.value("error", "") != "RIL_E_SUCCESS")
                __android_log_print(ANDROID_LOG_WARN, kTag, "RADIO_POWER on: %s", a.value("error", "?").c_str());
        });
    } else if (name != "RADIO_STATE_OFF" && name != "RADIO_STATE_UNAVAILABLE") {
        radio_on_armed_ = false;
    }
    // With the SIM ready, registration, signal, data calls and the call list are all read again.
    if (changed && name == "RADIO_STATE_SIM_READY") refresh_all();
    if (changed && name != "RADIO_STATE_OFF" && name != "RADIO_STATE_UNAVAILABLE") {
        request("GET_SIM_STATUS", nullptr, [this](const json &a) {
            if (a.value("error", "") == "RIL_E_SUCCESS") set_state("sim", a["response"]);
        });
    }
    // Calls do not outlive the radio.
    if (changed && (name == "RADIO_STATE_OFF" || name == "RADIO_STATE_UNAVAILABLE")) on_calls(json::array());
}

// The registration and the operator, after a report that the network state changed. Signal
// strength is not asked here: the library answers a signal query with another such report, so
// asking would never end; it comes in its own reports. Reports that come while the queries are
// out are answered by one more round once they are in.
void PhoneService::refresh_network()
{
    // Any number of reports during a round sets the same flag, so five of them cause one further
    // round, not five.
    if (network_queries_ > 0) {
        network_again_ = true;
        return;
    }
    struct Query {
        const char *request;
        const char *key;
    };
    static constexpr Query kQueries[] = {{"REGISTRATION_STATE", "registration"},
                                         {"GPRS_REGISTRATION_STATE", "data_registration"},
                                         {"OPERATOR", "operator"}};
    // key is copied into the callback as a string.
    for (const Query &q : kQueries) {
        const bool sent = request(q.request, nullptr, [this, key = std::string(q.key)](const json &a) {
            // A failed query keeps the last known value but still counts as answered below, or the
            // round would never end.
            if (a.value("error", "") == "RIL_E_SUCCESS") set_state(key, a["response"]);
            // The last answer of the round sees 0. The flag is cleared before refresh_network
            // starts the next round, so only reports arriving after that ask for another.
            if (--network_queries_ == 0 && network_again_) {
                network_again_ = false;
                refresh_network();
            }
        });
        // Only queries that went out are counted, since the callback of an unsent one never runs.
        if (sent) ++network_queries_;
    }
}

// Signal strength may be asked here because this runs on a change of radio state, not on a signal
// report.
void PhoneService::refresh_all()
{
    refresh_network();
    request("SIGNAL_STRENGTH", nullptr, [this](const json &a) {
        if (a.value("error", "") == "RIL_E_SUCCESS") set_state("signal", a["response"]);
    });
    request("DATA_CALL_LIST", nullptr, [this](const json &a) {
        if (a.value("error", "") == "RIL_E_SUCCESS") set_state("data_calls", a["response"]);
    });
    fetch_calls();
}

void PhoneService::fetch_calls()
{
    request("GET_CURRENT_CALLS", nullptr, [this](const json &a) {
        // After an error the known calls are left as they are; treating it as an empty list would
        // log them all as ended.
        if (a.value("error", "") != "RIL_E_SUCCESS") return;
        // A successful answer that holds no array means no calls.
        on_calls(a["response"].is_array() ? a["response"] : json::array());
    });
}

// Compares the daemon's list with calls_. Entries found again move to now, new ones get a log row,
// and what is left in calls_ has ended.
void PhoneService::on_calls(const json &calls)
{
    std::map<int, KnownCall> now;
    for (const json &c : calls) {
        if (!c.is_object() || !c.value("index", json()).is_number_integer()) continue;
        const int index = c["index"].get<int>();
        const std::string number = c.value("number", json()).is_string() ? c["number"].get<std::string>() : "";
        const int st = c.value("state", -1);
        auto known = calls_.find(index);
        KnownCall k;
        // The index alone is not enough, as it can be reused. If index 1 was 100 and is now 200,
        // the entry for 100 stays in calls_ and is ended below, while 200 starts a new row.
        if (known != calls_.end() && known->second.number == number) {
            k = known->second;
            calls_.erase(known);
        } else {
            k.number = number;
            k.incoming = c.value("isMT", 0) != 0;
            // If no row could be written, id stays 0. The call is still followed, so it is not
            // taken for new at each list, but its answer and end are not logged.
            if (auto id = store_.is_open() ? store_.call_started(number, k.incoming, env_.now_ms()) : std::nullopt)
                k.id = *id;
            else
                __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot log a call: %s", store_.error().c_str());
        }
        // 0 active, 1 held: the call was answered.
        if (!k.answered && (st == 0 || st == 1)) {
            k.answered = true;
            if (k.id != 0 && !store_.call_answered(k.id, env_.now_ms()))
                __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot log a call: %s", store_.error().c_str());
        }
        now.emplace(index, k);
    }
    // Runs before calls_ is replaced, since gone refers into the old map.
    for (const auto &[index, gone] : calls_) call_gone(gone);
    calls_ = std::move(now);
}

// Writes the end of a call, after asking the daemon for the cause if it is connected.
void PhoneService::call_gone(const KnownCall &c)
{
    // Taken now rather than in the callback, so waiting for the cause does not lengthen the call.
    const std::int64_t ended = env_.now_ms();
    // c is captured by value: by the time the answer comes, on_calls has replaced the map it came
    // from.
    auto finish = [this, c, ended](std::optional<int> cause) {
        if (c.id == 0 || !store_.is_open()) return;
        std::string how;
        if (c.answered) how = "ended";
        else if (c.incoming) how = "missed";
        else how = "not answered";
        // Why a call that never connected ended, unless it was the ordinary clearing.
        if (cause && !c.answered && *cause != 16 && *cause != 31) {
            if (const char *n = cause_name(*cause)) how += std::string(" (") + n + ")";
        }
        if (!store_.call_ended(c.id, ended, how, cause))
            __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot log a call: %s", store_.error().c_str());
    };
    // Without the daemon there is no cause to ask for, so the row is closed at once with none.
    if (!connected_) return finish(std::nullopt);
    request("LAST_CALL_FAIL_CAUSE", nullptr, [finish](const json &a) {
        const json &r = a.contains("response") ? a["response"] : json();
        std::optional<int> cause;
        if (a.value("error", "") == "RIL_E_SUCCESS" && r.is_array() && !r.empty() && r[0].is_number_integer())
            cause = r[0].get<int>();
        finish(cause);
    });
}

void PhoneService::set_state(const std::string &key, const json &value)
{
    // Memory is updated first and serves the STATE request, so clients see the new value even when
    // the store is closed or the write fails.
    state_[key] = value;
    if (!store_.is_open()) return;
    if (!store_.put_state(key, dump(value), env_.now_ms()))
        __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot keep the %s state: %s", key.c_str(), store_.error().c_str());
}

// Gives one answer for each line, also when it is not JSON at all.
std::string PhoneService::client_line(const std::string &line)
{
    json req = json::parse(line, nullptr, false);
    // Read before the checks so that a refusal can carry the client's id; it is null when there
    // was none to read.
    json id = req.is_object() && req.contains("id") ? req["id"] : json(nullptr);
    json out;
    try {
        if (req.is_discarded()) throw BadRequest{"BAD_REQUEST", "malformed JSON"};
        if (!req.is_object()) throw BadRequest{"BAD_REQUEST", "a request is a JSON object"};
        json response = answer_request(req);
        out = {{"id", id}, {"request", req["request"]}, {"error", "OK"}};
        // Moved in, not copied: a page of messages is large.
        out["response"] = std::move(response);
    } catch (const BadRequest &e) {
        out = {{"id", id}, {"error", e.error}, {"message", e.message}};
        __android_log_print(ANDROID_LOG_WARN, kTag, "client request refused: %s: %s", e.error, e.message.c_str());
    }
    return dump(out);
}

json PhoneService::answer_request(const json &req)
{
    for (auto it = req.begin(); it != req.end(); ++it)
        if (it.key() != "id" && it.key() != "request" && it.key() != "data")
            throw BadRequest{"BAD_REQUEST", "unknown field \"" + it.key() + "\""};
    if (!req.contains("request")) throw BadRequest{"BAD_REQUEST", "missing \"request\""};
    if (!req["request"].is_string()) throw BadRequest{"BAD_REQUEST", "\"request\" is a name"};
    const std::string name = req["request"].get<std::string>();

    if (name == "STATE") {
        // The result is not used: the call refuses a request that has fields in "data".
        data_of(req, {});
        json s = state_;
        // These three are added to a copy, so they never get into state_ or the store.
        s["rild_connected"] = connected_;
        s["store"] = store_.is_open() && !store_failing_ ? json("ok") : json(store_.error());
        s["waiting"] = inbox_.size();
        return s;
    }
    // Builds the refusal at the moment of the throw, so that it carries the store's latest error
    // text.
    auto store_down = [this] {
        return BadRequest{"STORE_UNAVAILABLE", store_.is_open() ? store_.error() : "the store is not open"};
    };
    if (name == "LIST_MESSAGES") {
        const json &d = data_of(req, {"unread", "after", "limit"});
        const bool unread = bool_field(d, "unread", false);
        const std::int64_t after = int_field(d, "after", 0, 0, kMaxId);
        // The limit is both default and maximum 500. The cast to int loses nothing because of that
        // range.
        const int limit = static_cast<int>(int_field(d, "limit", kListPage, 1, kListPage));
        if (!ensure_store()) throw store_down();
        std::vector<Message> page;
        // One more than asked tells whether there is a next page.
        if (!store_.list_messages(unread, after, limit + 1, page)) throw store_down();
        // With a limit of 500, 501 rows are asked for. If all come, the last is dropped and more
        // is true; the client goes on with "after" set to the last id it received.
        const bool more = page.size() > static_cast<size_t>(limit);
        if (more) page.pop_back();
        json list = json::array();
        for (const Message &m : page) list.push_back(message_json(m, false));
        return {{"messages", std::move(list)}, {"more", more}};
    }
    if (name == "READ_MESSAGE" || name == "DELETE_MESSAGE" || name == "MARK_MESSAGE") {
        // "read" is allowed for MARK_MESSAGE alone, so sending it with the other two is refused
        // instead of ignored.
        const json &d = name == "MARK_MESSAGE" ? data_of(req, {"id", "read"}) : data_of(req, {"id"});
        const std::int64_t mid = int_field(d, "id", std::nullopt, 1, kMaxId);
        if (!ensure_store()) throw store_down();
        bool found = false;
        if (name == "READ_MESSAGE") {
            std::optional<Message> m = store_.message(mid);
            // message() gives nothing both for an unknown id and for a failed read; the error code
            // tells them apart.
            if (!m && store_.error_code() != SQLITE_OK) throw store_down();
            if (!m) throw BadRequest{"NOT_FOUND", "no message " + std::to_string(mid)};
            // Reading a message is what marks it read; a store that cannot be written still shows it.
            if (!m->read && store_.mark_read(mid, true, found)) m->read = true;
            return message_json(*m, true);
        }
        // MARK_MESSAGE without "read" marks as read; false makes the message unread again.
        const bool ok = name == "DELETE_MESSAGE" ? store_.delete_message(mid, found)
                                                 : store_.mark_read(mid, bool_field(d, "read", true), found);
        if (!ok) throw store_down();
        // The statement ran but matched no row, as when the same message is deleted twice.
        if (!found) throw BadRequest{"NOT_FOUND", "no message " + std::to_string(mid)};
        return {{"id", mid}};
    }
    if (name == "CALL_LOG") {
        const json &d = data_of(req, {"limit"});
        const int limit = static_cast<int>(int_field(d, "limit", kCallLogDefault, 1, 10000));
        if (!ensure_store()) throw store_down();
        std::vector<Call> calls;
        if (!store_.calls(limit, calls)) throw store_down();
        json list = json::array();
        for (const Call &c : calls) list.push_back(call_json(c));
        return {{"calls", std::move(list)}};
    }
    // Keep this list of names in step with the branches above.
    throw BadRequest{"BAD_REQUEST", "unknown request \"" + name +
                                        "\" (LIST_MESSAGES, READ_MESSAGE, DELETE_MESSAGE, MARK_MESSAGE, CALL_LOG, STATE)"};
}

}  // namespace phone

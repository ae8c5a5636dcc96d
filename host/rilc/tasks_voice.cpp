// rilc calls, dial, answer, hangup, hold, swap, conference, dtmf, mute, forward, waiting, clir,
// clip: voice calls and the call-related supplementary services. Call control prints the call
// list as it stands after the request, as the platform fetches it after every call state report;
// it reads the list before, too, and refuses a request that has no call to act on.
#include "tasks.h"
#include "text_checks.h"

#include <cstdio>

namespace rilc {

namespace {

// ---- enumerations ----

const EnumName kCallStates[] = {{0, "active"},   {1, "holding"},  {2, "dialing"},
                                {3, "alerting"}, {4, "incoming"}, {5, "waiting"}};
// Keyed by the isMT value that call_view copies into "direction": 1 is a call that came in, 0 one
// made from here.
const EnumName kDirections[] = {{0, "outgoing"}, {1, "incoming"}};
const EnumName kYesNo[] = {{0, "no"}, {1, "yes"}};
// Serves both ways: value_of reads the argument of mute through it, and the field tables for mute,
// forwarding, waiting and clip print through it.
const EnumName kOnOff[] = {{0, "off"}, {1, "on"}};
// 27.007 §7.11 reasons and 27.007 §7.7 CLIR settings.
const EnumName kReasons[] = {{0, "unconditional"}, {1, "busy"},        {2, "noreply"},
                             {3, "unreachable"},   {4, "all"},         {5, "conditional"}};
// Shared by dial, where the number goes out with that one call, and by clir, where it is the
// stored setting. A changed number therefore alters both requests.
const EnumName kClirSettings[] = {{0, "default"}, {1, "hide"}, {2, "show"}};
const EnumName kClirProvisioning[] = {
    {0, "not provisioned"}, {1, "permanent"}, {2, "unknown"}, {3, "temporarily restricted"}, {4, "temporarily allowed"}};

// The number of a name in `names`, or of the decimal text itself.
bool value_of(std::span<const EnumName> names, const std::string &text, int &out)
{
    // Names are tried first and must match exactly, case included. With an empty table nothing can
    // match, by name or by number.
    for (const EnumName &n : names)
        if (text == n.name) {
            out = static_cast<int>(n.value);
            return true;
        }
    // A number counts only if the table lists it: with kReasons "2" gives 2, the same as
    // "noreply", while "7" is refused. On a false return `out` may already have been overwritten,
    // so callers must not use it then.
    return parse_int_arg(text, out) && enum_name(names, out) != nullptr;
}

// ---- the call list ----

const Field kCallFields[] = {
    {"index", "call"},
    {"direction", "direction", kDirections},
    {"state", "state", kCallStates},
    {"number", "number"},
    {"toa", "number type"},
    {"multiparty", "conference", kYesNo},
    {"voice", "voice", kYesNo},
};

// Renames the modem's keys to those of kCallFields and fills the gaps, so later code can read
// every key without checking. A missing number becomes null and the other missing values become 0,
// which means a call without a state is listed as active.
json call_view(const json &c)
{
    return {{"index", c.value("index", 0)},         {"direction", c.value("isMT", 0)},
            {"state", c.value("state", 0)},         {"number", c.contains("number") ? c["number"] : json(nullptr)},
            {"toa", c.value("toa", 0)},             {"multiparty", c.value("isMpty", 0)},
            {"voice", c.value("isVoice", 0)}};
}

// Common source of the call list for print_calls, run_hangup and follow_report. `calls` is
// replaced only after the request succeeded; an answer that is not an array counts as no calls.
int fetch_calls(TaskContext &ctx, json &calls)
{
    json response;
    if (int rc = ctx.request("GET_CURRENT_CALLS", nullptr, response); rc != exits::kOk) return rc;
    calls = json::array();
    if (response.is_array())
        for (const json &c : response) calls.push_back(call_view(c));
    return exits::kOk;
}

int print_calls(TaskContext &ctx)
{
    json calls;
    if (int rc = fetch_calls(ctx, calls); rc != exits::kOk) return rc;
    ctx.print_list(kCallFields, calls, "no calls");
    return exits::kOk;
}

int run_calls(TaskContext &ctx, const std::vector<std::string> &args)
{
    if (!args.empty()) return fail(exits::kUsage, "usage: rilc calls");
    return print_calls(ctx);
}

// ---- call control ----

// The call states of kCallStates.
constexpr int kActive = 0, kHolding = 1, kIncoming = 4, kWaiting = 5;

bool has_call(const json &calls, int state)
{
    for (const json &c : calls)
        if (c.value("state", -1) == state) return true;
    return false;
}

const json *call_of(const json &calls, int index)
{
    for (const json &c : calls)
        if (c.value("index", 0) == index) return &c;
    return nullptr;
}

// Sends one call control request and shows the calls after it.
int control_then_calls(TaskContext &ctx, const char *request, const json &data = nullptr)
{
    // A refused request ends here with its own code and no list. A non-zero code can also come
    // from the list request that follows, when the call control itself has already gone through.
    if (int rc = ctx.request(request, data); rc != exits::kOk) return rc;
    return print_calls(ctx);
}

int run_dial(TaskContext &ctx, const std::vector<std::string> &args)
{
    int clir = 0;
    if (args.empty() || args.size() > 2 || (args.size() == 2 && !value_of(kClirSettings, args[1], clir)))
        return fail(exits::kUsage, "usage: rilc dial <number> [default|hide|show]");
    // Refused by the library's own rule before anything is sent; the reason names one character
    // at most, never the number (a supplementary-service string may carry a PIN).
    if (const std::string why = dial_string_refusal(args[0]); !why.empty()) return fail(exits::kRefused, why);
    return control_then_calls(ctx, "DIAL", {{"address", args[0]}, {"clir", clir}});
}

// A call control request without data that needs a call in a given state: the call list is read
// first, and without such a call nothing is sent.
struct CallControl {
    const char *request;
    bool (*possible)(const json &calls);
    const char *refusal;
};

// Hold puts the active call on hold, or takes back the held or waiting one (27.007 §7.13, 2).
bool can_hold(const json &c) { return has_call(c, kActive) || has_call(c, kHolding) || has_call(c, kWaiting); }
bool can_swap(const json &c) { return has_call(c, kHolding) || has_call(c, kWaiting); }
bool can_join(const json &c) { return has_call(c, kActive) && has_call(c, kHolding); }
bool is_ringing(const json &c) { return has_call(c, kIncoming) || has_call(c, kWaiting); }

constexpr CallControl kAnswer = {"ANSWER", is_ringing, "no incoming call to answer"};
constexpr CallControl kReject = {"UDUB", is_ringing, "no incoming or waiting call to reject"};
constexpr CallControl kHold = {"SWITCH_WAITING_OR_HOLDING_AND_ACTIVE", can_hold, "no call to hold"};
constexpr CallControl kSwap = {"SWITCH_WAITING_OR_HOLDING_AND_ACTIVE", can_swap, "no held or waiting call to swap with"};
constexpr CallControl kConference = {"CONFERENCE", can_join, "no active and held call to join"};

int controlled(TaskContext &ctx, const CallControl &control)
{
    json calls;
    if (int rc = fetch_calls(ctx, calls); rc != exits::kOk) return rc;
    if (!control.possible(calls)) return fail(exits::kRefused, control.refusal);
    return control_then_calls(ctx, control.request);
}

template <const CallControl &Control>
int run_control(TaskContext &ctx, const std::vector<std::string> &args)
{
    if (!args.empty()) return fail(exits::kUsage, "this command takes no arguments");
    return controlled(ctx, Control);
}

// The modem's hang-up (+CHUP) ends every call in progress, whichever index the request names; the
// held and waiting calls (+CHLD=0) and the active ones (+CHLD=1) can be ended on their own.
bool has_held_or_waiting(const json &c) { return can_swap(c); }
bool has_active(const json &c) { return has_call(c, kActive); }
constexpr CallControl kHangupHeld = {"HANGUP_WAITING_OR_BACKGROUND", has_held_or_waiting,
                                     "no held or waiting call to hang up"};
constexpr CallControl kHangupActive = {"HANGUP_FOREGROUND_RESUME_BACKGROUND", has_active, "no active call to hang up"};

const Field kEndedFields[] = {{"ended", "calls ended"}};

int run_hangup(TaskContext &ctx, const std::vector<std::string> &args)
{
    const char *usage = "usage: rilc hangup [--active | --held | --waiting | <call>]";
    if (args.size() > 1) return fail(exits::kUsage, usage);
    const std::string what = args.empty() ? "" : args[0];
    // The words without dashes are taken too ("waiting" and "foreground" of earlier versions).
    if (what == "--held" || what == "--waiting" || what == "held" || what == "waiting") return controlled(ctx, kHangupHeld);
    if (what == "--active" || what == "active" || what == "foreground") return controlled(ctx, kHangupActive);
    int index = 0;
    if (!what.empty() && (!parse_int_arg(what, index) || index < 1)) return fail(exits::kUsage, usage);
    json calls;
    if (int rc = fetch_calls(ctx, calls); rc != exits::kOk) return rc;
    if (calls.empty()) return fail(exits::kRefused, "no call to hang up");
    if (index != 0) {
        // Only the one call there is can be ended by its index.
        if (call_of(calls, index) == nullptr) return fail(exits::kRefused, "no call " + what);
        if (calls.size() > 1)
            return fail(exits::kRefused, "call " + what + " cannot be ended alone: a hang-up ends every call in progress "
                                         "(rilc hangup --active ends the active calls, --held the held and waiting ones)");
    }
    if (int rc = ctx.request("HANGUP", json::array({index != 0 ? index : calls[0]["index"].get<int>()})); rc != exits::kOk)
        return rc;
    // What ended is what the list no longer holds: a waiting call is not in progress, and rings
    // once the others have ended.
    json after;
    if (int rc = fetch_calls(ctx, after); rc != exits::kOk) return rc;
    std::string ended;
    for (const json &c : calls)
        if (call_of(after, c["index"].get<int>()) == nullptr)
            ended += (ended.empty() ? "" : ", ") + std::to_string(c["index"].get<int>());
    if (!ctx.json_out()) {
        ctx.print(kEndedFields, {{"ended", ended.empty() ? "none" : ended}});
        std::printf("\n");
    }
    ctx.print_list(kCallFields, after, "no calls");
    return ended.empty() ? fail(exits::kRefused, "the modem ended no call") : exits::kOk;
}

int run_separate(TaskContext &ctx, const std::vector<std::string> &args)
{
    int index = 0;
    if (args.size() != 1 || !parse_int_arg(args[0], index)) return fail(exits::kUsage, "usage: rilc separate <call>");
    json calls;
    if (int rc = fetch_calls(ctx, calls); rc != exits::kOk) return rc;
    const json *call = call_of(calls, index);
    if (call == nullptr) return fail(exits::kRefused, "no call " + args[0]);
    if (call->value("multiparty", 0) != 1) return fail(exits::kRefused, "call " + args[0] + " is not in a conference");
    return control_then_calls(ctx, "SEPARATE_CONNECTION", json::array({index}));
}

const Field kToneFields[] = {{"tones", "tones sent"}};

int run_dtmf(TaskContext &ctx, const std::vector<std::string> &args)
{
    if (args.size() != 1 || args[0].empty()) return fail(exits::kUsage, "usage: rilc dtmf <tones>");
    // Every tone is checked before the first is played: a refused one plays none.
    if (const std::string why = dtmf_refusal(args[0]); !why.empty()) return fail(exits::kRefused, why);
    json calls;
    if (int rc = fetch_calls(ctx, calls); rc != exits::kOk) return rc;
    if (!has_active(calls)) return fail(exits::kRefused, "no active call to send tones in");
    // One tone per request, as a keypad sends them.
    for (char tone : args[0])
        if (int rc = ctx.request("DTMF", std::string(1, tone)); rc != exits::kOk) return rc;
    ctx.print(kToneFields, {{"tones", args[0]}});
    return exits::kOk;
}

const Field kMuteFields[] = {{"mute", "microphone muted", kOnOff}};

// The ints of a query's answer under the keys of the field table, in order.
json ints_record(std::span<const Field> fields, const json &response)
{
    // Values are matched by position, so the order of a field table is part of the protocol. With
    // kClirFields the answer [1,4] becomes setting 1 (hide) and provisioning 4 (temporarily
    // allowed). Missing values become null and surplus ones are dropped.
    json record = json::object();
    for (size_t i = 0; i < fields.size(); ++i)
        record[fields[i].key] = response.is_array() && i < response.size() ? response[i] : json(nullptr);
    return record;
}

// "<task> [<setting>]": sends the named setting when one is given, then shows the query's answer.
int set_then_show(TaskContext &ctx, const std::vector<std::string> &args, std::span<const EnumName> settings,
                  const char *usage, const char *set, const char *query, std::span<const Field> fields)
{
    int value = 0;
    // A null `set` marks a task that can only be read: any argument is then a usage error, and
    // value_of is not reached.
    if (args.size() > 1 || (args.size() == 1 && (set == nullptr || !value_of(settings, args[0], value))))
        return fail(exits::kUsage, usage);
    // Sent before the query, so what is shown is the modem's state read back and not an echo of
    // the argument.
    if (args.size() == 1)
        if (int rc = ctx.request(set, json::array({value})); rc != exits::kOk) return rc;
    json response;
    if (int rc = ctx.request(query, nullptr, response); rc != exits::kOk) return rc;
    ctx.print(fields, ints_record(fields, response));
    return exits::kOk;
}

int run_mute(TaskContext &ctx, const std::vector<std::string> &args)
{
    // "mute on" sends SET_MUTE with [1], then prints the answer of GET_MUTE; plain "mute" sends
    // only the second.
    return set_then_show(ctx, args, kOnOff, "usage: rilc mute [on|off]", "SET_MUTE", "GET_MUTE", kMuteFields);
}

// ---- supplementary services ----

const Field kForwardFields[] = {
    {"reason", "forwarding", kReasons},
    {"status", "status", kOnOff},
    {"serviceClass", "classes"},
    {"number", "to"},
    {"toa", "number type"},
    {"timeSeconds", "no-reply time"},
};

constexpr const char *kForwardUsage =
    "usage: rilc forward [query] <reason> | forward set <reason> <number> [class] [seconds] | "
    "forward off|erase <reason> [class]  (reasons: unconditional busy noreply unreachable all conditional)";

int query_forwarding(TaskContext &ctx, int reason, int cls)
{
    json response;
    if (int rc = ctx.request("QUERY_CALL_FORWARD_STATUS", {{"status", 2}, {"reason", reason}, {"serviceClass", cls}},
                             response);
        rc != exits::kOk)
        return rc;
    // Each entry is copied before the reason is added, and an answer that is not an array leaves
    // the list empty, which prints "no forwarding".
    json records = json::array();
    if (response.is_array())
        for (json r : response) {
            // The modem's answer does not repeat the reason asked for.
            r["reason"] = reason;
            records.push_back(r);
        }
    ctx.print_list(kForwardFields, records, "no forwarding");
    return exits::kOk;
}

int run_forward(TaskContext &ctx, const std::vector<std::string> &args)
{
    // A copy, because the verb is taken off the front. After that a[0] is the reason whether or
    // not a verb was typed: "forward busy" and "forward query busy" run alike.
    std::vector<std::string> a = args;
    std::string verb = "query";
    if (!a.empty() && (a[0] == "query" || a[0] == "set" || a[0] == "off" || a[0] == "erase")) {
        verb = a[0];
        a.erase(a.begin());
    }
    int reason = 0;
    // Also catches a verb with nothing after it, such as "forward set".
    if (a.empty() || !value_of(kReasons, a[0], reason)) return fail(exits::kUsage, kForwardUsage);
    int cls = 1, seconds = 0;
    if (verb == "query") {
        if (a.size() > 2 || (a.size() == 2 && !parse_int_arg(a[1], cls))) return fail(exits::kUsage, kForwardUsage);
        return query_forwarding(ctx, reason, cls);
    }
    // Holds the defaults that off and erase keep. The class here is still 1, as its argument has
    // not been parsed yet.
    json info = {{"reason", reason}, {"serviceClass", cls}, {"toa", 129}, {"timeSeconds", 0}};
    if (verb == "set") {
        // The sizes are tested before each index. Class comes before seconds, so giving a time
        // requires giving a class too.
        if (a.size() < 2 || a.size() > 4 || (a.size() >= 3 && !parse_int_arg(a[2], cls)) ||
            (a.size() == 4 && !parse_int_arg(a[3], seconds)))
            return fail(exits::kUsage, kForwardUsage);
        info["status"] = 3; /* registration: the number is stored and forwarding is on */
        info["number"] = a[1];
        // A leading +, the mark of an international number, selects 145; other text, the empty
        // string included, gets 129.
        info["toa"] = !a[1].empty() && a[1][0] == '+' ? 145 : 129;
        info["timeSeconds"] = seconds;
    } else {
        if (a.size() > 2 || (a.size() == 2 && !parse_int_arg(a[1], cls))) return fail(exits::kUsage, kForwardUsage);
        // Only "off" and "erase" get here, since query has returned and set took the other branch.
        info["status"] = verb == "off" ? 0 : 4;
    }
    // Must follow the parsing in both branches; without it a class typed by the user would be
    // replaced by the default 1.
    info["serviceClass"] = cls;
    // After "forward set busy <number>" the reason is 1, so the rule is queried again with the
    // same class and printed. "forward off all" has reason 4 and ends without output.
    if (int rc = ctx.request("SET_CALL_FORWARD", info); rc != exits::kOk) return rc;
    // Reasons 4 and 5 stand for several: each can be queried on its own.
    return reason <= 3 ? query_forwarding(ctx, reason, cls) : exits::kOk;
}

const Field kWaitingFields[] = {{"enabled", "call waiting", kOnOff}, {"classes", "classes"}};

int run_waiting(TaskContext &ctx, const std::vector<std::string> &args)
{
    int cls = 1;
    // The class is the second argument, so asking about another class needs the verb spelled out,
    // as in "waiting query 2".
    const std::string verb = args.empty() ? "query" : args[0];
    if (args.size() > 2 || (verb != "on" && verb != "off" && verb != "query") ||
        (args.size() == 2 && !parse_int_arg(args[1], cls)))
        return fail(exits::kUsage, "usage: rilc waiting [on|off|query] [class]");
    if (verb != "query")
        if (int rc = ctx.request("SET_CALL_WAITING", json::array({verb == "on" ? 1 : 0, cls})); rc != exits::kOk)
            return rc;
    json response;
    // Runs for all three verbs with the same class as the change, so on and off also show the
    // resulting state.
    if (int rc = ctx.request("QUERY_CALL_WAITING", json::array({cls}), response); rc != exits::kOk) return rc;
    ctx.print(kWaitingFields, ints_record(kWaitingFields, response));
    return exits::kOk;
}

const Field kClirFields[] = {{"setting", "own number", kClirSettings}, {"provisioning", "network", kClirProvisioning}};

int run_clir(TaskContext &ctx, const std::vector<std::string> &args)
{
    return set_then_show(ctx, args, kClirSettings, "usage: rilc clir [default|hide|show]", "SET_CLIR", "GET_CLIR",
                         kClirFields);
}

const Field kClipFields[] = {{"clip", "caller's number shown", kOnOff}};

int run_clip(TaskContext &ctx, const std::vector<std::string> &args)
{
    // No set request and an empty settings table make this a pure query, so "clip on" ends in the
    // usage message.
    return set_then_show(ctx, args, {}, "usage: rilc clip", nullptr, "QUERY_CLIP", kClipFields);
}

const TaskCommand kVoiceTasks[] = {
    {"calls", "calls", "the current calls: index, direction, state, number", run_calls},
    {"dial", "dial <number> [default|hide|show]", "call a number (showing or hiding the own number)", run_dial},
    {"answer", "answer", "answer the incoming call", run_control<kAnswer>},
    {"hangup", "hangup [--active|--held|--waiting|<call>]",
     "end the calls in progress (all of them: a waiting one then rings), the active ones, or the held and waiting ones",
     run_hangup},
    {"reject", "reject", "refuse the incoming or waiting call as busy", run_control<kReject>},
    {"hold", "hold", "hold the active call, or take back the held or waiting one", run_control<kHold>},
    {"swap", "swap", "swap the active call with the held or waiting one", run_control<kSwap>},
    {"conference", "conference", "join the held and active calls", run_control<kConference>},
    {"separate", "separate <call>", "talk to one call of the conference alone", run_separate},
    {"dtmf", "dtmf <tones>", "send DTMF tones during a call (all are checked before the first is sent)", run_dtmf},
    {"mute", "mute [on|off]", "the microphone's mute", run_mute},
    {"forward", "forward [query|set|off|erase] <reason> ...", "call forwarding", run_forward,
     "  rilc forward [query] <reason>\n"
     "  rilc forward set <reason> <number> [class] [seconds]\n"
     "  rilc forward off|erase <reason> [class]\n"
     "\n"
     "reasons: unconditional, busy, noreply, unreachable, all, conditional."},
    {"waiting", "waiting [on|off|query] [class]", "call waiting", run_waiting},
    {"clir", "clir [default|hide|show]", "whether the own number is shown to the called party", run_clir},
    {"clip", "clip", "whether the caller's number is shown", run_clip},
};

}  // namespace

// The span refers to the table without copying it, which works because kVoiceTasks lives as long
// as the program.
std::span<const TaskCommand> voice_tasks() { return kVoiceTasks; }

// Adds the current calls below a call state report while reports are being followed. It is an
// extra: when the connection or the request fails it returns without a message, and the caller
// gets no sign of it.
void follow_report(const Options &o, const json &report)
{
    // In JSON mode these plain text lines would break the output for a program reading it.
    if (o.json_out || report.value("unsol", "") != "RESPONSE_CALL_STATE_CHANGED") return;
    // The call list on a connection of its own, so the listener's reports stay in order.
    Connection c;
    std::string error;
    if (!c.open(o.socket, error)) return;
    TaskContext ctx(c, o);
    json calls;
    if (fetch_calls(ctx, calls) != exits::kOk) return;
    if (calls.empty()) std::printf("  no calls\n");
    for (const json &call : calls) {
        // Null for a number outside 0 to 5, which is printed as "unknown".
        const char *state = enum_name(kCallStates, call["state"].get<long>());
        // The temporary string behind c_str() lives until the printf statement ends, so it must
        // not be moved into a pointer kept beyond it. A waiting incoming call without a number
        // prints as "call 2 incoming waiting -".
        std::printf("  call %d %s %s %s\n", call["index"].get<int>(), call["direction"].get<int>() == 1 ? "incoming" : "outgoing",
                    state ? state : "unknown", call["number"].is_string() ? call["number"].get<std::string>().c_str() : "-");
    }
    // Output to a pipe or file is buffered in blocks; without the flush the calls could appear
    // long after their report.
    std::fflush(stdout);
}

}  // namespace rilc

/*
 * rilc: sends one request to the radio daemon and prints its answer, or prints the daemon's
 * unsolicited reports as they arrive. See usage() for the forms and the exit codes.
 */
#include "connection.h"
#include "ril_marshal.h"
#include "tasks.h"

#include <platform/device_root.h>
#include <platform/ril_names.h>
#include <platform/version.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using json = nlohmann::ordered_json;
using rilc::Connection;
using namespace rilc::exits;

namespace {

// The help's text beside the task list: the raw layer, options and exit status. The manual page
// is made of it as well.
const char kGeneral[] =
    "REQUEST is a name (DIAL, RIL_REQUEST_DIAL) or a number (10). Data is JSON of the request's\n"
    "record, or shorthand:\n"
    "  ints     rilc RADIO_POWER 0          rilc SET_CALL_WAITING 1 1      (or '[0]')\n"
    "  strings  rilc ENTER_SIM_PIN 1234     rilc SEND_SMS null 0011...     (null = no text)\n"
    "  string   rilc SEND_USSD '*100#'      raw: rilc OEM_HOOK_RAW 0a0b0c   (hex)\n"
    "  RIL_Dial rilc DIAL 123 [clir]        (or '{\"address\":\"123\",\"clir\":0}')\n"
    "  RIL_SIM_IO          command fileid path p1 p2 p3 [data [pin2]]\n"
    "  RIL_SMS_WriteArgs   status pdu [smsc]\n"
    "  RIL_CallForwardInfo status reason [serviceClass [toa [number [timeSeconds]]]]\n"
    "  broadcast configs   JSON only: '[{\"fromServiceId\":0,...,\"selected\":1}]'\n"
    "\n"
    "A PIN, PUK or password given as - is read from standard input, so that it stays out of the\n"
    "process list:\n"
    "  printf '%s\\n' \"$PIN\" | rilc pin -\n"
    "\n"
    "options:\n"
    "  --json            tasks: one JSON object per answer, each enumerated number followed by\n"
    "                    its name (\"<key>_name\"); requests: the daemon's JSON lines unchanged\n"
    "  --socket PATH     the daemon's socket (default $OMBRIX_RILD_SOCKET, else\n"
    "                    <OMBRIX_DEVICE_ROOT>/dev/socket/rild)\n"
    "  --timeout S       seconds to wait for the answer (default 30); for listen, how long\n"
    "                    to listen (default: until the daemon goes away)\n"
    "  --count N         listen: stop after N reports\n"
    "  --follow          listen: reconnect when the daemon restarts; each report time-stamped\n"
    "  --help, -h        this help; after a task, the task's help\n"
    "  --version         rilc's version\n"
    "  --                the words after it are data even when they begin with --\n"
    "\n"
    "exit status:\n"
    "  0  success (RIL_E_SUCCESS; listen: the count was reached, the time ran out or\n"
    "     SIGINT or SIGTERM stopped it)\n"
    "  1  refused: the daemon answered with an error (BAD_REQUEST, DAEMON_NOT_READY or a\n"
    "     RIL_E_ code other than RIL_E_SUCCESS)\n"
    "  2  usage: bad arguments, unknown request or data that does not fit its shape\n"
    "  3  the daemon is not running or closed the connection\n"
    "  4  no answer in time (listen with --count: fewer reports than asked for when the time\n"
    "     ran out or SIGINT or SIGTERM stopped it)\n"
    "  5  permission refused: the daemon's socket does not admit this user\n";

// Shared by the full help and usage_error(), so both show the same form.
const char kUsageLine[] = "usage: rilc [options] <task> [args...] | <REQUEST> [data...]";

void usage(FILE *to)
{
    std::fprintf(to,
                 "%s\n"
                 "\n"
                 "tasks (rilc help <task> tells more):\n"
                 "%s"
                 "\n"
                 "%s",
                 kUsageLine, rilc::tasks_help().c_str(), kGeneral);
}


using rilc::Options;

// ---- data from the command line ----

bool parse_int(const std::string &s, int &out)
{
    // Base 0 lets the prefix choose the radix: "10" is 10, "0x10" is 16 and "010" is 8. The whole
    // word must be a number within 32 bits, so "12a" fails, and on failure out keeps its old
    // value.
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

// JSON given as one argument, when it plainly is JSON of a structured kind.
std::optional<json> as_json(const std::string &arg)
{
    // Bare words such as 123 or null are left to the shorthand rules, although they are valid
    // JSON. Text that begins like JSON but does not parse is handled as shorthand as well, because
    // parse() is told not to throw and returns a discarded value.
    if (arg.empty() || (arg[0] != '[' && arg[0] != '{' && arg[0] != '"')) return std::nullopt;
    json j = json::parse(arg, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// Builds the request data from the words after the request name.
bool build_data(const rilmarshal::RequestShape &shape, const std::vector<std::string> &args, json &data, std::string &error)
{
    using S = rilmarshal::Shape;
    // Null stands for "no data": main() then leaves the "data" key out of the request.
    data = nullptr;
    if (args.empty()) {
        if (shape.request == S::None) return true;
        error = std::string("this request needs data (") + rilmarshal::shape_name(shape.request) + ")";
        return false;
    }
    // A single JSON argument is taken as it stands, before the shape is looked at. The shorthand
    // below applies to everything else.
    if (args.size() == 1) {
        if (auto j = as_json(args[0])) {
            data = *j;
            return true;
        }
    }
    // Stores consecutive words, starting at args[from], under the given names. Running out of
    // words is not an error: the remaining keys are simply absent, so each case checks its own
    // minimum count first. For SIM_IO with five words, ints(3, {"p1", "p2", "p3"}) sets p1 from
    // args[3] and p2 from args[4] and leaves p3 out.
    auto ints = [&](size_t from, std::initializer_list<const char *> names, json &obj) {
        size_t k = 0;
        for (const char *n : names) {
            if (from + k >= args.size()) break;
            int v = 0;
            if (!parse_int(args[from + k], v)) {
                error = std::string(n) + " must be an int: " + args[from + k];
                return false;
            }
            obj[n] = v;
            ++k;
        }
        return true;
    };
    // The word null becomes a JSON null, so that exact text cannot be passed as a string through
    // the shorthand. It has to be given as JSON.
    auto text_or_null = [](const std::string &s) { return s == "null" ? json(nullptr) : json(s); };

    switch (shape.request) {
    case S::None:
        if (args.size() == 1 && args[0] == "null") return true;
        error = "this request takes no data";
        return false;
    case S::Ints:
        data = json::array();
        for (const auto &a : args) {
            int v = 0;
            if (!parse_int(a, v)) {
                error = "not an int: " + a;
                return false;
            }
            data.push_back(v);
        }
        return true;
    case S::Strings:
        data = json::array();
        for (const auto &a : args) data.push_back(text_or_null(a));
        return true;
    case S::String:
    case S::Raw:
        // Words are not joined, as the shell has already dropped the original spacing between
        // them.
        if (args.size() != 1) {
            error = "give the text as one argument (quote it)";
            return false;
        }
        data = args[0];
        return true;
    case S::Dial:
        if (args.size() > 2) break;
        // clir starts at 0 and is overwritten only when a second word is given: "123" keeps 0,
        // while "123 1" gives 1.
        data = {{"address", args[0]}, {"clir", 0}};
        return ints(1, {"clir"}, data);
    case S::SimIo: {
        if (args.size() < 3 || args.size() > 8) break;
        data = json::object();
        if (!ints(0, {"command", "fileid"}, data)) return false;
        data["path"] = text_or_null(args[2]);
        // The path at args[2] is text, which is why the integers are read in two runs, one on each
        // side of it.
        if (!ints(3, {"p1", "p2", "p3"}, data)) return false;
        if (args.size() > 6) data["data"] = text_or_null(args[6]);
        if (args.size() > 7) data["pin2"] = text_or_null(args[7]);
        return true;
    }
    case S::SmsWriteArgs:
        if (args.size() < 2 || args.size() > 3) break;
        data = json::object();
        if (!ints(0, {"status"}, data)) return false;
        data["pdu"] = args[1];
        if (args.size() > 2) data["smsc"] = text_or_null(args[2]);
        return true;
    case S::CallForwardInfo:
        if (args.size() < 2 || args.size() > 6) break;
        data = json::object();
        // Reads at most four integers. With only two or three words it stops early, and the text
        // at args[4] is reached only when five or more were given.
        if (!ints(0, {"status", "reason", "serviceClass", "toa"}, data)) return false;
        if (args.size() > 4) data["number"] = text_or_null(args[4]);
        if (args.size() > 5 && !ints(5, {"timeSeconds"}, data)) return false;
        return true;
    default:
        break;
    }
    // Reached by a word count that does not fit the shape, and by shapes that have no shorthand at
    // all.
    error = std::string("data for ") + rilmarshal::shape_name(shape.request) + " not understood; see rilc --help";
    return false;
}

// ---- printing ----

std::string scalar(const json &v)
{
    // Strings are printed without JSON quotes or escapes. Everything else goes through dump(),
    // where the replace handler substitutes invalid UTF-8 instead of throwing.
    if (v.is_string()) return v.get<std::string>();
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Prints nested data one item per line, two more spaces for each level. {"a":1,"b":[5]} gives "a:
// 1", then "b:", then an indented "[0] 5". A null prints nothing when it is the value passed in,
// but shows as "null" when it is a member or an element.
void print_value(const json &v, const std::string &indent)
{
    if (v.is_null()) return;
    if (v.is_array()) {
        if (v.empty()) std::printf("%s(empty)\n", indent.c_str());
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i].is_structured()) {
                std::printf("%s[%zu]\n", indent.c_str(), i);
                print_value(v[i], indent + "  ");
            } else {
                std::printf("%s[%zu] %s\n", indent.c_str(), i, scalar(v[i]).c_str());
            }
        }
    } else if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            // An empty container stays on its key's line, as in "b: []", instead of leaving a
            // heading with nothing under it.
            if (it.value().is_structured() && !it.value().empty()) {
                std::printf("%s%s:\n", indent.c_str(), it.key().c_str());
                print_value(it.value(), indent + "  ");
            } else {
                std::printf("%s%s: %s\n", indent.c_str(), it.key().c_str(), scalar(it.value()).c_str());
            }
        }
    } else {
        std::printf("%s%s\n", indent.c_str(), scalar(v).c_str());
    }
}

// Puts the report's name, the radio state and any plain data on one line. Structured data follows
// on indented lines, and then the description, if describe_report() has one for this report.
void print_unsol(const json &j)
{
    std::string line = j.value("unsol", "?");
    if (j.contains("radio_state") && !j["radio_state"].is_null()) line += " " + scalar(j["radio_state"]);
    // The conditional yields a temporary in either case, and binding it to the reference keeps it
    // alive until the function ends.
    const json &d = j.contains("data") ? j["data"] : json(nullptr);
    if (!d.is_null() && !d.is_structured()) line += " " + scalar(d);
    std::printf("%s\n", line.c_str());
    if (d.is_structured()) print_value(d, "  ");
    if (std::optional<std::string> text = rilc::describe_report(j.value("unsol", ""), d))
        std::printf("  %s\n", text->c_str());
    // Output to a pipe is block-buffered, so without the flush a reader would receive reports late
    // and in batches.
    std::fflush(stdout);
}

// ---- the commands ----

std::optional<std::chrono::steady_clock::time_point> deadline_after(std::optional<double> s)
{
    // No value means no deadline, which next_line() takes as waiting forever. Fractions count: 1.5
    // ends the wait after 1500 ms.
    if (!s) return std::nullopt;
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(*s));
}

// Sends the request, then reads until the line that answers it arrives. The deadline is fixed once
// after sending, so unrelated traffic on the connection cannot prolong the wait.
int run_request(Connection &c, const Options &o, const json &request, const std::string &label)
{
    if (!c.send_line(request.dump())) {
        std::fprintf(stderr, "rilc: the radio daemon closed the connection\n");
        return kNoDaemon;
    }
    auto deadline = deadline_after(o.timeout ? o.timeout : std::optional<double>(30.0));
    for (;;) {
        std::string line;
        switch (c.next_line(line, deadline)) {
        case Connection::Read::Closed:
            std::fprintf(stderr, "rilc: the radio daemon closed the connection before answering %s\n", label.c_str());
            return kNoDaemon;
        case Connection::Read::TimedOut:
            std::fprintf(stderr, "rilc: no answer to %s in time\n", label.c_str());
            return kTimedOut;
        case Connection::Read::Line:
            break;
        }
        json j = json::parse(line, nullptr, false);
        // The daemon's reports and answers with another id share this stream and are passed over.
        // With id 4321 in the request, a line carrying id 17 is skipped and the wait goes on.
        // Lines that are not JSON objects are skipped too.
        if (j.is_discarded() || !j.is_object() || j.contains("unsol") || !j.contains("id") || j["id"] != request["id"])
            continue;
        // An answer without an "error" key counts as a refusal, since "?" is not RIL_E_SUCCESS.
        std::string error = j.value("error", "?");
        bool ok = error == "RIL_E_SUCCESS";
        // The received text is printed rather than a new dump of j, so that the daemon's
        // formatting is kept.
        if (o.json_out) {
            std::printf("%s\n", line.c_str());
        } else if (j.contains("message")) {
            std::fprintf(stderr, "rilc: %s refused: %s: %s\n", label.c_str(), error.c_str(),
                         scalar(j["message"]).c_str());
        } else {
            std::printf("%s: %s\n", label.c_str(), error.c_str());
            if (j.contains("response")) print_value(j["response"], "  ");
            // Only a warning: the exit status still follows the error field alone.
            if (j.contains("malformed"))
                std::fprintf(stderr, "rilc: the library's record was malformed: %s\n", scalar(j["malformed"]).c_str());
        }
        // In JSON mode the answer is already on standard output, so the readable reason goes to
        // standard error and a program parsing the output is not disturbed.
        if (!ok && o.json_out && j.contains("message"))
            std::fprintf(stderr, "rilc: %s refused: %s\n", label.c_str(), scalar(j["message"]).c_str());
        return ok ? kOk : kRefused;
    }
}

using rilc::StopSignals;

// For a followed listen: the registration and operator a network state report brought, read on a
// connection of its own (so the listener's reports stay in order) by the registration task's view
// (no signal query: its answer comes with a network state report of its own).
json network_now(const Options &o)
{
    Connection c;
    std::string error;
    // Every failure here yields null, which the caller takes as "leave the network details out".
    // The report itself is still printed.
    if (!c.open(o.socket, error)) return nullptr;
    json view;
    rilc::TaskContext ctx(c, o);
    // Set before run(), because the task's result is read from view afterwards.
    ctx.capture(&view);
    const rilc::TaskCommand *network = rilc::find_task("registration");
    if (network == nullptr || network->run(ctx, {}) != kOk || !view.is_object()) return nullptr;
    json out = json::object();
    // Only these keys are passed on, and a key missing from the view stays missing. network_line()
    // copes with the gaps.
    for (const char *k : {"registration", "registration_name", "technology", "technology_name", "operator",
                          "operator_code"})
        if (view.contains(k)) out[k] = view[k];
    return out;
}

std::string network_line(const json &n)
{
    // Missing and null fields both print as "-". With nothing but registration_name "home", the
    // line reads "registration: home, operator: - (-), technology: -".
    auto text = [&](const char *k) { return n.contains(k) && !n[k].is_null() ? scalar(n[k]) : std::string("-"); };
    return "registration: " + text("registration_name") + ", operator: " + text("operator") + " (" +
           text("operator_code") + "), technology: " + text("technology_name");
}

// The connection, opened again after the daemon went away (--follow), with back-off; false when
// a signal or the deadline ended the waiting first.
bool reconnect(std::unique_ptr<Connection> &c, const Options &o, const StopSignals &stop,
               std::optional<std::chrono::steady_clock::time_point> deadline)
{
    rilc::Backoff backoff;
    for (;;) {
        // The wait comes before each attempt, the first included, so a daemon that has just gone
        // away is not tried again at once.
        if (!backoff.wait(stop.fd()) || (deadline && std::chrono::steady_clock::now() >= *deadline)) return false;
        // A new object for each attempt starts with an empty buffer, so half a line from the lost
        // connection cannot be joined to the first line of the next. c is replaced only after a
        // successful open, and the assignment destroys the old connection, which closes its
        // socket.
        auto fresh = std::make_unique<Connection>();
        std::string error;
        if (fresh->open(o.socket, error)) {
            c = std::move(fresh);
            return true;
        }
    }
}

// Prints reports until the count, the deadline, a signal or a lost daemon ends the loop. c may be
// null, which means that no daemon was found yet and the first connection is still to be made. The
// deadline is set once, so time spent reconnecting counts against --timeout.
int run_listen(std::unique_ptr<Connection> c, const Options &o)
{
    auto deadline = deadline_after(o.timeout);
    // Being stopped ends the listening as its time running out does, with rilc's normal exit.
    StopSignals stop;
    // Keeps counting across reconnections, so --count covers the whole run and not one connection.
    long seen = 0;
    // The result for a time-out or a signal. With --count it is a shortfall: --count 5 after three
    // reports prints "3 of 5 reports" and returns kTimedOut. Without a count it is the normal end.
    // A count already reached never gets here, as the loop checks for that before it waits.
    auto ended = [&]() {
        if (o.count) {
            std::fprintf(stderr, "rilc: %ld of %ld reports before %s\n", seen, *o.count,
                         stop.raised() ? "it was stopped" : "the time-out");
            return kTimedOut;
        }
        return kOk;
    };
    if (!c) {
        std::fprintf(stderr, "rilc: the radio daemon is not running; waiting for it\n");
        if (!reconnect(c, o, stop, deadline)) return ended();
        std::fprintf(stderr, "rilc: connected to the radio daemon\n");
    }
    for (;;) {
        // Tested before waiting, so the last wanted report has been printed in full and no further
        // one is awaited.
        if (o.count && seen >= *o.count) return kOk;
        std::string line;
        switch (c->next_line(line, deadline, stop.fd())) {
        case Connection::Read::Closed:
            if (!o.follow) {
                std::fprintf(stderr, "rilc: the radio daemon closed the connection\n");
                return kNoDaemon;
            }
            std::fprintf(stderr, "rilc: the radio daemon went away; connecting again\n");
            if (!reconnect(c, o, stop, deadline)) return ended();
            std::fprintf(stderr, "rilc: connected to the radio daemon again\n");
            continue;
        case Connection::Read::TimedOut:
            // next_line() reports a signal as TimedOut too. ended() tells the two apart by asking
            // stop.raised().
            return ended();
        case Connection::Read::Line:
            break;
        }
        json j = json::parse(line, nullptr, false);
        // Only reports count towards --count; other lines are dropped unprinted.
        if (j.is_discarded() || !j.is_object() || !j.contains("unsol")) continue;
        ++seen;
        // Taken before the network query below, so that the stamp shows when the report arrived
        // and not when the query finished.
        const std::string stamp = o.follow ? rilc::time_stamp() : std::string();
        // The extra query is made only when following, so a plain listen opens no second
        // connection.
        const bool network = o.follow && j.value("unsol", "") == "RESPONSE_NETWORK_STATE_CHANGED";
        const json now = network ? network_now(o) : json(nullptr);
        // Messages and status reports come as PDUs; they are shown decoded as well.
        const json decoded = rilc::decoded_sms_report(j);
        // Added to j for the JSON output. print_unsol() does not look at this key, so the text
        // output prints the decoded fields separately below.
        if (!decoded.is_null()) j["decoded"] = decoded;
        if (o.json_out) {
            if (o.follow) j["time"] = stamp;
            if (!now.is_null()) j["network"] = now;
            // The daemon's own line goes out unchanged unless something was added to it. "network"
            // needs no test of its own here, because it is set only with --follow. The added keys
            // come last, since ordered_json keeps insertion order.
            std::printf("%s\n", decoded.is_null() && !o.follow ? line.c_str() : j.dump().c_str());
            std::fflush(stdout);
        } else {
            // No newline, so the stamp leads the line that print_unsol() writes next.
            if (o.follow) std::printf("%s ", stamp.c_str());
            print_unsol(j);
            if (!now.is_null()) std::printf("  %s\n", network_line(now).c_str());
            if (!decoded.is_null()) rilc::TaskContext(*c, o).print(rilc::decoded_sms_fields(), decoded);
            std::fflush(stdout);
            rilc::follow_report(o, j);
        }
    }
}

// Separates rilc's own options from the words that name a task or request and its data. Options
// are recognised on either side of the task name. On false, error holds the text for
// usage_error().
bool parse_options(int argc, char **argv, Options &o, std::string &error)
{
    // Options rilc does not know belong to the task named before them ("hangup --held").
    auto after_task = [&o] {
        // An entry without a run function does not count as a task here, just as main() does not
        // run one.
        const rilc::TaskCommand *t = o.words.empty() ? nullptr : rilc::find_task(o.words[0]);
        return t != nullptr && t->run != nullptr;
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Steps i forward, so the main loop does not see the value again as a word. When the
        // arguments have run out it sets error and returns null.
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                error = std::string(name) + " needs a value";
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "--") {
            // Everything after "--" is data, even words that look like options.
            for (++i; i < argc; ++i) o.words.push_back(argv[i]);
            break;
        }
        if (a == "--json") {
            o.json_out = true;
        } else if (a == "--follow") {
            o.follow = true;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--socket") {
            const char *v = value("--socket");
            if (!v) return false;
            o.socket = v;
        } else if (a == "--timeout") {
            const char *v = value("--timeout");
            if (!v) return false;
            char *end = nullptr;
            double d = std::strtod(v, &end);
            // Written as !(d > 0) so that NaN is refused along with zero and negative numbers. An
            // empty value converts to 0 and is refused here as well.
            if (*end != '\0' || !(d > 0)) {
                error = std::string("bad --timeout: ") + v;
                return false;
            }
            o.timeout = d;
        } else if (a == "--count") {
            const char *v = value("--count");
            if (!v) return false;
            char *end = nullptr;
            long n = std::strtol(v, &end, 10);
            // An empty value converts to 0 and fails the lower limit, while "3x" fails because
            // text is left over.
            if (*end != '\0' || n < 1) {
                error = std::string("bad --count: ") + v;
                return false;
            }
            o.count = n;
        } else if (a.size() > 1 && a[0] == '-' && a[1] == '-' && !after_task()) {
            error = "unknown option " + a;
            return false;
        } else {
            o.words.push_back(a);
        }
    }
    // --help alone is enough and prints the general help. Otherwise at least one word is
    // guaranteed, which main() relies on when it reads words[0].
    if (o.words.empty() && !o.help) {
        error = "no task or request given";
        return false;
    }
    return true;
}

} // namespace

namespace {

// The words a shell has typed before the one it completes, options and their values left out.
std::vector<std::string> typed_words(int argc, char **argv, int from)
{
    std::vector<std::string> out;
    for (int i = from; i < argc; ++i) {
        const std::string a = argv[i];
        // The extra step skips the option's value: "--timeout 5 listen" leaves only "listen". If
        // the option is the last word, the step merely ends the loop.
        if (a == "--socket" || a == "--timeout" || a == "--count") ++i;
        else if (a != "--json" && a != "--follow" && a != "--help" && a != "-h" && a != "--") out.push_back(a);
    }
    return out;
}

int usage_error(const std::string &error, const std::string &task)
{
    // The temporary string behind c_str() lives until fprintf returns. An empty task name leaves
    // the hint as "rilc help".
    std::fprintf(stderr, "rilc: %s\n%s\nsee 'rilc help%s'\n", error.c_str(), kUsageLine,
                 task.empty() ? "" : (" " + task).c_str());
    return kUsage;
}

int help(const std::vector<std::string> &words)
{
    if (words.empty()) {
        usage(stdout);
        return kOk;
    }
    const std::string text = rilc::task_help(words[0]);
    // Empty text is how an unknown name shows. Words after the first are ignored.
    if (text.empty()) return usage_error("no task called " + words[0], "");
    std::fputs(text.c_str(), stdout);
    return kOk;
}

}  // namespace

// Handles the special first arguments, then help, then tasks, and last listen, status and raw
// requests. The special ones come before parse_options(), which would reject them as unknown
// options. Arguments are checked before a connection is opened here, so a bad request is reported
// as a usage error even with no daemon running.
int main(int argc, char **argv)
{
    // Asked by the shell's completion and by the build (the manual page); never seen by a person.
    if (argc >= 2 && std::strcmp(argv[1], "--complete") == 0) {
        std::fputs(rilc::completions(typed_words(argc, argv, 2)).c_str(), stdout);
        return kOk;
    }
    if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "--man") == 0) {
        // To a file when one is named (the build writes rilc.1 so), else to standard output.
        FILE *to = argc == 3 ? std::fopen(argv[2], "w") : stdout;
        // Null is possible only when a file was named, so argv[2] exists here.
        if (to == nullptr) return rilc::fail(kUsage, std::string("cannot write ") + argv[2] + ": " + std::strerror(errno));
        std::fputs(rilc::manual_page(OMBRIX_VERSION, kGeneral).c_str(), to);
        // Buffered text may fail to be written only now, for instance on a full disk, so the
        // result of the flush or close decides the exit status.
        return (to == stdout ? std::fflush(to) : std::fclose(to)) == 0 ? kOk : kUsage;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("rilc (ombrix) %s\n", OMBRIX_VERSION);
        return kOk;
    }
    Options o;
    std::string error;
    if (!parse_options(argc, argv, o, error)) return usage_error(error, "");
    if (o.help) return help(o.words);
    if (o.words[0] == "help") return help(std::vector<std::string>(o.words.begin() + 1, o.words.end()));
    // --socket comes first, then the environment variable, then the path under the device root. A
    // variable that is set but empty counts as unset.
    if (o.socket.empty()) {
        const char *env = std::getenv("OMBRIX_RILD_SOCKET");
        o.socket = (env && *env) ? env : platform_path("/dev/socket/rild");
    }

    const std::string &cmd = o.words[0];
    const rilc::TaskCommand *task = rilc::find_task(cmd);
    // Tasks are looked up before request names, so a task wins if both share a name. An entry
    // without a run function falls through to the code below.
    if (task != nullptr && task->run != nullptr) {
        rilc::set_current_task(task);
        Connection c;
        // A task that connects itself receives c unopened. For the others, a refusal by
        // permissions and an absent daemon give different exit codes.
        if (!task->connects_itself && !c.open(o.socket, error))
            return rilc::fail(c.permission_refused() ? kPermission : kNoDaemon, error);
        rilc::TaskContext ctx(c, o);
        return task->run(ctx, std::vector<std::string>(o.words.begin() + 1, o.words.end()));
    }
    // The process id serves as the request id by which run_request() recognises its answer. listen
    // sends nothing, so there it goes unused.
    json request = {{"id", static_cast<int>(getpid())}};
    std::string label = cmd;
    if (cmd == "listen") {
        if (o.words.size() > 1) return usage_error("listen takes no data", "listen");
    } else if (cmd == "status" || cmd == "STATUS") {
        request["request"] = "STATUS";
        label = "STATUS";
    } else {
        int code = -1;
        // A number is tried first and a name second. "10" and "0x0a" both select request 10, while
        // "DIAL" is looked up by name.
        if (!parse_int(cmd, code)) code = ril_request_from_name(cmd.c_str());
        const rilmarshal::RequestShape *shape = rilmarshal::find_request(code);
        if (shape == nullptr) return usage_error("unknown request " + cmd, "");
        json data;
        std::vector<std::string> args(o.words.begin() + 1, o.words.end());
        if (!build_data(*shape, args, data, error)) {
            std::fprintf(stderr, "rilc: %s: %s\n", ril_request_name(code), error.c_str());
            return kUsage;
        }
        // The looked-up name replaces what was typed, so a request given as a number is sent and
        // reported by name.
        label = ril_request_name(code);
        request["request"] = label;
        if (!data.is_null()) request["data"] = data;
    }

    auto c = std::make_unique<Connection>();
    if (!c->open(o.socket, error)) {
        // Only an absent daemon is worth waiting for. A permission refusal ends the program at
        // once, even with --follow.
        if (cmd == "listen" && o.follow && !c->permission_refused()) return run_listen(nullptr, o);
        std::fprintf(stderr, "rilc: %s\n", error.c_str());
        return c->permission_refused() ? kPermission : kNoDaemon;
    }
    if (cmd == "listen") return run_listen(std::move(c), o);
    return run_request(*c, o, request, label);
}

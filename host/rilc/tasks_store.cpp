// rilc sms list/read/delete, rilc calls log: what the phone service (ombrix-phone) keeps, read
// from its socket ($OMBRIX_PHONE_SOCKET, else <root>/dev/socket/ombrix-phone). The other forms
// of `rilc sms` and `rilc calls` go to the radio daemon as before; the modem's own message
// storage keeps its command, `rilc sms delete-on-sim <record>`.
#include "tasks.h"

#include <platform/device_root.h>

#include <cstdlib>
#include <ctime>

namespace rilc {

namespace {

// The phone service's list pages; it answers at most this many messages a request.
constexpr int kPage = 500;

const Field kMessageFields[] = {
    {"id", "message"},       {"kind", "kind"},   {"address", "from"},  {"time", "sent"},
    {"received", "received"}, {"text", "text"},   {"coding", "coding"}, {"parts", "parts"},
    {"complete", "complete"}, {"read", "read"},   {"reference", "message reference"},
    {"status", "status"},     {"smsc", "service centre"}, {"pdus", "pdus"},
};

const Field kListFields[] = {
    {"id", "message"}, {"kind", "kind"}, {"address", "from"}, {"time", "sent"}, {"text", "text"},
    {"parts", "parts"}, {"complete", "complete"}, {"read", "read"},
};

const Field kDeletedFields[] = {{"id", "deleted message"}};

const Field kCallLogFields[] = {
    {"id", "call"},          {"number", "number"}, {"direction", "direction"}, {"started", "started"},
    {"answered", "answered"}, {"ended", "ended"},   {"how", "how it ended"},   {"fail_cause", "cause"},
};

std::string phone_socket()
{
    const char *env = std::getenv("OMBRIX_PHONE_SOCKET");
    return env && *env ? env : platform_path("/dev/socket/ombrix-phone");
}

// A time in ms since the epoch as local time, "-" for none.
json local_time(const json &ms)
{
    if (!ms.is_number_integer()) return nullptr;
    const std::time_t t = static_cast<std::time_t>(ms.get<long long>() / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
    return b;
}

// One request to the phone service and its answer's response; the exit status otherwise.
class PhoneClient {
  public:
    int connect()
    {
        std::string error;
        if (!c_.open(phone_socket(), error))
            return fail(exits::kNoDaemon, "the phone service is not running (" + phone_socket() + ")");
        return exits::kOk;
    }
    int request(const TaskContext &ctx, const char *name, const json &data, json &response)
    {
        const json req = {{"id", next_id_++}, {"request", name}, {"data", data}};
        if (!c_.send_line(req.dump())) return fail(exits::kNoDaemon, "the phone service closed the connection");
        const double seconds = ctx.options().timeout.value_or(30.0);
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
        for (;;) {
            std::string line;
            switch (c_.next_line(line, deadline)) {
            case Connection::Read::Closed: return fail(exits::kNoDaemon, "the phone service closed the connection");
            case Connection::Read::TimedOut: return fail(exits::kTimedOut, std::string("no answer to ") + name + " in time");
            case Connection::Read::Line: break;
            }
            json j = json::parse(line, nullptr, false);
            if (j.is_discarded() || !j.is_object() || j.value("id", json()) != req["id"]) continue;
            if (j.value("error", "") != "OK")
                return fail(exits::kRefused, std::string(name) + ": " + j.value("error", "?") + ": " + j.value("message", ""));
            response = j.value("response", json());
            return exits::kOk;
        }
    }

  private:
    Connection c_;
    long next_id_ = 1;
};

json message_view(json v)
{
    v["received"] = local_time(v.value("received_at", json()));
    v.erase("received_at");
    const int parts = v.value("parts", 1);
    if (parts > 1) v["parts"] = std::to_string(v.value("parts_have", 0)) + " of " + std::to_string(parts);
    else v.erase("parts");
    v.erase("parts_have");
    return v;
}

int run_list(TaskContext &ctx, const std::vector<std::string> &args)
{
    bool unread = false;
    for (const std::string &a : args) {
        if (a != "--unread") return fail(exits::kUsage, "usage: rilc sms list [--unread]");
        unread = true;
    }
    PhoneClient phone;
    if (int rc = phone.connect(); rc != exits::kOk) return rc;
    json all = json::array();
    long long after = 0;
    for (;;) {
        json page;
        if (int rc = phone.request(ctx, "LIST_MESSAGES", {{"unread", unread}, {"after", after}, {"limit", kPage}}, page);
            rc != exits::kOk)
            return rc;
        if (!page.contains("messages") || !page["messages"].is_array()) break;
        for (json &m : page["messages"]) {
            after = m.value("id", after);
            all.push_back(message_view(std::move(m)));
        }
        if (!page.value("more", false)) break;
    }
    ctx.print_list(kListFields, all, unread ? "no unread messages" : "no messages");
    return exits::kOk;
}

bool message_id(const std::vector<std::string> &args, long long &id)
{
    int v = 0;
    if (args.size() != 1 || !parse_int_arg(args[0], v) || v < 1) return false;
    id = v;
    return true;
}

int run_read_or_delete(TaskContext &ctx, const std::string &sub, const std::vector<std::string> &args)
{
    long long id = 0;
    if (!message_id(args, id)) return fail(exits::kUsage, "usage: rilc sms " + sub + " <id>  (the id sms list shows)");
    PhoneClient phone;
    if (int rc = phone.connect(); rc != exits::kOk) return rc;
    json response;
    if (int rc = phone.request(ctx, sub == "read" ? "READ_MESSAGE" : "DELETE_MESSAGE", {{"id", id}}, response);
        rc != exits::kOk)
        return rc;
    if (sub == "read") ctx.print(kMessageFields, message_view(response));
    else ctx.print(kDeletedFields, response);
    return exits::kOk;
}

// The same command of the radio daemon's area, which serves every other form. The store's forms
// need only the phone service, so the daemon is connected to here, for the forms that go to it.
int run_area_task(std::span<const TaskCommand> area, const char *name, TaskContext &ctx, const std::vector<std::string> &args)
{
    for (const TaskCommand &t : area) {
        if (std::string(t.name) != name) continue;
        Connection rild;
        std::string error;
        if (!rild.open(ctx.options().socket, error))
            return fail(rild.permission_refused() ? exits::kPermission : exits::kNoDaemon, error);
        TaskContext radio(rild, ctx.options());
        if (ctx.captured() != nullptr) radio.capture(ctx.captured());
        return t.run(radio, args);
    }
    return fail(exits::kUsage, std::string("no task called ") + name);
}

int run_sms(TaskContext &ctx, const std::vector<std::string> &args)
{
    const std::string sub = args.empty() ? "" : args[0];
    const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (sub == "list") return run_list(ctx, rest);
    if (sub == "read" || sub == "delete") return run_read_or_delete(ctx, sub, rest);
    if (sub == "delete-on-sim") {
        std::vector<std::string> on_sim = {"delete"};
        on_sim.insert(on_sim.end(), rest.begin(), rest.end());
        return run_area_task(sms_tasks(), "sms", ctx, on_sim);
    }
    return run_area_task(sms_tasks(), "sms", ctx, args);
}

int run_calls(TaskContext &ctx, const std::vector<std::string> &args)
{
    if (args.empty() || args[0] != "log") return run_area_task(voice_tasks(), "calls", ctx, args);
    int limit = 100;
    if (args.size() > 2 || (args.size() == 2 && (!parse_int_arg(args[1], limit) || limit < 1 || limit > 10000)))
        return fail(exits::kUsage, "usage: rilc calls log [<how many>]  (1 to 10000, the latest first; 100)");
    PhoneClient phone;
    if (int rc = phone.connect(); rc != exits::kOk) return rc;
    json response;
    if (int rc = phone.request(ctx, "CALL_LOG", {{"limit", limit}}, response); rc != exits::kOk) return rc;
    json calls = json::array();
    for (const json &c : response.value("calls", json::array())) {
        calls.push_back({{"id", c.value("id", 0)},
                         {"number", c.value("number", "")},
                         {"direction", c.value("direction", "")},
                         {"started", local_time(c.value("started_at", json()))},
                         {"answered", local_time(c.value("answered_at", json()))},
                         {"ended", local_time(c.value("ended_at", json()))},
                         {"how", c.value("ended", json())},
                         {"fail_cause", c.value("fail_cause", json())}});
    }
    ctx.print_list(kCallLogFields, calls, "no calls logged");
    return exits::kOk;
}

const TaskCommand kStoreTasks[] = {
    {"sms", "sms list [--unread] | read <id> | delete <id> | delete-on-sim <record>",
     "messages the phone service keeps: list them, read one (marks it read), delete one; delete one on the SIM",
     run_sms, nullptr, true},
    {"calls", "calls log [<how many>]", "the phone service's call log, the latest first", run_calls, nullptr, true},
};

}  // namespace

std::span<const TaskCommand> store_tasks() { return kStoreTasks; }

}  // namespace rilc

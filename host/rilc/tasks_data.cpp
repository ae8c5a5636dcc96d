// rilc connect / disconnect / data / screen: the packet data call, the data call list and the
// screen state. The password given to "connect" (or read from standard input for "-") is sent
// to the daemon and never printed.
#include "tasks.h"

#include <cutils/properties.h>

namespace rilc {

namespace {

// The daemon's authentication types of RIL_REQUEST_SETUP_DATA_CALL.
const EnumName kAuthNames[] = {{0, "none"}, {1, "pap"}, {2, "chap"}, {3, "pap or chap"}};
const EnumName kActiveNames[] = {{0, "inactive"}, {1, "active"}};

const Field kConnectFields[] = {
    {"cid", "context"},
    {"interface", "interface"},
    {"address", "address"},
    {"dns1", "dns"},
    {"dns2", "dns (second)"},
};

const Field kDataCallFields[] = {
    {"cid", "context"}, {"active", "state", kActiveNames}, {"type", "type"}, {"apn", "apn"}, {"address", "address"},
};

// run_disconnect and run_screen each fill one of these keys; print leaves out the other.
const Field kStateFields[] = {{"data_call", "data call"}, {"screen", "screen"}};

std::string property(const char *key)
{
    // PROPERTY_VALUE_MAX is the most property_get writes, terminator included.
    char value[PROPERTY_VALUE_MAX];
    property_get(key, value, "");
    return value;
}

// pppd's exit codes, as the PPP service sets them, in words.
struct PppExit {
    int code;
    const char *cause;
};
const PppExit kPppExits[] = {
    {2, "the PPP service has no usable data port (no port configured)"},
    {7, "the data port is unusable (the PPP service cannot open it)"},
    {8, "the network refused the connection (no service for it)"},
    {10, "no service: the network did not answer the PPP service"},
    {16, "the link was lost (the network or the data port hung up)"},
    {19, "the network refused the credentials (user name or password)"},
};

std::string ppp_failure(const std::string &exit_code)
{
    int code = 0;
    if (!parse_int_arg(exit_code, code)) return "";
    for (const PppExit &e : kPppExits)
        if (e.code == code) return std::string(e.cause) + ", PPP exit code " + exit_code;
    return "the PPP service ended with exit code " + exit_code;
}

int run_connect(TaskContext &ctx, const std::vector<std::string> &typed)
{
    std::vector<std::string> args = typed;
    const size_t password[] = {2};
    if (!read_secret_args(args, password)) return exits::kUsage;
    const char *usage = "usage: rilc connect <apn> [<user> <password> [<auth 0-3>]]";
    if (args.empty() || args.size() == 2 || args.size() > 4) return fail(exits::kUsage, usage);
    int auth = 0;
    if (args.size() == 4 && (!parse_int_arg(args[3], auth) || enum_name(kAuthNames, auth) == nullptr))
        return fail(exits::kUsage, usage);
    // Radio technology (GSM/UMTS), data profile (default), APN, user, password, auth type.
    json data = json::array({"1", "0", args[0], nullptr, nullptr, std::to_string(auth)});
    if (args.size() >= 3) {
        data[3] = args[1];
        data[4] = args[2];
    }
    // The library clears the PPP service's exit code each time it starts the service and leaves
    // the last one when the link never came up: it tells why. A code that did not change may be
    // left from an earlier call that failed the same way, or this one never started the service.
    const std::string exit_before = property("net.gprs.ppp-exit");
    json answer;
    if (int rc = ctx.request("SETUP_DATA_CALL", data, answer); rc != exits::kOk) {
        const std::string exit_after = property("net.gprs.ppp-exit");
        if (const std::string why = ppp_failure(exit_after); rc == exits::kRefused && !why.empty())
            fail(rc, "the data call failed: " + why +
                         (exit_after == exit_before ? " (unchanged since before this call)" : ""));
        return rc;
    }
    json record = json::object();
    if (answer.is_array() && answer.size() >= 3) {
        record["cid"] = answer[0];
        record["interface"] = answer[1];
        record["address"] = answer[2];
    }
    // The link's DNS servers are what the PPP service published.
    record["dns1"] = property("net.ppp0.dns1");
    record["dns2"] = property("net.ppp0.dns2");
    ctx.print(kConnectFields, record);
    return exits::kOk;
}

int run_disconnect(TaskContext &ctx, const std::vector<std::string> &args)
{
    if (!args.empty()) return fail(exits::kUsage, "usage: rilc disconnect");
    if (int rc = ctx.request("DEACTIVATE_DATA_CALL", json::array({"1"})); rc != exits::kOk) return rc;
    ctx.print(kStateFields, {{"data_call", "disconnected"}});
    return exits::kOk;
}

int run_data(TaskContext &ctx, const std::vector<std::string> &args)
{
    if (!args.empty()) return fail(exits::kUsage, "usage: rilc data");
    json list;
    if (int rc = ctx.request("DATA_CALL_LIST", nullptr, list); rc != exits::kOk) return rc;
    // An answer that is not an array is treated as an empty list.
    ctx.print_list(kDataCallFields, list.is_array() ? list : json::array(), "no packet data contexts");
    return exits::kOk;
}

int run_screen(TaskContext &ctx, const std::vector<std::string> &args)
{
    if (args.size() != 1 || (args[0] != "on" && args[0] != "off")) return fail(exits::kUsage, "usage: rilc screen on|off");
    const bool on = args[0] == "on";
    // Sent as an integer 1 or 0, where the data call requests above use strings.
    if (int rc = ctx.request("SCREEN_STATE", json::array({on ? 1 : 0})); rc != exits::kOk) return rc;
    ctx.print(kStateFields, {{"screen", on ? "on" : "off"}});
    return exits::kOk;
}

const TaskCommand kDataTasks[] = {
    {"connect", "connect <apn> [<user> <password> [<auth 0-3>]]",
     "set up the packet data call; prints the interface, address and DNS servers", run_connect,
     "auth: 0 none, 1 PAP, 2 CHAP, 3 PAP or CHAP. A password given as - is read from standard\n"
     "input. When the call fails, the PPP service's exit code is told in words (credentials\n"
     "refused, no service, link lost, data port unusable)."},
    {"disconnect", "disconnect", "tear the packet data call down", run_disconnect},
    {"data", "data", "the packet data contexts (the data call list)", run_data},
    {"screen", "screen on|off", "tell the library the screen went on or off", run_screen},
};

}  // namespace

// find_task returns pointers into this table, which static storage keeps valid for the whole run.
std::span<const TaskCommand> data_tasks() { return kDataTasks; }

}  // namespace rilc

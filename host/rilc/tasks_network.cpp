// rilc network, signal, scan, select, nettype, cells: where the modem is registered, the operator
// and the signal, the networks around, choosing one, the preferred radio access, the serving cell;
// and how `rilc listen` words network and restricted-state reports.
#include "tasks.h"
#include "text_checks.h"

#include <cstdio>

namespace rilc {

namespace {

// 27.007 §7.2 registration status.
const EnumName kRegistrationNames[] = {
    {0, "not registered"}, {1, "registered, home"}, {2, "searching"},
    {3, "denied"},         {4, "unknown"},          {5, "registered, roaming"},
};

// The platform's radio technology numbers.
const EnumName kTechnologyNames[] = {
    {0, "unknown"}, {1, "GPRS"}, {2, "EDGE"}, {3, "UMTS"}, {9, "HSDPA"}, {10, "HSUPA"}, {11, "HSPA"},
};

// add_signal computes the numbers 0 to 4 named here.
const EnumName kBarNames[] = {{0, "none"}, {1, "poor"}, {2, "moderate"}, {3, "good"}, {4, "great"}};

const EnumName kSelectionNames[] = {{0, "automatic"}, {1, "manual"}};

// run_nettype accepts exactly the numbers listed here, 0 to 3; a new entry needs its range check
// widened as well.
const EnumName kPreferredTypeNames[] = {
    {0, "GSM/WCDMA, WCDMA preferred"}, {1, "GSM only"}, {2, "WCDMA only"}, {3, "GSM/WCDMA, automatic"}};

const Field kSignalFields[] = {
    {"signal_bars", "signal", kBarNames},
    {"signal_dbm", "signal dBm"},
    {"rssi", "rssi"},
    {"ber", "bit error rate"},
};

// Takes copies of the four signal entries, so kSignalFields has to be defined above, and a field
// added there must be added here too. The keys are those written by add_registration, add_operator
// and add_signal, with "packet_" in front for the second service.
const Field kNetworkFields[] = {
    {"registration", "circuit-switched", kRegistrationNames},
    {"lac", "location area"},
    {"cell", "cell"},
    {"technology", "technology", kTechnologyNames},
    {"packet_registration", "packet-switched", kRegistrationNames},
    {"packet_lac", "packet location area"},
    {"packet_cell", "packet cell"},
    {"packet_technology", "packet technology", kTechnologyNames},
    {"operator", "operator"},
    {"operator_short", "operator short name"},
    {"operator_code", "operator code"},
    kSignalFields[0],
    kSignalFields[1],
    kSignalFields[2],
    kSignalFields[3],
};

const Field kScanFields[] = {
    {"operator", "operator"},
    {"operator_short", "short name"},
    {"operator_code", "code"},
    {"status", "status"},
};

const Field kSelectionFields[] = {
    {"selection", "selection", kSelectionNames},
    {"operator", "operator"},
    {"operator_code", "operator code"},
};

const Field kPreferredTypeFields[] = {{"preferred_type", "preferred network type", kPreferredTypeNames}};

const Field kCellFields[] = {{"cid", "cell"}, {"rssi", "rssi"}};

// A scan waits for the modem's search of every band (up to 180 s), a manual selection for its
// registration attempt and the automatic fallback, each of which may search (up to 120 s).
constexpr double kScanSeconds = 200.0;
constexpr double kSelectSeconds = 130.0;

// Entry i of a string array answer, or null.
json entry(const json &answer, size_t i) { return answer.is_array() && i < answer.size() ? answer[i] : json(nullptr); }

// The library reports numbers as decimal text: as numbers they print with their names.
json number_of(const json &v)
{
    // "5" becomes 5 and prints as "5 (registered, roaming)". Null, and text that is not a whole
    // decimal int, pass through unchanged.
    int n = 0;
    if (v.is_string() && parse_int_arg(v.get<std::string>(), n)) return n;
    return v;
}

// 27.007 §8.5: rssi 0..31 is -113 dBm in steps of 2, 99 is unknown; bars as phones show them.
void add_signal(json &record, const json &answer)
{
    const json rssi = entry(answer, 0);
    record["rssi"] = rssi;
    record["ber"] = entry(answer, 1);
    // Anything but an integer, such as the null from a short answer, is taken as 99, so the dBm
    // value is null and the bars are 0.
    const int asu = rssi.is_number_integer() ? rssi.get<int>() : 99;
    // An rssi of 17 gives -113 + 34 = -79 dBm; outside 0 to 31 the value is null and prints as
    // "-".
    record["signal_dbm"] = asu >= 0 && asu <= 31 ? json(-113 + 2 * asu) : json(nullptr);
    // The first test that holds decides: up to 2, or 99, gives 0 bars; from 12 upward gives 4, 8
    // to 11 gives 3, 5 to 7 gives 2, and 3 or 4 gives 1. The 99 has to be caught first, or an
    // unknown signal would show as great.
    record["signal_bars"] = asu <= 2 || asu == 99 ? 0 : asu >= 12 ? 4 : asu >= 8 ? 3 : asu >= 5 ? 2 : 1;
}

// The prefix lets two answers of the same shape share one record: "packet_" makes
// packet_registration, packet_lac and so on. Status and technology become numbers because
// kNetworkFields names their values; area and cell stay as the library gave them.
void add_registration(json &record, const json &answer, const std::string &prefix)
{
    record[prefix + "registration"] = number_of(entry(answer, 0));
    record[prefix + "lac"] = entry(answer, 1);
    record[prefix + "cell"] = entry(answer, 2);
    record[prefix + "technology"] = number_of(entry(answer, 3));
}

void add_operator(json &record, const json &answer)
{
    record["operator"] = entry(answer, 0);
    record["operator_short"] = entry(answer, 1);
    record["operator_code"] = entry(answer, 2);
}

// Registration of both services and the operator into `record`.
int read_registration(TaskContext &ctx, json &record)
{
    json cs, ps, op;
    if (int rc = ctx.request("REGISTRATION_STATE", nullptr, cs); rc != exits::kOk) return rc;
    if (int rc = ctx.request("GPRS_REGISTRATION_STATE", nullptr, ps); rc != exits::kOk) return rc;
    if (int rc = ctx.request("OPERATOR", nullptr, op); rc != exits::kOk) return rc;
    add_registration(record, cs, "");
    add_registration(record, ps, "packet_");
    add_operator(record, op);
    return exits::kOk;
}

int run_network(TaskContext &ctx, const std::vector<std::string> &args)
{
    if (!args.empty()) return fail(exits::kUsage, "usage: rilc network");
    json record = json::object(), signal;
    if (int rc = read_registration(ctx, record); rc != exits::kOk) return rc;
    if (int rc = ctx.request("SIGNAL_STRENGTH", nullptr, signal); rc != exits::kOk) return rc;
    add_signal(record, signal);
    ctx.print(kNetworkFields, record);
    return exits::kOk;
}

// The network view without the signal: the library follows every signal answer with a network
// state report, so whatever reads the registration again on such a report must not ask for the
// signal, or it never stops (the monitor, a followed listen).
int run_registration(TaskContext &ctx, const std::vector<std::string> &args)
{
    if (!args.empty()) return fail(exits::kUsage, "usage: rilc registration");
    json record = json::object();
    if (int rc = read_registration(ctx, record); rc != exits::kOk) return rc;
    ctx.print(std::span<const Field>(kNetworkFields).first(std::size(kNetworkFields) - std::size(kSignalFields)), record);
    return exits::kOk;
}

int run_signal(TaskContext &ctx, const std::vector<std::string> &args)
{
    if (!args.empty()) return fail(exits::kUsage, "usage: rilc signal");
    json signal;
    if (int rc = ctx.request("SIGNAL_STRENGTH", nullptr, signal); rc != exits::kOk) return rc;
    json record = json::object();
    add_signal(record, signal);
    ctx.print(kSignalFields, record);
    return exits::kOk;
}

int run_scan(TaskContext &ctx, const std::vector<std::string> &args)
{
    if (!args.empty()) return fail(exits::kUsage, "usage: rilc scan");
    // Goes to stderr, so the list on stdout can be piped without this line.
    if (!ctx.json_out()) std::fprintf(stderr, "scanning (this can take minutes)...\n");
    json answer;
    if (int rc = ctx.request("QUERY_AVAILABLE_NETWORKS", nullptr, answer, kScanSeconds); rc != exits::kOk) return rc;
    json networks = json::array();
    // The answer is one flat array with four entries to a network: name, short name, code, status.
    // Of 10 entries the loop makes two networks and drops the last two entries; an answer that is
    // no array gives an empty list.
    for (size_t i = 0; answer.is_array() && i + 3 < answer.size(); i += 4) {
        json n = json::object();
        add_operator(n, json::array({answer[i], answer[i + 1], answer[i + 2]}));
        n["status"] = answer[i + 3];
        networks.push_back(n);
    }
    ctx.print_list(kScanFields, networks, "no networks found");
    return exits::kOk;
}

// "26201" or "262-01": country and network code, 5 or 6 digits.
bool operator_code(const std::string &text, std::string &code)
{
    code = text.size() > 3 && text[3] == '-' ? text.substr(0, 3) + text.substr(4) : text;
    return is_operator_code(code);
}

// The selection mode and the operator as the modem has them now, printed.
int show_selection(TaskContext &ctx, json &record)
{
    json mode, op;
    if (int rc = ctx.request("QUERY_NETWORK_SELECTION_MODE", nullptr, mode); rc != exits::kOk) return rc;
    if (int rc = ctx.request("OPERATOR", nullptr, op); rc != exits::kOk) return rc;
    record = {{"selection", entry(mode, 0)}};
    add_operator(record, op);
    ctx.print(kSelectionFields, record);
    return exits::kOk;
}

int run_select(TaskContext &ctx, const std::vector<std::string> &args)
{
    const char *usage = "usage: rilc select auto|<mcc-mnc>";
    if (args.size() > 1) return fail(exits::kUsage, usage);
    json record;
    if (args.empty()) return show_selection(ctx, record);
    std::string code;
    if (args[0] != "auto" && !operator_code(args[0], code))
        return fail(exits::kUsage, usage + std::string(" (5 or 6 digits)"));
    json ignored;
    const int rc = args[0] == "auto"
                       ? ctx.request("SET_NETWORK_SELECTION_AUTOMATIC", nullptr, ignored, kSelectSeconds)
                       : ctx.request("SET_NETWORK_SELECTION_MANUAL", code, ignored, kSelectSeconds);
    if (rc != exits::kOk) return rc;
    if (int shown = show_selection(ctx, record); shown != exits::kOk) return shown;
    // A network that refuses the registration leaves the modem in automatic selection (the
    // library falls back so that it is not left without service) and the request succeeds: only
    // the mode read afterwards tells that the choice was not taken.
    if (args[0] != "auto" && record["selection"] != 1)
        return fail(exits::kRefused, "the network " + code + " was not taken: the modem went back to automatic selection");
    return exits::kOk;
}

int run_nettype(TaskContext &ctx, const std::vector<std::string> &args)
{
    int type = 0;
    // The parse comes first, so `type` holds the typed number by the time its range is tested.
    if (args.size() > 1 || (args.size() == 1 && (!parse_int_arg(args[0], type) || type < 0 || type > 3)))
        return fail(exits::kUsage, "usage: rilc nettype [0|1|2|3]");
    if (args.size() == 1) {
        if (int rc = ctx.request("SET_PREFERRED_NETWORK_TYPE", json::array({type})); rc != exits::kOk) return rc;
    }
    json answer;
    // Runs after a set as well, so the printed type is the one read back.
    if (int rc = ctx.request("GET_PREFERRED_NETWORK_TYPE", nullptr, answer); rc != exits::kOk) return rc;
    ctx.print(kPreferredTypeFields, {{"preferred_type", entry(answer, 0)}});
    return exits::kOk;
}

int run_cells(TaskContext &ctx, const std::vector<std::string> &args)
{
    if (!args.empty()) return fail(exits::kUsage, "usage: rilc cells");
    json cells;
    if (int rc = ctx.request("GET_NEIGHBORING_CELL_IDS", nullptr, cells); rc != exits::kOk) return rc;
    ctx.print_list(kCellFields, cells.is_array() ? cells : json::array(), "no cell known");
    return exits::kOk;
}

// The data goes unread: the text only points to the command that fetches the new state. The
// parameter is there to fit ReportView's function type.
std::string describe_network_state(const json &)
{
    return "registration, operator or signal may have changed (rilc network shows them)";
}

// The platform's restricted state bits.
std::string describe_restricted_state(const json &data)
{
    const json bits = entry(data, 0);
    // Answers "?" instead of nothing, because describe_report treats an empty description as none.
    if (!bits.is_number_integer()) return "?";
    const int b = bits.get<int>();
    std::string text;
    // 0x14 has both bits and gives "0x14 (circuit-switched services and packet-switched services
    // restricted)"; 0 gives "0x00 (nothing restricted)".
    if (b & 0x04) text += "circuit-switched services";
    if (b & 0x10) text += std::string(text.empty() ? "" : " and ") + "packet-switched services";
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned>(b));
    return std::string(hex) + " (" + (text.empty() ? "nothing restricted" : text + " restricted") + ")";
}

const TaskCommand kNetworkTasks[] = {
    {"network", "network", "registration for both services, operator and signal", run_network},
    {"registration", "registration", "registration for both services and operator, without the signal", run_registration,
     "The network view without its signal query. The library follows every signal answer with a\n"
     "network state report, so a script that reads the registration again on each such report\n"
     "uses this task, or it would make the report it waits for itself."},
    {"signal", "signal", "signal strength as bars, dBm and the modem's numbers", run_signal},
    {"scan", "scan", "the networks the modem can see (takes up to minutes)", run_scan,
     "The modem searches every band; rilc waits up to 200 s for its list unless --timeout says\n"
     "otherwise."},
    {"select", "select [auto|<mcc-mnc>]", "network selection: show, automatic, or manual", run_select},
    {"nettype", "nettype [0|1|2|3]", "the preferred network type: show or set", run_nettype,
     "0 GSM/WCDMA with WCDMA preferred, 1 GSM only, 2 WCDMA only, 3 GSM/WCDMA automatic."},
    {"cells", "cells", "the cell the modem is camped on", run_cells},
};

const ReportView kNetworkReports[] = {
    {"RESPONSE_NETWORK_STATE_CHANGED", describe_network_state},
    {"RESTRICTED_STATE_CHANGED", describe_restricted_state},
};

}  // namespace

std::span<const TaskCommand> network_tasks() { return kNetworkTasks; }
std::span<const ReportView> network_reports() { return kNetworkReports; }

}  // namespace rilc

// rilc sms, smsc, cb: sending text messages, deleting one on the SIM, the storage state, the
// service centre, cell broadcast channels; and the decoded view of incoming messages for listen.
#include "sms_pdu.h"
#include "tasks.h"
#include "text_checks.h"

#include <ctime>
#include <iostream>
#include <iterator>
#include <unistd.h>

namespace rilc {

namespace {

// Sends and decodes text messages, reads or sets the service centre, and manages cell broadcast
// channels. run_sms and run_cb pick the action from the first word, check the arguments and pass
// JSON to the radio. Outgoing text is encoded into all its parts before the first is sent.
// Incoming messages take the other direction: decode_pdu unpacks them and decoded_json shapes the
// record, both for the decode command and for decoded_sms_report, whose records go with the fields
// from decoded_sms_fields.
const Field kSentFields[] = {
    {"part", "part"},
    {"parts", "of"},
    {"encoding", "encoding"},
    {"reference", "message reference"},
};

const EnumName kReportStatusNames[] = {
    {0, "received by the recipient"},
    {1, "forwarded, delivery not confirmed"},
    {2, "replaced by the centre"},
};

const Field kDecodedFields[] = {
    {"type", "type"},
    {"from", "from"},
    {"to", "to"},
    {"smsc", "service centre"},
    {"time", "time"},
    {"text", "text"},
    {"encoding", "encoding"},
    {"reference", "message reference"},
    {"status", "status", kReportStatusNames},
    {"part", "part"},
    {"parts", "of"},
};

const Field kSmscFields[] = {{"smsc", "service centre"}};

const Field kBroadcastFields[] = {
    {"fromServiceId", "from channel"},
    {"toServiceId", "to channel"},
    {"fromCodeScheme", "from coding scheme"},
    {"toCodeScheme", "to coding scheme"},
    {"selected", "selected"},
};

// Leaves out what a message does not have instead of printing placeholders: a negative reference
// or status, an empty time and a part count of zero mean absent. A status report carries no text,
// so text and encoding are dropped for it.
json decoded_json(const DecodedSms &d)
{
    json out = {{"type", d.type}};
    // A delivered message names its sender; for the other types the address is the recipient.
    out[d.type == "deliver" ? "from" : "to"] = d.address;
    out["smsc"] = d.smsc;
    if (!d.time.empty()) out["time"] = d.time;
    if (d.type != "status-report") {
        out["text"] = d.text;
        out["encoding"] = d.encoding;
    }
    if (d.reference >= 0) out["reference"] = d.reference;
    if (d.status >= 0) out["status"] = d.status;
    if (d.parts > 0) {
        out["part"] = d.part;
        out["parts"] = d.parts;
    }
    return out;
}

// Takes the arguments by value because the -r flag is removed from them, after which the number is
// at 0 and the text starts at 1.
int run_send(TaskContext &ctx, std::vector<std::string> args)
{
    const bool report = !args.empty() && args[0] == "-r";
    if (report) args.erase(args.begin());
    if (args.size() < 2) return fail(exits::kUsage, "usage: rilc sms send [-r] <number> <text>|-");
    std::string text = args[1];
    // Words that the shell split are joined again with single spaces, so unquoted text works,
    // though runs of spaces are lost.
    for (size_t i = 2; i < args.size(); ++i) text += " " + args[i];
    // A dash means standard input only when it is the whole text; "- hello" is sent as typed.
    if (args.size() == 2 && text == "-") {
        // The text from standard input, as a pipe or a file gives it, without its last end of line.
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        if (!text.empty() && text.back() == '\n') text.pop_back();
        // Handles a CRLF ending: "hi\r\n" becomes "hi". Only one line end is removed, so "hi\n\n"
        // keeps its first newline.
        if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    std::string error;
    // Parts of one text share a reference; texts sent one after another differ in it.
    const auto reference = static_cast<std::uint8_t>((getpid() ^ std::time(nullptr)) & 0xFF);
    // The whole text is encoded here, so one that cannot be encoded is refused before any part has
    // gone out.
    std::optional<SubmitParts> parts = encode_submit(args[0], text, report, reference, error);
    if (!parts) return fail(exits::kUsage, error);
    // Parts go out in order, each printed once it is accepted. A failure stops the loop but cannot
    // recall earlier parts: if the second of three fails, the first is already sent and the third
    // is not tried.
    for (size_t i = 0; i < parts->tpdus.size(); ++i) {
        json response;
        // No service centre: the library sends the modem's default one.
        if (int rc = ctx.request("SEND_SMS", json::array({nullptr, parts->tpdus[i]}), response); rc != exits::kOk)
            return rc;
        ctx.print(kSentFields, {{"part", i + 1},
                                {"parts", parts->tpdus.size()},
                                {"encoding", parts->encoding},
                                {"reference", response.value("messageRef", -1)}});
    }
    return exits::kOk;
}

// Shared by `rilc smsc` and `rilc sms smsc`. After setting an address it reads the address back,
// so the output is what the modem holds and not a copy of what was typed.
int run_smsc_with(TaskContext &ctx, const std::vector<std::string> &args)
{
    if (args.size() > 1) return fail(exits::kUsage, "usage: rilc smsc [<address>]");
    if (args.size() == 1) {
        if (const std::string why = smsc_refusal(args[0]); !why.empty()) return fail(exits::kRefused, why);
        if (int rc = ctx.request("SET_SMSC_ADDRESS", args[0]); rc != exits::kOk) return rc;
    }
    json address;
    if (int rc = ctx.request("GET_SMSC_ADDRESS", nullptr, address); rc != exits::kOk) return rc;
    ctx.print(kSmscFields, {{"smsc", address}});
    return exits::kOk;
}

int run_sms(TaskContext &ctx, const std::vector<std::string> &args)
{
    const std::string sub = args.empty() ? "" : args[0];
    // Without the check for an empty list, begin() + 1 would point past the end.
    const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (sub == "send") return run_send(ctx, rest);
    if (sub == "smsc") return run_smsc_with(ctx, rest);
    int value = 0;
    if (sub == "delete" && rest.size() == 1 && parse_int_arg(rest[0], value) && value >= 1)
        return ctx.request("DELETE_SMS_ON_SIM", json::array({value}));
    if (sub == "memory" && rest.size() == 1 && (rest[0] == "full" || rest[0] == "available"))
        return ctx.request("REPORT_SMS_MEMORY_STATUS", json::array({rest[0] == "available" ? 1 : 0}));
    // Decoding happens in this process and sends nothing to the radio.
    if (sub == "decode" && rest.size() == 1) {
        std::optional<DecodedSms> d = decode_pdu(rest[0]);
        if (!d) return fail(exits::kUsage, "not a message PDU (service centre field first)");
        ctx.print(kDecodedFields, decoded_json(*d));
        return exits::kOk;
    }
    return fail(exits::kUsage, "usage: rilc sms send [-r] <number> <text>|- | smsc [<address>] | delete-on-sim <record> | "
                               "memory full|available | decode <pdu>");
}

// "4352" or "4352-4356" within [0, max].
bool parse_range(const std::string &text, int max, int &from, int &to)
{
    const size_t dash = text.find('-');
    // Without a dash the substring is the whole text, and `to` then equals `from`: "4352" gives
    // the range 4352 to 4352.
    if (!parse_int_arg(text.substr(0, dash), from)) return false;
    to = from;
    if (dash != std::string::npos && !parse_int_arg(text.substr(dash + 1), to)) return false;
    // A reversed range such as 5-3 is refused. The outputs have been written by then, so a caller
    // must not use them after a false result.
    return from >= 0 && from <= to && to <= max;
}

int run_cb(TaskContext &ctx, const std::vector<std::string> &args)
{
    const std::string sub = args.empty() ? "list" : args[0];
    if (sub == "list" && args.size() <= 1) {
        json records;
        if (int rc = ctx.request("GSM_GET_BROADCAST_SMS_CONFIG", nullptr, records); rc != exits::kOk) return rc;
        ctx.print_list(kBroadcastFields, records, "no channels");
        return exits::kOk;
    }
    if ((sub == "on" || sub == "off") && args.size() == 1)
        return ctx.request("GSM_SMS_BROADCAST_ACTIVATION", json::array({sub == "on" ? 0 : 1}));
    // When no schemes are given the defaults stand, so the record covers coding schemes 0 to 255.
    int fromId = 0, toId = 0, fromScheme = 0, toScheme = 255;
    if ((sub == "add" || sub == "remove") && (args.size() == 2 || args.size() == 3) &&
        parse_range(args[1], 65535, fromId, toId) && (args.size() == 2 || parse_range(args[2], 255, fromScheme, toScheme))) {
        // Adding and removing send the same record and differ only in `selected`, 1 or 0.
        const json record = {{"fromServiceId", fromId},       {"toServiceId", toId},
                             {"fromCodeScheme", fromScheme}, {"toCodeScheme", toScheme},
                             {"selected", sub == "add" ? 1 : 0}};
        return ctx.request("GSM_SET_BROADCAST_SMS_CONFIG", json::array({record}));
    }
    return fail(exits::kUsage, "usage: rilc cb [list | add <channels> [<schemes>] | remove <channels> [<schemes>] | "
                               "on | off]  (channels 0-65535, schemes 0-255, one number or a range a-b)");
}

int run_smsc(TaskContext &ctx, const std::vector<std::string> &args) { return run_smsc_with(ctx, args); }

const TaskCommand kSmsTasks[] = {
    {"sms", "sms send [-r] <number> <text>|- | delete-on-sim <record> | memory full|available | decode <pdu>",
     "send a text (-: read from standard input; -r: with a delivery report), delete a message on the SIM, tell the storage state", run_sms},
    {"smsc", "smsc [<address>]", "the service centre address; set it", run_smsc},
    {"cb", "cb [list | add <channels> [<schemes>] | remove <channels> | on | off]",
     "cell broadcast channels; broadcast indications on or off", run_cb},
};

}  // namespace

std::span<const TaskCommand> sms_tasks() { return kSmsTasks; }

// Returns null for whatever it can't show as a message: another kind of report, data that is
// missing or not a string, or a PDU that does not decode. Callers have to test for null before
// using the fields.
json decoded_sms_report(const json &unsol)
{
    const std::string name = unsol.value("unsol", "");
    if (name != "RESPONSE_NEW_SMS" && name != "RESPONSE_NEW_SMS_STATUS_REPORT") return nullptr;
    if (!unsol.contains("data") || !unsol["data"].is_string()) return nullptr;
    std::optional<DecodedSms> d = decode_pdu(unsol["data"].get<std::string>());
    return d ? decoded_json(*d) : json(nullptr);
}

std::span<const Field> decoded_sms_fields() { return kDecodedFields; }

}  // namespace rilc

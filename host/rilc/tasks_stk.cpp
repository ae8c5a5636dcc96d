// rilc ussd / rilc stk: USSD sessions, and the SIM toolkit as the platform's toolkit service
// drives it: proactive commands (TS 102 223 BER-TLV hex) shown decoded, envelopes and terminal
// responses built as that service builds them. The toolkit screen last shown is kept in a small
// file under the device root (or the user's runtime directory), so that the next command answers
// it correctly.
#include "sms_pdu.h"
#include "tasks.h"
#include "text_checks.h"

#include <platform/host_testing.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace rilc {

namespace {

using Clock = std::chrono::steady_clock;

// Gives a fixed point in time, not a duration, so several waits against one deadline share a
// single allowance. A timeout from the options replaces the caller's default. The steady clock
// keeps changes of the wall clock from moving it.
Clock::time_point deadline_of(const TaskContext &ctx, double default_seconds)
{
    const double s = ctx.options().timeout ? *ctx.options().timeout : default_seconds;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// ---- text ------------------------------------------------------------------------------------

std::string hex_lower(const std::string &bytes)
{
    std::string hex;
    // Reading the bytes as unsigned matters: a negative char would be widened by the format to
    // ffffff81 instead of 81. The buffer holds two digits and the terminating zero.
    for (unsigned char b : bytes) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
    }
    return hex;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An odd number of digits or one bad digit rejects the whole string; an empty string gives an
// empty result, not a failure.
std::optional<std::string> bytes_of_hex(const std::string &hex)
{
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

std::string utf8_of_ucs2(const std::string &bytes)
{
    std::string out;
    // Takes the high byte first, so 00 41 becomes "A". The bound i + 1 leaves out a single byte
    // left over at the end.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        utf8_append(out, static_cast<unsigned char>(bytes[i]) << 8 | static_cast<unsigned char>(bytes[i + 1]));
    return out;
}

// UTF-8 to UTF-16 big-endian with a byte order mark, as Java's getBytes("UTF-16") gives it.
std::optional<std::string> utf16_with_mark(const std::string &utf8)
{
    std::string out = "\xFE\xFF";
    // The lead byte decides how many bytes make up the character, and the size checks keep a
    // sequence cut off at the end from being read past it. For C3 A9, 3 shifted left by 6 is C0,
    // and with 29 from the second byte that gives E9, written as 00 E9.
    for (size_t i = 0; i < utf8.size();) {
        const unsigned c = static_cast<unsigned char>(utf8[i]);
        unsigned u;
        size_t n;
        if (c < 0x80) u = c, n = 1;
        else if ((c >> 5) == 6 && i + 1 < utf8.size()) u = ((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F), n = 2;
        else if ((c >> 4) == 14 && i + 2 < utf8.size())
            u = ((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) | (utf8[i + 2] & 0x3F), n = 3;
        else return std::nullopt;  // outside the basic plane, or not UTF-8
        i += n;
        out += static_cast<char>(u >> 8);
        out += static_cast<char>(u & 0xFF);
    }
    return out;
}

// TS 102 223 text: an alpha identifier (UCS2 behind 0x80, else the GSM default alphabet
// unpacked, read as ASCII) or a text string after its coding scheme (08 UCS2, else 8-bit).
std::string alpha_text(const std::string &v)
{
    if (!v.empty() && static_cast<unsigned char>(v[0]) == 0x80) return utf8_of_ucs2(v.substr(1));
    return v;
}
std::string string_text(const std::string &v)
{
    // The first byte is the coding scheme and does not belong to the text, so an empty value must
    // be caught before that byte is read.
    if (v.empty()) return "";
    if ((static_cast<unsigned char>(v[0]) & 0x0C) == 0x08) return utf8_of_ucs2(v.substr(1));
    return v.substr(1);
}

// ---- proactive commands ----------------------------------------------------------------------

const EnumName kCommandTypes[] = {
    {0x13, "send short message"}, {0x21, "display text"}, {0x23, "get input"},
    {0x24, "select item"},        {0x25, "set up menu"},  {-1, "session end"},
};

// The objects of a BER-TLV proactive command, decoded into a record; null when it is not one.
json decode_proactive(const std::string &hex)
{
    std::optional<std::string> bytes = bytes_of_hex(hex);
    // D0 is the tag that opens a proactive command. The size test guarantees a tag and a first
    // length byte.
    if (!bytes || bytes->size() < 2 || static_cast<unsigned char>((*bytes)[0]) != 0xD0) return nullptr;
    const std::string &b = *bytes;
    size_t pos = 1;
    // Reads a length at p and moves p to the start of the value. A first byte of 81 means the
    // length is in the next byte: 81 90 is 144. The result is -1 when the data ends early or the
    // value would run past it, so a result of 0 or more can be cut out without another check
    // against the buffer.
    auto length = [&](size_t &p) -> long {
        if (p >= b.size()) return -1;
        unsigned l = static_cast<unsigned char>(b[p++]);
        if (l == 0x81) {
            if (p >= b.size()) return -1;
            l = static_cast<unsigned char>(b[p++]);
        }
        return p + l <= b.size() ? static_cast<long>(l) : -1;
    };
    const long total = length(pos);
    if (total < 0) return nullptr;
    json r = json::object();
    json items = json::array();
    // The outer length sets the limit for the objects; bytes after it are ignored.
    const size_t end = pos + static_cast<size_t>(total);
    // An object needs at least a tag and a length byte, so a single byte left over ends the loop.
    while (pos + 1 < end) {
        const unsigned tag = static_cast<unsigned char>(b[pos++]) & 0x7F;  // without the comprehension bit
        const long l = length(pos);
        // The lambda checked against the end of the buffer; this also keeps an object from
        // reaching beyond the command that encloses it.
        if (l < 0 || pos + static_cast<size_t>(l) > end) return nullptr;
        const std::string v = b.substr(pos, static_cast<size_t>(l));
        pos += static_cast<size_t>(l);
        // Number, type and qualifier are kept because terminal_response has to repeat them to the
        // card. Details of any other size are skipped, which leaves the type unset and makes the
        // whole decode fail below.
        if (tag == 0x01 && v.size() == 3) {
            r["number"] = static_cast<unsigned char>(v[0]);
            r["type"] = static_cast<unsigned char>(v[1]);
            r["qualifier"] = static_cast<unsigned char>(v[2]);
        } else if (tag == 0x05) {
            r["title"] = alpha_text(v);
        } else if (tag == 0x0F && !v.empty()) {
            // The first byte is the identifier that rilc stk select sends back. It is the card's
            // own number for the item, not its position in the list.
            items.push_back({{"id", static_cast<unsigned char>(v[0])}, {"label", alpha_text(v.substr(1))}});
        } else if (tag == 0x0D) {
            r["text"] = string_text(v);
        } else if (tag == 0x11 && v.size() == 2) {
            r["min_length"] = static_cast<unsigned char>(v[0]);
            r["max_length"] = static_cast<unsigned char>(v[1]);
        }
    }
    // The code that shows or answers a command relies on its type, so objects without command
    // details count as no command.
    if (!r.contains("type")) return nullptr;
    if (!items.empty()) r["items"] = items;
    // For "get input", bit 0x02 of the qualifier asks for UCS2 characters. run_stk_input picks the
    // coding of the answer by this flag.
    if (r["type"] == 0x23) r["ucs2_input"] = (r["qualifier"].get<int>() & 0x02) != 0;
    // The original hex travels with the record so that remember can store it and last_screen can
    // decode it again.
    r["command"] = hex;
    return r;
}

const Field kCommandFields[] = {
    {"type", "toolkit", kCommandTypes},
    {"title", "title"},
    {"text", "text"},
    {"ucs2_input", "UCS2 input"},
    {"min_length", "shortest input"},
    {"max_length", "longest input"},
    {"items", "items"},
};

// JSON output gets the record whole. For reading by eye, the items are removed from a copy and
// printed one to a line, with the identifier that select expects in front.
void print_command(const TaskContext &ctx, const json &record)
{
    if (ctx.json_out() || !record.contains("items")) {
        ctx.print(kCommandFields, record);
        return;
    }
    json without = record;
    without.erase("items");
    ctx.print(kCommandFields, without);
    for (const json &item : record["items"])
        std::printf("  %3d  %s\n", item["id"].get<int>(), item["label"].get<std::string>().c_str());
}

// ---- the screen last shown -------------------------------------------------------------------

// Under the device root when one is set (one stack, one toolkit); otherwise in the user's runtime
// or home directory.
std::string screen_dir()
{
    const std::string root = hostplatform::device_root();
    if (!root.empty()) return root + "/run/rilc";
    // A variable that is set but empty counts as unset, here and for HOME; otherwise the path
    // would start at the file system's root. With neither, the directory is .rilc under the
    // current one.
    if (const char *run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0') return std::string(run) + "/rilc";
    const char *home = std::getenv("HOME");
    return std::string(home != nullptr && *home != '\0' ? home : ".") + "/.rilc";
}

std::string screen_file() { return screen_dir() + "/stk_screen"; }

// Each screen replaces the one before, as one line of hex.
void remember(const std::string &hex)
{
    const std::string dir = screen_dir();
    // Creates the parent first, then the directory, since mkdir makes one level at a time. The
    // paths from screen_dir contain a slash, so rfind finds one. The results are not checked, as
    // both directories normally exist after the first run.
    mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0700);
    mkdir(dir.c_str(), 0700);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything is printed.
    std::ofstream(screen_file(), std::ios::trunc) << hex << "\n";
}

// The proactive command last shown, or the main menu's details when none was.
json last_screen()
{
    std::ifstream in(screen_file());
    std::string hex;
    // A file that is missing, empty or does not decode leads to the default below.
    if (in >> hex) {
        json r = decode_proactive(hex);
        if (!r.is_null()) return r;
    }
    // Type 0x25 makes run_stk_select send an envelope and run_stk_input refuse, which suits a card
    // that waits at its main menu.
    return json{{"number", 1}, {"type", 0x25}, {"qualifier", 0}};
}

// The next toolkit report: shown, remembered, and returned (a session end as type -1). Event
// reports (a message the card sent) are shown and passed over.
int show_next(TaskContext &ctx, json &shown)
{
    static const char *const kNames[] = {"STK_PROACTIVE_COMMAND", "STK_SESSION_END", "STK_EVENT_NOTIFY"};
    // Set once before the loop, so event reports and reports that do not decode use up the waiting
    // time instead of starting it anew.
    const Clock::time_point deadline = deadline_of(ctx, 10.0);
    for (;;) {
        json report;
        bool closed = false;
        if (!ctx.next_report(kNames, deadline, report, &closed))
            return closed ? fail(exits::kNoDaemon, "the radio daemon closed the connection")
                          : fail(exits::kTimedOut, "the toolkit showed nothing in time");
        const std::string name = report.value("unsol", "");
        if (name == "STK_SESSION_END") {
            // A session end is not stored: the file still holds the screen before it, and the next
            // command reads that one.
            shown = json{{"type", -1}};
            ctx.print(kCommandFields, shown);
            return exits::kOk;
        }
        // Data that is not a string, or not a proactive command, is passed over without output and
        // the wait goes on.
        json r = report["data"].is_string() ? decode_proactive(report["data"].get<std::string>()) : json(nullptr);
        if (r.is_null()) continue;
        /* Kept before it is printed: a reader of the output may stop reading early. */
        if (name != "STK_EVENT_NOTIFY") remember(r["command"].get<std::string>());
        print_command(ctx, r);
        // An event needs no answer from the user, so it must not become the stored screen; a later
        // ok or back would then repeat the wrong command details.
        if (name == "STK_EVENT_NOTIFY") continue;
        shown = r;
        return exits::kOk;
    }
}

// TS 102 223 §6.8 terminal response as the platform's toolkit service writes it: the command's
// details, device identities from the terminal to the UICC, the general result, further objects.
std::string terminal_response(const json &screen, int general_result, const std::string &objects = "")
{
    // Built from a list of chars because a qualifier or result of 0 is a zero byte, which would
    // end a C string early. Going back from the default main menu gives 81 03 01 25 00, 82 02 82
    // 81, 83 01 11.
    std::string b = {'\x81', '\x03', static_cast<char>(screen.value("number", 1)), static_cast<char>(screen.value("type", 0)),
                     static_cast<char>(screen.value("qualifier", 0)), '\x82', '\x02', '\x82', '\x81', '\x83', '\x01',
                     static_cast<char>(general_result)};
    return hex_lower(b + objects);
}

// The request must succeed before the wait starts. The record that comes back is dropped, as
// show_next has already printed and, where due, stored it.
int send_and_show(TaskContext &ctx, const char *request, const std::string &hex)
{
    if (int rc = ctx.request(request, hex); rc != exits::kOk) return rc;
    json shown;
    return show_next(ctx, shown);
}

// The item ids of the menu or list last shown, "1, 2, 3"; empty when the item is among them or
// no items are known.
std::string items_without(const json &screen, int item)
{
    if (!screen.contains("items")) return "";
    std::string ids;
    for (const json &i : screen["items"]) {
        if (i.value("id", -1) == item) return "";
        ids += (ids.empty() ? "" : ", ") + std::to_string(i.value("id", -1));
    }
    return ids;
}

int run_stk_select(TaskContext &ctx, int item)
{
    const json screen = last_screen();
    // The card would leave a choice it never offered unanswered: refused from the items shown.
    if (const std::string ids = items_without(screen, item); !ids.empty())
        return fail(exits::kRefused, "item " + std::to_string(item) + " is not among the items shown (" + ids + ")");
    if (screen.value("type", 0) == 0x24)
        return send_and_show(ctx, "STK_SEND_TERMINAL_RESPONSE",
                             terminal_response(screen, 0x00, std::string{'\x90', '\x01', static_cast<char>(item)}));
    // A choice in the main menu is an envelope: MENU SELECTION from the keypad to the UICC.
    const std::string envelope = {'\xD3', '\x07', '\x82', '\x02', '\x01', '\x81', '\x90', '\x01', static_cast<char>(item)};
    return send_and_show(ctx, "STK_SEND_ENVELOPE_COMMAND", hex_lower(envelope));
}

int run_stk_input(TaskContext &ctx, const std::string &text)
{
    const json screen = last_screen();
    // Checked before anything is sent, so text is refused unless the stored screen is a "get
    // input".
    if (screen.value("type", 0) != 0x23) return fail(exits::kUsage, "the toolkit asks no question now (rilc stk menu)");
    std::string value;
    if (screen.value("ucs2_input", false)) {
        std::optional<std::string> ucs2 = utf16_with_mark(text);
        if (!ucs2) return fail(exits::kUsage, "the text must be UTF-8 of the basic plane");
        // The coding scheme byte comes before the byte order mark: "A" becomes 08 FE FF 00 41.
        value = "\x08" + *ucs2;
    } else {
        value = "\x04" + text;
    }
    // A length up to 127 fits the single byte written below; from 128 on it would need the longer
    // 81 form. The count includes the coding byte, which leaves 126 bytes of 8-bit text, or 62
    // UCS2 characters after the mark.
    if (value.size() > 127) return fail(exits::kUsage, "the text is too long");
    const std::string object = std::string{'\x8D', static_cast<char>(value.size())} + value;
    return send_and_show(ctx, "STK_SEND_TERMINAL_RESPONSE", terminal_response(screen, 0x00, object));
}

// Back, until the main menu shows (a session end fetches it again).
int run_stk_menu(TaskContext &ctx)
{
    // Result 0x11 asks the card to go back one step. The stored screen is read again on each turn
    // because show_next may have replaced it. The limit of eight keeps a card that never shows its
    // main menu from holding the command in the loop.
    for (int step = 0; step < 8; ++step) {
        if (int rc = ctx.request("STK_SEND_TERMINAL_RESPONSE", terminal_response(last_screen(), 0x11)); rc != exits::kOk)
            return rc;
        json shown;
        if (int rc = show_next(ctx, shown); rc != exits::kOk) return rc;
        // A session end has type -1 and so takes another turn, as does any screen other than the
        // main menu.
        if (shown.value("type", 0) == 0x25) return exits::kOk;
    }
    return fail(exits::kTimedOut, "the toolkit did not return to its main menu");
}

int run_stk(TaskContext &ctx, const std::vector<std::string> &args)
{
    const char *usage = "usage: rilc stk menu | select <item> | input <text>|- | ok | back";
    if (args.empty()) return fail(exits::kUsage, usage);
    const std::string &what = args[0];
    if (what == "menu" && args.size() == 1) return run_stk_menu(ctx);
    if (what == "select" && args.size() == 2) {
        int item = 0;
        if (!parse_int_arg(args[1], item) || item < 1 || item > 255) return fail(exits::kUsage, "the item is 1 to 255");
        return run_stk_select(ctx, item);
    }
    if (what == "input" && args.size() == 2) {
        // "-" reads the answer from standard input, without echo on a terminal: a hidden answer
        // stays out of the process list.
        std::vector<std::string> answer = {args[1]};
        const size_t typed[] = {0};
        if (!read_secret_args(answer, typed)) return exits::kUsage;
        return run_stk_input(ctx, answer[0]);
    }
    if (what == "ok" && args.size() == 1)
        return send_and_show(ctx, "STK_SEND_TERMINAL_RESPONSE", terminal_response(last_screen(), 0x00));
    if (what == "back" && args.size() == 1)
        return send_and_show(ctx, "STK_SEND_TERMINAL_RESPONSE", terminal_response(last_screen(), 0x11));
    return fail(exits::kUsage, usage);
}

// ---- USSD ------------------------------------------------------------------------------------

const EnumName kUssdTypes[] = {
    {0, "done"},
    {1, "the network asks"},
    {2, "ended by the network"},
    {3, "answered by another client"},
    {4, "not supported"},
    {5, "network time-out"},
};

const Field kUssdFields[] = {
    {"type", "USSD", kUssdTypes},
    {"text", "text"},
};

// RIL_UNSOL_ON_USSD: [type as text, text or null].
json ussd_record(const json &data)
{
    json r = json::object();
    int type = -1;
    // The type arrives as a string of digits. If it is missing or not a number the key stays out,
    // and readers then fall back to -1 or "unknown". The text key is present in either case, with
    // null for no text.
    if (data.is_array() && !data.empty() && data[0].is_string() && parse_int_arg(data[0].get<std::string>(), type))
        r["type"] = type;
    r["text"] = data.is_array() && data.size() > 1 ? data[1] : json(nullptr);
    return r;
}

const Field kCancelFields[] = {
    {"session", "USSD session"},
};

// Shared by rilc ussd cancel and rilc ussd-cancel.
int cancel_ussd(TaskContext &ctx)
{
    if (int rc = ctx.request("CANCEL_USSD"); rc != exits::kOk) return rc;
    ctx.print(kCancelFields, json{{"session", "ended"}});
    return exits::kOk;
}

int run_ussd(TaskContext &ctx, const std::vector<std::string> &args)
{
    if (args.empty()) return fail(exits::kUsage, "usage: rilc ussd <code> [reply...] | cancel");
    if (args.size() == 1 && args[0] == "cancel") return cancel_ussd(ctx);
    static const char *const kNames[] = {"ON_USSD"};
    // The code and every reply are checked before the first is sent.
    for (const std::string &text : args)
        if (const std::string why = ussd_refusal(text); !why.empty()) return fail(exits::kRefused, why);
    for (size_t i = 0; i < args.size(); ++i) {
        if (int rc = ctx.request("SEND_USSD", args[i]); rc != exits::kOk) return rc;
        json report;
        bool closed = false;
        if (!ctx.next_report(kNames, deadline_of(ctx, 30.0), report, &closed))
            return closed ? fail(exits::kNoDaemon, "the radio daemon closed the connection")
                          : fail(exits::kTimedOut, "no answer from the network in time");
        const json r = ussd_record(report["data"]);
        ctx.print(kUssdFields, r);
        if (r.value("type", -1) != 1) return i + 1 == args.size() ? exits::kOk : fail(exits::kRefused, "the session ended before every reply was sent");
    }
    return exits::kOk;
}

int run_ussd_cancel(TaskContext &ctx, const std::vector<std::string> &args)
{
    if (!args.empty()) return fail(exits::kUsage, "usage: rilc ussd-cancel");
    return cancel_ussd(ctx);
}

const TaskCommand kStkTasks[] = {
    {"ussd", "ussd <code> [reply...]", "send a USSD string; print the network's answers, replying to its questions",
     run_ussd},
    {"ussd-cancel", "ussd-cancel", "end the USSD session", run_ussd_cancel},
    {"stk", "stk menu|select <n>|input <text>|-|ok|back",
     "the SIM toolkit: show its menu, choose, answer (-: from standard input), go back",
     run_stk},
};

// A proactive command: its type and texts, then one line per menu item.
std::string describe_toolkit(const json &data)
{
    // An empty string stands for data that is not a proactive command.
    if (!data.is_string()) return "";
    const json r = decode_proactive(data.get<std::string>());
    if (r.is_null()) return "";
    const char *type = enum_name(kCommandTypes, r["type"].get<long>());
    // A type without a name in kCommandTypes is shown as "other", with its texts and items still
    // listed.
    std::string text = std::string("toolkit: ") + (type ? type : "other");
    if (r.contains("title")) text += " \"" + r["title"].get<std::string>() + "\"";
    if (r.contains("text")) text += " \"" + r["text"].get<std::string>() + "\"";
    if (r.contains("items"))
        for (const json &item : r["items"]) {
            char id[16];
            // An identifier is one byte, so at most three digits: newline, four spaces, digits and
            // two spaces make 10 characters, well within the buffer.
            std::snprintf(id, sizeof id, "\n    %3d  ", item["id"].get<int>());
            text += id + item["label"].get<std::string>();
        }
    return text;
}

std::string describe_ussd(const json &data)
{
    const json r = ussd_record(data);
    // A missing type and a number without a name both end up as "unknown".
    const char *type = r.contains("type") ? enum_name(kUssdTypes, r["type"].get<long>()) : nullptr;
    std::string text = std::string("USSD: ") + (type ? type : "unknown");
    if (r["text"].is_string()) text += ": " + r["text"].get<std::string>();
    return text;
}

// Events carry the same encoding as commands, so one function describes both.
const ReportView kStkReports[] = {
    {"STK_PROACTIVE_COMMAND", describe_toolkit},
    {"STK_EVENT_NOTIFY", describe_toolkit},
    {"ON_USSD", describe_ussd},
};

}  // namespace

std::span<const TaskCommand> stk_tasks() { return kStkTasks; }
std::span<const ReportView> stk_reports() { return kStkReports; }

}  // namespace rilc

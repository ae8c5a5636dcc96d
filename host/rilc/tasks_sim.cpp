// rilc sim, pin, puk, pin-change, lock, phonebook, identity: the SIM card and its codes, its
// facility locks, the phonebook read and written through SIM IO as the platform does (EF_ADN,
// 3GPP TS 51.011 §10.5.1), and the modem's identity. PINs, PUKs and passwords typed on the
// command line are never printed.
#include "tasks.h"
#include "text_checks.h"

#include <cutils/properties.h>

#include <cstdio>
#include <string>

namespace rilc {

namespace {

// Turns the SIM command lines into radio requests and prints the answers as records, with labels
// and value names taken from the tables below. Commands that carry a PIN or PUK first ask for the
// card's status, send the code only if the card waits for that kind or its state is unclear, and
// then read the tries left from system properties. The phonebook works on hex records: alpha_text
// and number_text decode them, adn_record builds them, and both directions share one fixed 28-byte
// layout. Results travel as JSON and exit codes, and no state is kept here between commands.
// sim_tasks hands the command table to the rest of the program.
constexpr EnumName kCardStates[] = {{0, "ABSENT"}, {1, "PRESENT"}, {2, "ERROR"}};
constexpr EnumName kPinStates[] = {{0, "UNKNOWN"},  {1, "ENABLED_NOT_VERIFIED"}, {2, "ENABLED_VERIFIED"},
                                   {3, "DISABLED"}, {4, "ENABLED_BLOCKED"},      {5, "ENABLED_PERM_BLOCKED"}};
constexpr EnumName kAppTypes[] = {{0, "UNKNOWN"}, {1, "SIM"}, {2, "USIM"}, {3, "RUIM"}, {4, "CSIM"}};
constexpr EnumName kAppStates[] = {{0, "UNKNOWN"}, {1, "DETECTED"}, {2, "PIN"},
                                   {3, "PUK"},     {4, "SUBSCRIPTION_PERSO"}, {5, "READY"}};
constexpr EnumName kPersoStates[] = {{0, "UNKNOWN"}, {1, "IN_PROGRESS"}, {2, "READY"}, {3, "SIM_NETWORK"}};
constexpr EnumName kLockStates[] = {{0, "unlocked"}, {1, "locked"}};

const Field kSimFields[] = {
    {"card_state", "card", kCardStates},
    {"universal_pin_state", "universal PIN", kPinStates},
    {"num_applications", "applications"},
    {"app_type", "application", kAppTypes},
    {"app_state", "application state", kAppStates},
    {"perso_substate", "personalisation", kPersoStates},
    {"pin1", "PIN", kPinStates},
    {"pin2", "PIN2", kPinStates},
    {"pin_retries", "PIN tries left"},
    {"puk_retries", "PUK tries left"},
};

const Field kCodeFields[] = {
    {"result", "result"},
    {"pin_retries", "PIN tries left"},
    {"puk_retries", "PUK tries left"},
};

const Field kLockFields[] = {
    {"facility", "facility"},
    {"status", "status", kLockStates},
    {"pin_retries", "PIN tries left"},
};

const Field kEntryFields[] = {
    {"index", "location"},
    {"name", "name"},
    {"number", "number"},
};

const Field kIdentityFields[] = {
    {"imei", "IMEI"},
    {"imeisv", "IMEISV"},
    {"imsi", "IMSI"},
    {"baseband", "baseband"},
};

// The counters the library publishes after each PIN operation ("-1" or unset: unknown).
json retry_counter(const char *key)
{
    char value[PROPERTY_VALUE_MAX];
    property_get(key, value, "");
    int n = 0;
    // Unknown becomes null and not 0, because 0 is a real count that means no try is left.
    if (!parse_int_arg(value, n) || n < 0) return nullptr;
    return n;
}

// Reads the properties at the moment of the call, so it has to run after the request whose effect
// it should show; called earlier, it would give the counts from before the attempt. The record is
// taken by value and handed back with both counters added.
json with_retries(json record)
{
    record["pin_retries"] = retry_counter("ril.sim.pin.retry.numbers");
    record["puk_retries"] = retry_counter("ril.sim.puk.retry.numbers");
    return record;
}

// A PIN is 4 to 8 digits, a PUK 8 (3GPP TS 31.101), as the library takes them: a shorter PUK
// would spend one of its tries.
bool is_code(const std::string &s) { return is_pin_text(s); }
bool is_puk(const std::string &s) { return is_puk_text(s); }

// The card-wide fields come straight from the status. The application's fields are added only for
// the entry that the GSM/UMTS index points at, so a card without such an application still prints
// its card state.
int run_sim(TaskContext &ctx, const std::vector<std::string> &args)
{
    if (!args.empty()) return fail(exits::kUsage, "usage: rilc sim");
    json card;
    if (int rc = ctx.request("GET_SIM_STATUS", nullptr, card); rc != exits::kOk) return rc;
    json view = {{"card_state", card.value("card_state", -1)},
                 {"universal_pin_state", card.value("universal_pin_state", 0)},
                 {"num_applications", card.value("num_applications", 0)}};
    const int index = card.value("gsm_umts_subscription_app_index", 8);
    // The index comes from the radio's answer and is checked against the list before use; an index
    // outside it counts as no application.
    if (card.contains("applications") && index >= 0 && index < static_cast<int>(card["applications"].size())) {
        const json &app = card["applications"][static_cast<size_t>(index)];
        for (const char *k : {"app_type", "app_state", "perso_substate", "pin1", "pin2"}) view[k] = app.value(k, 0);
    }
    ctx.print(kSimFields, with_retries(view));
    return exits::kOk;
}

// A PIN operation: the answer, and on a refusal the tries left, which the library published.
int code_request(TaskContext &ctx, const char *request, json data, const char *accepted)
{
    json response;
    // The request comes first and the counters second, so that a wrong PIN shows the tries that
    // remain after it. The record is printed on failure too, and the request's own code is
    // returned either way.
    const int rc = ctx.request(request, data, response);
    json view = with_retries({{"result", rc == exits::kOk ? accepted : "refused"}});
    ctx.print(kCodeFields, view);
    return rc;
}

// The code the card waits for, read from its status before a code is sent: a PIN sent to a card
// that wants its PUK would only be refused as wrong.
enum class CardWants { Unknown, Pin, Puk, Nothing, Personalisation, NoCard, CardError, BlockedForGood };

// Returns an exit code for the status request itself and puts the finding in `wants`. Unknown is a
// normal result with kOk: it stands for an application state that the switch does not name, or for
// a present card with no usable application entry.
int card_wants(TaskContext &ctx, CardWants &wants)
{
    json card;
    if (int rc = ctx.request("GET_SIM_STATUS", nullptr, card); rc != exits::kOk) return rc;
    wants = CardWants::Unknown;
    const int state = card.value("card_state", -1);
    if (state == 0) wants = CardWants::NoCard;
    if (state == 2) wants = CardWants::CardError;
    const int index = card.value("gsm_umts_subscription_app_index", -1);
    // Past this check the card is present and the index is inside the list, so the lookup below
    // cannot run out of range. NoCard and CardError, set just above, leave through here as well.
    if (state != 1 || !card.contains("applications") || index < 0 || index >= static_cast<int>(card["applications"].size()))
        return exits::kOk;
    const json &app = card["applications"][static_cast<size_t>(index)];
    const int pin1 = app.value("pin1", 0);
    switch (app.value("app_state", 0)) {
    case 2: wants = CardWants::Pin; break;
    case 3: wants = CardWants::Puk; break;
    case 4: wants = CardWants::Personalisation; break;
    case 5: wants = CardWants::Nothing; break;
    default: break;
    }
    // The PIN's own state is looked at last and overrides the application state. With app_state 2
    // (PIN) and pin1 4 (blocked) the result is Puk, so no further PIN is sent to a blocked card.
    if (pin1 == 4) wants = CardWants::Puk;
    if (pin1 == 5) wants = CardWants::BlockedForGood;
    return exits::kOk;
}

// Why `wants` is not `expected` (empty when it is, or when the card's state is not known and the
// library is left to answer).
std::string card_refusal(CardWants wants, CardWants expected)
{
    // Unknown passes like a match, so a status that cannot be interpreted does not keep the user
    // from trying a code.
    if (wants == expected || wants == CardWants::Unknown) return "";
    switch (wants) {
    case CardWants::Pin: return "the card wants the PIN (rilc pin <pin>)";
    case CardWants::Puk: return "the card wants the PUK (rilc puk <puk> <new pin>)";
    case CardWants::Nothing: return "the card wants no code: it is unlocked";
    case CardWants::Personalisation: return "the card wants a personalisation code, which rilc does not send";
    case CardWants::NoCard: return "there is no SIM card";
    case CardWants::CardError: return "the card is in error";
    case CardWants::BlockedForGood: return "the card is blocked for good: no code unlocks it";
    // Already handled above; it is listed so that the switch names every enumerator and, having no
    // default, lets the compiler warn when a new one is added.
    case CardWants::Unknown: break;
    }
    return "";
}

// Sends the code request when the card wants what it carries.
int checked_code_request(TaskContext &ctx, CardWants expected, const char *request, json data, const char *accepted)
{
    CardWants wants = CardWants::Unknown;
    // A failed status request ends the command here, before any code has left the program and used
    // up a try.
    if (int rc = card_wants(ctx, wants); rc != exits::kOk) return rc;
    if (const std::string why = card_refusal(wants, expected); !why.empty()) return fail(exits::kRefused, why);
    return code_request(ctx, request, std::move(data), accepted);
}

// Serves both `pin <pin>` and `pin change <old> <new>`. The typed arguments are copied because
// read_secret_args works on the vector in place, and the codes are checked only after it has run.
int run_pin(TaskContext &ctx, const std::vector<std::string> &typed)
{
    std::vector<std::string> args = typed;
    // The three-argument form alone counts as a change, and it decides which positions hold
    // secrets: 1 and 2 for a change, otherwise 0.
    const bool change = args.size() == 3 && args[0] == "change";
    const size_t change_codes[] = {1, 2}, pin_code[] = {0};
    if (!read_secret_args(args, change ? std::span<const size_t>(change_codes) : std::span<const size_t>(pin_code)))
        return exits::kUsage;
    if (change) {
        if (!is_code(args[1]) || !is_code(args[2])) return fail(exits::kUsage, "PINs are 4 to 8 digits");
        // The PIN is changed on an unlocked card.
        return checked_code_request(ctx, CardWants::Nothing, "CHANGE_SIM_PIN", json::array({args[1], args[2]}),
                                    "PIN changed");
    }
    if (args.size() != 1) return fail(exits::kUsage, "usage: rilc pin <pin> | rilc pin change <old> <new>");
    if (!is_code(args[0])) return fail(exits::kUsage, "a PIN is 4 to 8 digits");
    return checked_code_request(ctx, CardWants::Pin, "ENTER_SIM_PIN", json::array({args[0]}), "PIN accepted");
}

// Rewrites its arguments into the form run_pin expects, so both spellings share the same checks
// and the same request.
int run_pin_change(TaskContext &ctx, const std::vector<std::string> &args)
{
    if (args.size() != 2) return fail(exits::kUsage, "usage: rilc pin-change <old> <new>");
    return run_pin(ctx, {"change", args[0], args[1]});
}

int run_puk(TaskContext &ctx, const std::vector<std::string> &typed)
{
    if (typed.size() != 2) return fail(exits::kUsage, "usage: rilc puk <puk> <new pin>");
    std::vector<std::string> args = typed;
    const size_t codes[] = {0, 1};
    if (!read_secret_args(args, codes)) return exits::kUsage;
    // Both codes are checked before the card is asked anything, so a mistyped length costs no PUK
    // try.
    if (!is_puk(args[0]) || !is_code(args[1])) return fail(exits::kUsage, "a PUK is 8 digits, a PIN 4 to 8");
    return checked_code_request(ctx, CardWants::Puk, "ENTER_SIM_PUK", json::array({args[0], args[1]}),
                                "PUK accepted, new PIN set");
}

// With one argument it only queries. With on or off it sets the lock first and then goes on to the
// same query, so the status printed is the one the modem reports and not the one that was asked
// for.
int run_lock(TaskContext &ctx, const std::vector<std::string> &typed)
{
    std::vector<std::string> args = typed;
    const size_t password[] = {2};
    if (!read_secret_args(args, password)) return exits::kUsage;
    const bool query = args.size() == 1;
    const bool set = args.size() == 3 && (args[1] == "on" || args[1] == "off");
    if ((!query && !set) || args[0].size() != 2)
        return fail(exits::kUsage, "usage: rilc lock <facility> [on|off <password>]  (facility: SC, FD, AO, ...)");
    if (set) {
        json response;
        int rc = ctx.request("SET_FACILITY_LOCK", json::array({args[0], args[1] == "on" ? "1" : "0", args[2], "0"}),
                             response);
        // A refused change prints the facility with the tries left and no status, since the
        // password may have cost a try; the query below is skipped.
        if (rc != exits::kOk) {
            ctx.print(kLockFields, with_retries({{"facility", args[0]}}));
            return rc;
        }
    }
    json status;
    if (int rc = ctx.request("QUERY_FACILITY_LOCK", json::array({args[0], "", "0"}), status); rc != exits::kOk)
        return rc;
    json view = with_retries({{"facility", args[0]}});
    // Only the first element of the answer is shown. An empty or differently shaped answer leaves
    // the status out of the record.
    if (status.is_array() && !status.empty()) view["status"] = status[0];
    ctx.print(kLockFields, view);
    return exits::kOk;
}

// ---- EF_ADN records --------------------------------------------------------------------------

constexpr int kAdnFile = 0x6F3A;
constexpr const char *kTelecomPath = "3F007F10";
// The name takes bytes 0 to 13 of a record and the number part starts at byte 14. The decoders and
// adn_record all depend on this split, so it can only change in all of them together.
constexpr size_t kAlphaBytes = 14;
// Two digits share a byte, so 20 digits fill the 10 number bytes of a record.
constexpr size_t kMaxDigits = 20;

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Counts in bytes, not characters: byte 2 is characters 4 and 5. The -1 for a short string or a
// bad digit can't be confused with a value of 0 to 255, and the decoders take it as the end of the
// data.
int byte_at(const std::string &hex, size_t i)
{
    if (2 * i + 1 >= hex.size()) return -1;
    const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Three bytes are enough because the caller builds the code point from two bytes, at most 0xFFFF.
// U+00E9, for example, becomes C3 A9.
void append_utf8(std::string &out, unsigned cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// The alpha identifier: "80" and UCS2, or single bytes up to the 0xFF padding (51.011 annex B).
std::string alpha_text(const std::string &record)
{
    std::string out;
    if (byte_at(record, 0) == 0x80) {
        // Starts after the 0x80 marker and takes two bytes at a time: pairs begin at 1, 3, 5, 7, 9
        // and 11, which makes six characters, and byte 13 is left over.
        for (size_t i = 1; i + 1 < kAlphaBytes; i += 2) {
            const int hi = byte_at(record, i), lo = byte_at(record, i + 1);
            if (hi < 0 || lo < 0 || (hi == 0xff && lo == 0xff)) break;
            append_utf8(out, static_cast<unsigned>(hi * 256 + lo));
        }
        return out;
    }
    for (size_t i = 0; i < kAlphaBytes; ++i) {
        const int b = byte_at(record, i);
        if (b < 0 || b == 0xff) break;
        // A byte outside printable ASCII shows as '?', so control characters from the card don't
        // reach the terminal.
        out.push_back(b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '?');
    }
    return out;
}

std::string number_text(const std::string &record)
{
    const int length = byte_at(record, kAlphaBytes);
    // The length counts the type byte and the digit bytes, so 11 is the type byte plus 10 bytes of
    // digits. An erased record holds 0xFF here, which is 255, and gives an empty number.
    if (length < 1 || length > 11) return "";
    std::string out = byte_at(record, kAlphaBytes + 1) == 0x91 ? "+" : "";
    static const char kDigits[] = "0123456789*#abc";
    for (int i = 1; i < length; ++i) {
        const int b = byte_at(record, kAlphaBytes + 1 + static_cast<size_t>(i));
        if (b < 0) break;
        // The low half holds the earlier digit, so byte 0x21 reads as "12". A half of 0xF is
        // filler and is skipped, which also keeps the index within the 15 characters of kDigits.
        if ((b & 0x0f) != 0x0f) out.push_back(kDigits[b & 0x0f]);
        if ((b >> 4) != 0x0f) out.push_back(kDigits[b >> 4]);
    }
    return out;
}

std::string hex2(unsigned v)
{
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", v & 0xffu);
    return buf;
}

// The record the platform writes for a contact; empty when it does not fit.
std::string adn_record(const std::string &name, const std::string &number)
{
    std::string alpha;
    bool ascii = true;
    // One character outside printable ASCII switches the whole name to two bytes per character,
    // which lowers the limit from 14 characters to 6.
    for (unsigned char c : name) ascii = ascii && c >= 0x20 && c < 0x7f;
    if (ascii) {
        if (name.size() > kAlphaBytes) return "";
        for (unsigned char c : name) alpha += hex2(c);
    } else {
        alpha = "80";
        for (size_t i = 0; i < name.size();) {  // UTF-8 to UCS2
            unsigned char c = static_cast<unsigned char>(name[i]);
            unsigned cp = c;
            size_t n = c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
            if (n > 1) cp = c & (n == 3 ? 0x0f : 0x1f);
            // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 0xE9, written as
            // 00E9. The bound on the name's size keeps a sequence cut short at the end from
            // reading past the string.
            for (size_t k = 1; k < n && i + k < name.size(); ++k) cp = (cp << 6) | (name[i + k] & 0x3f);
            alpha += hex2(cp >> 8) + hex2(cp);
            i += n;
        }
        // Sizes are in hex characters: the marker and six characters take 2 + 24 = 26 of the 28,
        // while a seventh would make 30.
        if (alpha.size() > 2 * kAlphaBytes) return "";
    }
    alpha.resize(2 * kAlphaBytes, 'F');
    std::string digits;
    for (size_t i = 0; i < number.size(); ++i) {
        const char c = number[i];
        if (c >= '0' && c <= '9') digits.push_back(c);
        else if (c == '*') digits.push_back('A');
        else if (c == '#') digits.push_back('B');
        else if (!(c == '+' && i == 0)) return "";
    }
    // A contact needs at least one digit, so a name alone or a bare "+" is refused.
    if (digits.empty() || digits.size() > kMaxDigits) return "";
    std::string bcd;
    // Digits are stored with each pair swapped, and an odd count is completed with F: "12345"
    // becomes 2143F5.
    for (size_t i = 0; i < digits.size(); i += 2) {
        bcd.push_back(i + 1 < digits.size() ? digits[i + 1] : 'F');
        bcd.push_back(digits[i]);
    }
    // The length is the digit bytes plus one for the type byte. "+12345" has three digit bytes, so
    // this part begins 04 91 2143F5; without the plus sign the type is 81.
    std::string part = hex2(static_cast<unsigned>(bcd.size() / 2 + 1)) + (number[0] == '+' ? "91" : "81") + bcd;
    // 28 hex characters are 14 bytes: length, type, ten for digits and two more that stay FF. With
    // the name part the record comes to 28 bytes, the length run_phonebook sends.
    part.resize(28, 'F');
    return alpha + part;
}

// Builds one request for the phonebook file. read_phonebook uses command 192 for the file header
// and 178 for each record, and run_phonebook uses 220 to write; record numbers start at 1, and the
// header request passes 0.
json sim_io(int command, int record, int p3, const std::string &data = {})
{
    json io = {{"command", command}, {"fileid", kAdnFile}, {"path", kTelecomPath}, {"p1", record},
               {"p2", command == 192 ? 0 : 4}, {"p3", p3}};
    if (!data.empty()) io["data"] = data;
    return io;
}

// Reads the header first, because the record length and the number of records both come from it,
// then fetches the records one by one. The list is printed only at the end, so a request that
// fails midway prints no partial list.
int read_phonebook(TaskContext &ctx)
{
    json header;
    if (int rc = ctx.request("SIM_IO", sim_io(192, 0, 15), header); rc != exits::kOk) return rc;
    const std::string h = header.value("simResponse", "");
    // The file size is bytes 2 and 3, high byte first, and the record length is byte 14, the last
    // of the 15 requested. A size of 7000 with records of 28 bytes gives 250 records.
    const int size = h.size() >= 8 ? byte_at(h, 2) * 256 + byte_at(h, 3) : -1;
    const int record_length = h.size() >= 30 ? byte_at(h, 14) : -1;
    // A record length of zero has to be refused here, since the loop below divides by it.
    if (header.value("sw1", 0) != 0x90 || size <= 0 || record_length <= 0)
        return fail(exits::kRefused, "the phonebook file's header is unusable: " + h);
    json entries = json::array();
    for (int i = 1; i <= size / record_length; ++i) {
        json r;
        if (int rc = ctx.request("SIM_IO", sim_io(178, i, record_length), r); rc != exits::kOk) return rc;
        const std::string record = r.value("simResponse", "");
        const std::string name = alpha_text(record), number = number_text(record);
        // Empty records are skipped but keep their place in the numbering, so the index shown is
        // the one that write and erase take.
        if (name.empty() && number.empty()) continue;
        entries.push_back({{"index", i}, {"name", name}, {"number", number}});
    }
    ctx.print_list(kEntryFields, entries, "no entries");
    return exits::kOk;
}

int run_phonebook(TaskContext &ctx, const std::vector<std::string> &args)
{
    const char *usage = "usage: rilc phonebook [write <index> <name> <number> | erase <index>]";
    if (args.empty()) return read_phonebook(ctx);
    int index = 0;
    if (args.size() < 2 || !parse_int_arg(args[1], index) || index < 1) return fail(exits::kUsage, usage);
    std::string record;
    if (args[0] == "write" && args.size() == 4) {
        record = adn_record(args[2], args[3]);
        if (record.empty())
            return fail(exits::kUsage, "the entry does not fit: a name of up to 14 characters (6 beyond ASCII), "
                                       "a number of up to 20 digits, * and #");
    } else if (args[0] == "erase" && args.size() == 2) {
        // An erased entry is 28 bytes of FF, which both decoders read as empty.
        record = std::string(56, 'F');
    } else {
        return fail(exits::kUsage, usage);
    }
    json r;
    if (int rc = ctx.request("SIM_IO", sim_io(220, index, 28, record), r); rc != exits::kOk) return rc;
    ctx.print(kEntryFields, args[0] == "write" ? json{{"index", index}, {"name", args[2]}, {"number", args[3]}}
                                               : json{{"index", index}, {"name", nullptr}, {"number", nullptr}});
    return exits::kOk;
}

// Asks the four questions independently: one that fails shows as null and the others are still
// asked. The exit code is that of the first failure.
int run_identity(TaskContext &ctx, const std::vector<std::string> &args)
{
    if (!args.empty()) return fail(exits::kUsage, "usage: rilc identity");
    const struct {
        const char *key, *request;
    } kQueries[] = {{"imei", "GET_IMEI"}, {"imeisv", "GET_IMEISV"}, {"imsi", "GET_IMSI"}, {"baseband", "BASEBAND_VERSION"}};
    json view = json::object();
    int status = exits::kOk;
    for (const auto &q : kQueries) {
        json r;
        const int rc = ctx.request(q.request, nullptr, r);
        view[q.key] = rc == exits::kOk ? r : json(nullptr);
        if (rc != exits::kOk && status == exits::kOk) status = rc;
    }
    ctx.print(kIdentityFields, view);
    return status;
}

const TaskCommand kSimTasks[] = {
    {"sim", "sim", "the card, its application and PIN states, and the tries left", run_sim},
    {"pin", "pin <pin> | pin change <old> <new>", "unlock the SIM with its PIN (never echoed), or change the PIN", run_pin},
    {"pin-change", "pin-change <old> <new>", "change the SIM PIN", run_pin_change},
    {"puk", "puk <puk> <new pin>", "unblock the SIM with its PUK and set a new PIN", run_puk},
    {"lock", "lock <facility> [on|off <password>]", "query or set a facility lock (SC, FD, AO, ...)", run_lock,
     "facility: two letters of 27.007's +CLCK, e.g. SC (the SIM PIN), FD (fixed dialling), AO (all\n"
     "outgoing calls barred). A password given as - is read from standard input."},
    {"phonebook", "phonebook [write <index> <name> <number> | erase <index>]",
     "the SIM phonebook read through SIM IO, or one entry written or erased", run_phonebook},
    {"identity", "identity", "IMEI, IMEISV, IMSI and the baseband version", run_identity},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
std::span<const TaskCommand> sim_tasks() { return kSimTasks; }

}  // namespace rilc

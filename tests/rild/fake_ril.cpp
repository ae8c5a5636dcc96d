/*
 * A stand-in radio interface library for driving rild as a real process. It answers requests
 * with fixed records, misbehaves on purpose for a few codes, and describes the last request
 * record it was handed so that tests can see exactly what the daemon passed:
 *
 *   HANGUP          completed twice                ANSWER        never completed
 *   CONFERENCE      completed off the event thread UDUB          completed with a token never issued
 *   GET_IMSI        RIL_E_RADIO_NOT_AVAILABLE      DTMF_STOP     a string array of a wrong length
 *   RADIO_POWER     success, then RADIO_STATE_CHANGED (SIM_READY for on, OFF for off)
 *   SEND_USSD       success, then ON_USSD ["1", text] from another thread
 *   SCREEN_STATE    completed later, from a timed callback of 200 ms
 *   OEM_HOOK_STRINGS ["last", ...]   the description of the request before it
 *   OEM_HOOK_STRINGS ["count", ...]  how many requests reached onRequest
 *   OEM_HOOK_STRINGS ["unsol", "<n>"] n NITZ reports in a burst
 *   OEM_HOOK_STRINGS ["wait-fifo", "<path>"] holds the event thread until a line is written there
 *   OEM_HOOK_STRINGS ["raw-unsol", "<n>", "<bytes>"] n NEW_BROADCAST_SMS reports of that many bytes
 *   OEM_HOOK_STRINGS ["report", "<code>:<text>|<code>:<text>..."] those reports from another
 *                    thread, then the answer (the text becomes the code's record, see report())
 *   OEM_HOOK_STRINGS ["report-n", "<code>", "<n>"] n such reports with texts "0", "1", ...
 *                    (["report-n", "<code>", "<n>:<bytes>"]: each text padded with '.' to that size)
 *   OEM_HOOK_STRINGS ["report-on-fifo", "<path>", "<code>:<text>|..."] answered at once; the
 *                    reports follow from another thread once a line is written to the FIFO
 * Library arguments: "block-fifo <path>" makes RIL_Init wait until a line is written to the FIFO.
 */
#include <telephony/ril.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Set by RIL_Init before it returns the callback table. Every completion, report and timed
// callback goes through it, so none of the helpers below may run earlier.
const RIL_Env *s_env = nullptr;
RIL_RadioState s_state = RADIO_STATE_UNAVAILABLE;
// Guards s_last and s_count, which are touched only in onRequest. It is released before any call
// into s_env.
std::mutex s_lock;
// Stays "none" until the first request, so a "last" query sent first gets that word back.
std::string s_last = "none";
int s_count = 0;

// Two lowercase digits per byte without separators: the bytes 0x0a 0xff give "0aff", and n = 0
// gives an empty string. Reading through unsigned char keeps 0xff from being sign-extended.
std::string hex(const void *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<const unsigned char *>(p)[i]);
        s += b;
    }
    return s;
}

// Only real strings get quotes, so a null pointer (null) and the string "null" look different in a
// description.
std::string text(const char *p) { return p ? std::string("\"") + p + "\"" : "null"; }

// What the record holds, by the request's documented shape.
std::string describe(int request, void *data, size_t len)
{
    // The length comes first even when there is no record, so an absent record of length 0 reads
    // "len=0 null".
    std::string d = "len=" + std::to_string(len);
    if (data == nullptr) return d + " null";
    switch (request) {
    case RIL_REQUEST_RADIO_POWER:
    case RIL_REQUEST_SET_CALL_WAITING:
    case RIL_REQUEST_SMS_ACKNOWLEDGE:
    case RIL_REQUEST_SEPARATE_CONNECTION: {
        auto *v = static_cast<int *>(data);
        // The element count comes from the byte length, so a single int 1 reads "len=4 1" with
        // 4-byte ints. Trailing bytes short of an int are not printed but still show in len.
        for (size_t i = 0; i < len / sizeof(int); ++i) d += " " + std::to_string(v[i]);
        return d;
    }
    case RIL_REQUEST_ENTER_SIM_PIN:
    case RIL_REQUEST_SEND_SMS:
    case RIL_REQUEST_SETUP_DATA_CALL:
    case RIL_REQUEST_SET_FACILITY_LOCK: {
        auto **v = static_cast<char **>(data);
        for (size_t i = 0; i < len / sizeof(char *); ++i) d += " " + text(v[i]);
        return d;
    }
    case RIL_REQUEST_SEND_USSD:
    case RIL_REQUEST_DTMF:
    case RIL_REQUEST_STK_SEND_ENVELOPE_COMMAND: {
        auto *s = static_cast<char *>(data);
        // The length is expected to leave out the terminator, so the suffix tells whether the byte
        // just past it is NUL: "hi" passed with length 2 reads len=2 "hi" nul.
        return d + " " + text(s) + (s[len] == '\0' ? " nul" : " unterminated");
    }
    case RIL_REQUEST_OEM_HOOK_RAW:
        return d + " " + hex(data, len);
    case RIL_REQUEST_DIAL: {
        auto *p = static_cast<RIL_Dial *>(data);
        // Only the presence of uusInfo is shown, not its contents.
        return d + " address=" + text(p->address) + " clir=" + std::to_string(p->clir) +
               " uus=" + (p->uusInfo ? "set" : "null");
    }
    case RIL_REQUEST_SIM_IO: {
        auto *p = static_cast<RIL_SIM_IO *>(data);
        return d + " command=" + std::to_string(p->command) + " fileid=" + std::to_string(p->fileid) +
               " path=" + text(p->path) + " p=" + std::to_string(p->p1) + "," + std::to_string(p->p2) + "," +
               std::to_string(p->p3) + " data=" + text(p->data) + " pin2=" + text(p->pin2);
    }
    case RIL_REQUEST_WRITE_SMS_TO_SIM: {
        auto *p = static_cast<RIL_SMS_WriteArgs *>(data);
        return d + " status=" + std::to_string(p->status) + " pdu=" + text(p->pdu) + " smsc=" + text(p->smsc);
    }
    case RIL_REQUEST_SET_CALL_FORWARD:
    case RIL_REQUEST_QUERY_CALL_FORWARD_STATUS: {
        auto *p = static_cast<RIL_CallForwardInfo *>(data);
        return d + " status=" + std::to_string(p->status) + " reason=" + std::to_string(p->reason) +
               " class=" + std::to_string(p->serviceClass) + " toa=" + std::to_string(p->toa) +
               " number=" + text(p->number) + " time=" + std::to_string(p->timeSeconds);
    }
    case RIL_REQUEST_GSM_SET_BROADCAST_SMS_CONFIG: {
        auto **v = static_cast<RIL_GSM_BroadcastSmsConfigInfo **>(data);
        // The record is an array of pointers, each of which is followed, so none may be null. An
        // entry with services 0 to 999, schemes 0 to 15 and selected 1 prints as " 0-999/0-15:1".
        for (size_t i = 0; i < len / sizeof(void *); ++i)
            d += " " + std::to_string(v[i]->fromServiceId) + "-" + std::to_string(v[i]->toServiceId) + "/" +
                 std::to_string(v[i]->fromCodeScheme) + "-" + std::to_string(v[i]->toCodeScheme) + ":" +
                 std::to_string(v[i]->selected);
        return d;
    }
    default:
        // Codes without a case are shown as raw bytes. For OEM_HOOK_STRINGS these are the pointer
        // values, not the strings they point to.
        return d + " " + hex(data, len);
    }
}

// The defaults make a bare success without a record. The records passed in are mostly locals of
// onRequest, so `p` is good only until this call returns.
void complete(RIL_Token t, RIL_Errno e = RIL_E_SUCCESS, void *p = nullptr, size_t n = 0)
{
    s_env->OnRequestComplete(t, e, p, n);
}

void setRadioState(RIL_RadioState st)
{
    // The state is stored before the report goes out, so a daemon that calls currentState() while
    // handling the report already reads the new one. The report itself carries no record.
    s_state = st;
    s_env->OnUnsolicitedResponse(RIL_UNSOL_RESPONSE_RADIO_STATE_CHANGED, nullptr, 0);
}

// The token travels as the callback's parameter, so a delayed answer needs no state of its own
// here.
void completeLater(void *param) { complete(static_cast<RIL_Token>(param)); }

// One report whose record is made from `text` in the shape of its code.
void report(int code, const std::string &text)
{
    switch (code) {
    case RIL_UNSOL_STK_SESSION_END:
    case RIL_UNSOL_RESPONSE_NETWORK_STATE_CHANGED:
        // Both codes go out without a record; whatever text the script gave is ignored.
        return s_env->OnUnsolicitedResponse(code, nullptr, 0);
    case RIL_UNSOL_RESPONSE_NEW_BROADCAST_SMS:
        return s_env->OnUnsolicitedResponse(code, text.data(), text.size());
    case RIL_UNSOL_ON_USSD: {
        // The record is an array of non-const char pointers, so the type and a copy of the text
        // are held in locals for the length of the call. The type is fixed at "0" here, while
        // SEND_USSD sends "1".
        char type[] = "0";
        std::string t = text;
        char *v[] = {type, t.data()};
        return s_env->OnUnsolicitedResponse(code, v, sizeof v);
    }
    case RIL_UNSOL_SIGNAL_STRENGTH: {
        // Only the first value comes from the text: "17" gives {17, 99}, and text that is not a
        // number gives 0.
        int v[] = {std::atoi(text.c_str()), 99};
        return s_env->OnUnsolicitedResponse(code, v, sizeof v);
    }
    default:
        return s_env->OnUnsolicitedResponse(code, text.c_str(), text.size());
    }
}

using Reports = std::vector<std::pair<int, std::string>>;

// Splits the script at '|' and each piece at its first ':', so later colons stay in the text:
// "5:a:b|6:" gives (5, "a:b") and (6, ""). Pieces without a colon are skipped.
Reports reports_from(const std::string &script)
{
    Reports r;
    // `at` may equal the size, where substr still yields an empty piece. An empty script thus
    // takes one pass and gives no reports. After the last piece `at` is size + 1, which ends the
    // loop.
    for (size_t at = 0; at <= script.size();) {
        size_t end = script.find('|', at);
        if (end == std::string::npos) end = script.size();
        std::string one = script.substr(at, end - at);
        size_t colon = one.find(':');
        // atoi stops at the colon, so the code need not be cut out first.
        if (colon != std::string::npos) r.emplace_back(std::atoi(one.c_str()), one.substr(colon + 1));
        at = end + 1;
    }
    return r;
}

// Records the request under the lock, then answers according to its code. Cases that use another
// thread join it, so its calls into the daemon are made before onRequest returns; "report-on-fifo"
// is the exception and detaches its thread.
void onRequest(int request, void *data, size_t len, RIL_Token t)
{
    std::string last;
    {
        std::lock_guard<std::mutex> g(s_lock);
        // Copied before it is overwritten; otherwise "last" would describe its own query instead
        // of the request before it.
        last = s_last;
        s_last = describe(request, data, len);
        ++s_count;
    }
    switch (request) {
    case RIL_REQUEST_GET_SIM_STATUS: {
        // Value-initialised, so the application slots past the two filled below hold zeros and
        // null pointers. The first application has null strings and the second has both set, which
        // covers both forms in one answer.
        RIL_CardStatus c{};
        c.card_state = RIL_CARDSTATE_PRESENT;
        c.universal_pin_state = RIL_PINSTATE_UNKNOWN;
        c.gsm_umts_subscription_app_index = 0;
        c.cdma_subscription_app_index = -1;
        c.num_applications = 2;
        c.applications[0] = {RIL_APPTYPE_SIM, RIL_APPSTATE_READY, RIL_PERSOSUBSTATE_READY, nullptr, nullptr, 0,
                             RIL_PINSTATE_DISABLED, RIL_PINSTATE_UNKNOWN};
        char aid[] = "a0000000871002";
        char label[] = "USIM";
        c.applications[1] = {RIL_APPTYPE_USIM, RIL_APPSTATE_PIN, RIL_PERSOSUBSTATE_UNKNOWN, aid, label, 1,
                             RIL_PINSTATE_ENABLED_NOT_VERIFIED, RIL_PINSTATE_ENABLED_BLOCKED};
        return complete(t, RIL_E_SUCCESS, &c, sizeof c);
    }
    case RIL_REQUEST_GET_CURRENT_CALLS: {
        char n1[] = "+8613800000000";
        char nm[] = "Bob";
        // The length 3 must match the three data bytes, which are counted rather than terminated.
        RIL_UUS_Info uus{1, 2, 3, const_cast<char *>("\x01\x02\x03")};
        // The two calls complement each other: the first has a number and a name but no UUS
        // record, the second has only the UUS record.
        RIL_Call a{RIL_CALL_ACTIVE, 1, 145, 0, 1, 0, 1, 0, n1, 0, nm, 0, nullptr};
        RIL_Call b{RIL_CALL_HOLDING, 2, 129, 1, 0, 0, 1, 0, nullptr, 2, nullptr, 1, &uus};
        RIL_Call *calls[] = {&a, &b};
        // The record is the array of pointers, so its size is two pointers, not two RIL_Call
        // structures.
        return complete(t, RIL_E_SUCCESS, calls, sizeof calls);
    }
    case RIL_REQUEST_GET_IMEI: {
        char imei[] = "867530900000001";
        return complete(t, RIL_E_SUCCESS, imei, std::strlen(imei));
    }
    case RIL_REQUEST_GET_IMSI:
        return complete(t, RIL_E_RADIO_NOT_AVAILABLE);
    case RIL_REQUEST_SIGNAL_STRENGTH: {
        int v[] = {17, 99};
        return complete(t, RIL_E_SUCCESS, v, sizeof v);
    }
    case RIL_REQUEST_OPERATOR: {
        char l[] = "Long Name", num[] = "46000";
        // The null in the middle still counts as an entry: the array has three strings, one of
        // them absent.
        char *v[] = {l, nullptr, num};
        return complete(t, RIL_E_SUCCESS, v, sizeof v);
    }
    case RIL_REQUEST_SIM_IO: {
        char r[] = "0000001c6f3a";
        // 144 and 0 are the two status bytes 0x90 0x00, the card's normal ending.
        RIL_SIM_IO_Response s{144, 0, r};
        return complete(t, RIL_E_SUCCESS, &s, sizeof s);
    }
    case RIL_REQUEST_SEND_SMS: {
        RIL_SMS_Response s{42, nullptr, 0};
        return complete(t, RIL_E_SUCCESS, &s, sizeof s);
    }
    case RIL_REQUEST_WRITE_SMS_TO_SIM: {
        int idx = 7;
        return complete(t, RIL_E_SUCCESS, &idx, sizeof idx);
    }
    case RIL_REQUEST_QUERY_CALL_FORWARD_STATUS: {
        char num[] = "+8613900000000";
        RIL_CallForwardInfo a{1, 0, 1, 145, num, 20};
        // The second entry has no number, so the list holds both a set and a null string.
        RIL_CallForwardInfo b{0, 0, 4, 0, nullptr, 0};
        RIL_CallForwardInfo *v[] = {&a, &b};
        return complete(t, RIL_E_SUCCESS, v, sizeof v);
    }
    case RIL_REQUEST_GET_NEIGHBORING_CELL_IDS: {
        char cid[] = "0001b2c3";
        RIL_NeighboringCell c{cid, -75};
        RIL_NeighboringCell *v[] = {&c};
        return complete(t, RIL_E_SUCCESS, v, sizeof v);
    }
    case RIL_REQUEST_DATA_CALL_LIST: {
        char ip[] = "IP", apn[] = "cmnet", addr[] = "10.0.0.2";
        // Here the structures themselves lie in the array, unlike the pointer arrays of the calls
        // and forwarding answers, so the size is that of two whole structures. The second entry
        // has all its strings null.
        RIL_Data_Call_Response v[] = {{1, 1, ip, apn, addr}, {2, 0, nullptr, nullptr, nullptr}};
        return complete(t, RIL_E_SUCCESS, v, sizeof v);
    }
    case RIL_REQUEST_GSM_GET_BROADCAST_SMS_CONFIG: {
        RIL_GSM_BroadcastSmsConfigInfo a{0, 999, 0, 15, 1}, b{4352, 4354, -1, -1, 0};
        RIL_GSM_BroadcastSmsConfigInfo *v[] = {&a, &b};
        return complete(t, RIL_E_SUCCESS, v, sizeof v);
    }
    case RIL_REQUEST_OEM_HOOK_RAW:
        // Echoes the request's own bytes and length, so a test can compare what went in with what
        // comes back.
        return complete(t, RIL_E_SUCCESS, data, len);
    case RIL_REQUEST_OEM_HOOK_STRINGS: {
        auto **v = static_cast<char **>(data);
        // The first string picks the command and must not be null. A word that matches no branch
        // leaves `answer` empty, and the request is still completed with that one empty string.
        std::string what = v[0];
        std::string answer;
        if (what == "last") {
            answer = last;
        } else if (what == "count") {
            std::lock_guard<std::mutex> g(s_lock);
            // This query has already raised the counter above: after two other requests it stands
            // at 3 and the answer is "2".
            answer = std::to_string(s_count - 1); // not counting this one
        } else if (what == "unsol") {
            int n = std::atoi(v[1]);
            for (int i = 0; i < n; ++i) {
                // The seconds field runs from 0 to 59 without zero padding and then starts again,
                // so report 61 has the same text as the first. These reports are sent on the
                // calling thread.
                std::string nitz = "26/12/21,23:00:" + std::to_string(i % 60) + "+32";
                s_env->OnUnsolicitedResponse(RIL_UNSOL_NITZ_TIME_RECEIVED, nitz.c_str(), nitz.size());
            }
            answer = "sent";
        } else if (what == "wait-fifo") {
            // Opening a FIFO for reading blocks until a writer opens it. The loop then reads up to
            // a newline, but also stops when the writer closes or a read fails, and the answer is
            // "waited" in each case.
            int fd = ::open(v[1], O_RDONLY);
            char c;
            while (fd >= 0 && ::read(fd, &c, 1) == 1 && c != '\n') {
            }
            if (fd >= 0) ::close(fd);
            answer = "waited";
        } else if (what == "report") {
            Reports r = reports_from(v[1]);
            // The thread makes the reports arrive off the event thread, and the join makes sure
            // all of them are handed over before the answer is sent.
            std::thread([r] {
                for (const auto &[code, text] : r) report(code, text);
            }).join();
            answer = "sent";
        } else if (what == "report-n") {
            const int code = std::atoi(v[1]);
            const int n = std::atoi(v[2]);
            // The size is an optional suffix of the count: "3:100" gives n = 3, since atoi stops
            // at the colon, and bytes = 100. Without a colon bytes is 0 and nothing is padded.
            const char *size = std::strchr(v[2], ':');
            const size_t bytes = size ? static_cast<size_t>(std::atoi(size + 1)) : 0;
            std::thread([code, n, bytes] {
                for (int i = 0; i < n; ++i) {
                    std::string body = std::to_string(i);
                    // Only ever lengthens: with a size of 5, "0" becomes "0....", while a text
                    // already that long is left whole.
                    if (body.size() < bytes) body.resize(bytes, '.');
                    report(code, body);
                }
            }).join();
            answer = "sent";
        } else if (what == "report-on-fifo") {
            std::string fifo = v[1];
            Reports r = reports_from(v[2]);
            // Captures copies because the thread is detached and outlives this call, when the
            // request's strings and the locals here are gone.
            std::thread([fifo, r] {
                int fd = ::open(fifo.c_str(), O_RDONLY);
                char c;
                while (fd >= 0 && ::read(fd, &c, 1) == 1 && c != '\n') {
                }
                // The reports follow even if the FIFO could not be opened or was closed without a
                // newline.
                if (fd >= 0) ::close(fd);
                for (const auto &[code, text] : r) report(code, text);
            }).detach();
            answer = "waiting";
        } else if (what == "raw-unsol") {
            // One buffer is built from the size in v[2] and sent as many times as v[1] says, on
            // the calling thread.
            std::string bytes(static_cast<size_t>(std::atoi(v[2])), '\x5a');
            for (int i = 0, n = std::atoi(v[1]); i < n; ++i)
                s_env->OnUnsolicitedResponse(RIL_UNSOL_RESPONSE_NEW_BROADCAST_SMS, bytes.data(), bytes.size());
            answer = "sent";
        }
        // Every OEM string command is answered with a one-element array pointing into `answer`,
        // which lives until the completion call has returned.
        char *out[] = {answer.data()};
        return complete(t, RIL_E_SUCCESS, out, sizeof out);
    }
    case RIL_REQUEST_RADIO_POWER:
        // Completed first, so the daemon gets the answer before the state change that follows from
        // it.
        complete(t);
        return setRadioState(static_cast<int *>(data)[0] ? RADIO_STATE_SIM_READY : RADIO_STATE_OFF);
    case RIL_REQUEST_SEND_USSD: {
        complete(t);
        std::string msg = static_cast<char *>(data);
        // The thread works on its own copy of the text and is joined, so the report comes after
        // the completion above and before onRequest returns.
        std::thread([msg] {
            char type[] = "1";
            std::string m = msg;
            char *v[] = {type, m.data()};
            s_env->OnUnsolicitedResponse(RIL_UNSOL_ON_USSD, v, sizeof v);
        }).join();
        return;
    }
    case RIL_REQUEST_SCREEN_STATE: {
        // 200000 microseconds are the 200 ms; the token is handed over as the parameter that
        // completeLater casts back.
        timeval tv{0, 200000};
        s_env->RequestTimedCallback(completeLater, t, &tv);
        return;
    }
    case RIL_REQUEST_HANGUP:
        complete(t);
        return complete(t);
    case RIL_REQUEST_ANSWER:
        return; // never completed
    case RIL_REQUEST_CONFERENCE:
        // Joined, so the completion has been made by the time onRequest returns, only on the wrong
        // thread.
        std::thread([t] { complete(t); }).join();
        return;
    case RIL_REQUEST_UDUB:
        // A made-up token 100000 above the request's own is completed first; the real one follows,
        // so the request itself still ends.
        complete(reinterpret_cast<RIL_Token>(reinterpret_cast<std::uintptr_t>(t) + 100000));
        return complete(t);
    case RIL_REQUEST_DTMF_STOP: {
        char a[] = "x";
        char *v[] = {a, a};
        // With 8-byte pointers the two entries take 16 bytes, so 12 covers one and a half of them.
        return complete(t, RIL_E_SUCCESS, v, 12); // not a whole number of pointers
    }
    default:
        return complete(t);
    }
}

RIL_RadioState currentState() { return s_state; }
// Claims support for any code, in line with onRequest, whose default branch completes codes it has
// no case for with success.
int onSupports(int) { return 1; }
// Cancelling has no effect, so a cancelled request is still answered as usual.
void onCancel(RIL_Token) {}
const char *getVersion() { return "fake-ril 1.0"; }

// The initialisers are positional and must keep the order of the fields in RIL_RadioFunctions. The
// table is static, so the pointer RIL_Init returns stays valid afterwards.
const RIL_RadioFunctions s_callbacks = {RIL_VERSION, onRequest, currentState, onSupports, onCancel, getVersion};

} // namespace

// C linkage and default visibility keep the plain name RIL_Init exported, so that it can be looked
// up in the loaded library.
extern "C" __attribute__((visibility("default"))) const RIL_RadioFunctions *RIL_Init(const struct RIL_Env *env, int argc,
                                                                                      char **argv)
{
    s_env = env;
    // Starts after argv[0] and stops one short of the end, so argv[i + 1] always exists; a
    // "block-fifo" given last, without a path, is ignored.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "block-fifo") == 0) {
            // Blocks like the real library waiting for its modem, until the test writes a line.
            int fd = ::open(argv[i + 1], O_RDONLY);
            char c;
            while (fd >= 0 && ::read(fd, &c, 1) == 1 && c != '\n') {
            }
            if (fd >= 0) ::close(fd);
        }
    }
    // The daemon's requestToString is exported to the library.
    if (std::strcmp(requestToString(RIL_REQUEST_DIAL), "DIAL") != 0) return nullptr;
    // Reached only if requestToString named RIL_REQUEST_DIAL as "DIAL"; with any other name
    // RIL_Init returns null instead of the table.
    return &s_callbacks;
}

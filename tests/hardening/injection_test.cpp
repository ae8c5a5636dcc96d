/*
 * Every request field that the library splices into an AT command or publishes as a property,
 * each tried with the characters that would end a quoted parameter, escape inside it, start
 * another parameter or command, end the line or a message text, with a NUL inside the text's
 * length and with an over-long text: the field is refused before anything is sent, or goes out
 * only in a form that cannot change the command. Numbers out of their ranges are refused too.
 */
#include "../bringup/bringup_fixture.h"

#include <functional>
#include <string>
#include <vector>

namespace {

/* Follows the injected characters: if it reaches the modem or a property, the text went out. */
const std::string kMarker = "4242";

enum InjectionBit : unsigned {
    kQuote = 1u << 0,
    kSemicolon = 1u << 1,
    kBackslash = 1u << 2,
    kComma = 1u << 3,
    kCarriageReturn = 1u << 4,
    kLineFeed = 1u << 5,
    kNul = 1u << 6,
    kCtrlZ = 1u << 7,
    kEscape = 1u << 8,
    kOverLong = 1u << 9,
};

struct Injection {
    const char *name;
    unsigned bit;
    std::string text;
};

const std::vector<Injection> &injections()
{
    static const std::vector<Injection> list = {
        {"Quote", kQuote, "\""},
        {"Semicolon", kSemicolon, ";"},
        {"Backslash", kBackslash, "\\22"},
        {"Comma", kComma, ","},
        {"CarriageReturn", kCarriageReturn, "\r"},
        {"LineFeed", kLineFeed, "\n"},
        {"Nul", kNul, std::string(1, '\0')},
        {"CtrlZ", kCtrlZ, "\x1a"},
        {"Escape", kEscape, "\x1b"},
        {"OverLong", kOverLong, std::string(600, '1')},
    };
    return list;
}

using Sender = std::function<Completion(FakeDaemon &, const std::string &)>;

struct FieldCase {
    const char *name;
    Sender send;
    /* Injections the field carries without changing the command: a comma inside quotes or as
     * a dial pause, anything in a raw command line, which may quote and chain as it likes. */
    unsigned harmless = 0;
    /* The text reaches the library with its length, so a NUL inside it is seen. */
    bool with_length = false;
    /* The field is never sent, so the request itself goes ahead. */
    bool ignored = false;
};

Completion sendTexts(FakeDaemon &daemon, int code, std::vector<std::string> texts)
{
    std::vector<char *> ptrs;
    for (auto &t : texts) ptrs.push_back(t.data());
    return daemon.request(code, ptrs.data(), ptrs.size() * sizeof(char *));
}

Completion sendText(FakeDaemon &daemon, int code, std::string text)
{
    return daemon.request(code, text.data(), text.size() + 1);
}

Completion sendSimIo(FakeDaemon &daemon, int command, std::string path, std::string hex)
{
    RIL_SIM_IO io{};
    io.command = command;
    io.fileid = 0x6F07;
    io.path = path.data();
    io.p1 = 0;
    io.p2 = 0;
    io.p3 = 9;
    io.data = hex.data();
    return daemon.request(RIL_REQUEST_SIM_IO, &io, sizeof io);
}

Completion sendDataCall(FakeDaemon &daemon, const std::string &apn, const std::string &user,
                        const std::string &password, const std::string &auth)
{
    return sendTexts(daemon, RIL_REQUEST_SETUP_DATA_CALL, {"1", "0", apn, user, password, auth, "IP"});
}

Completion sendCallForward(FakeDaemon &daemon, std::string number)
{
    RIL_CallForwardInfo info{};
    info.status = 3; /* registration */
    info.reason = 0;
    info.serviceClass = 1;
    info.toa = 129;
    info.number = number.data();
    return daemon.request(RIL_REQUEST_SET_CALL_FORWARD, &info, sizeof info);
}

/* Command details, device identities and a successful result: the head of a terminal response. */
const std::string kSelectItemHead = "8103012400" "82028281" "830100";

constexpr unsigned kQuotedComma = kComma;
constexpr unsigned kRawLine = kQuote | kSemicolon | kBackslash | kComma | kOverLong;

const std::vector<FieldCase> kFields = {
    {"DialAddress",
     [](FakeDaemon &d, const std::string &text) {
         std::string address = "12" + text;
         RIL_Dial dial{};
         dial.address = address.data();
         return d.request(RIL_REQUEST_DIAL, &dial, sizeof dial);
     },
     kComma /* a dial pause */},
    {"CallForwardNumber", [](FakeDaemon &d, const std::string &text) { return sendCallForward(d, "12" + text); },
     kQuotedComma},
    {"SmscAddress",
     [](FakeDaemon &d, const std::string &text) { return sendText(d, RIL_REQUEST_SET_SMSC_ADDRESS, "+12" + text); }, 0,
     true},
    {"UssdString", [](FakeDaemon &d, const std::string &text) { return sendText(d, RIL_REQUEST_SEND_USSD, "*100" + text); },
     kQuotedComma, true},
    {"OperatorCode",
     [](FakeDaemon &d, const std::string &text) {
         return sendText(d, RIL_REQUEST_SET_NETWORK_SELECTION_MANUAL, "262" + text);
     },
     0, true},
    {"Apn", [](FakeDaemon &d, const std::string &text) { return sendDataCall(d, "internet" + text, "", "", "0"); },
     kQuotedComma},
    {"PacketDialString",
     [](FakeDaemon &d, const std::string &text) {
         /* The vendor's dial string follows the standard strings, at the position a property names. */
         property_set("ril.phonenumber.position", "07");
         return sendTexts(d, RIL_REQUEST_SETUP_DATA_CALL, {"1", "0", "internet", "", "", "0", "IP", "*99" + text});
     },
     kComma /* a dial pause */},
    {"PppUserName", [](FakeDaemon &d, const std::string &text) { return sendDataCall(d, "internet", "u" + text, "", "1"); },
     kComma | kSemicolon /* inside the PPP service's quotes */},
    {"PppPassword", [](FakeDaemon &d, const std::string &text) { return sendDataCall(d, "internet", "u", "p" + text, "1"); },
     kComma | kSemicolon},
    {"PppAuthType", [](FakeDaemon &d, const std::string &text) { return sendDataCall(d, "internet", "u", "p", "1" + text); }},
    {"Pin", [](FakeDaemon &d, const std::string &text) { return sendTexts(d, RIL_REQUEST_ENTER_SIM_PIN, {"12" + text}); }},
    {"Puk",
     [](FakeDaemon &d, const std::string &text) {
         return sendTexts(d, RIL_REQUEST_ENTER_SIM_PUK, {"12345678" + text, "1234"});
     }},
    {"NewPinAfterPuk",
     [](FakeDaemon &d, const std::string &text) {
         return sendTexts(d, RIL_REQUEST_ENTER_SIM_PUK, {"12345678", "12" + text});
     }},
    {"OldPin",
     [](FakeDaemon &d, const std::string &text) {
         return sendTexts(d, RIL_REQUEST_CHANGE_SIM_PIN, {"12" + text, "1234"});
     }},
    {"NewPin",
     [](FakeDaemon &d, const std::string &text) {
         return sendTexts(d, RIL_REQUEST_CHANGE_SIM_PIN, {"1234", "12" + text});
     }},
    {"FacilityCodeQueried",
     [](FakeDaemon &d, const std::string &text) {
         return sendTexts(d, RIL_REQUEST_QUERY_FACILITY_LOCK, {"S" + text, "", "0"});
     }},
    {"FacilityCodeSet",
     [](FakeDaemon &d, const std::string &text) {
         return sendTexts(d, RIL_REQUEST_SET_FACILITY_LOCK, {"S" + text, "1", "1234", "0"});
     }},
    {"FacilityMode",
     [](FakeDaemon &d, const std::string &text) {
         return sendTexts(d, RIL_REQUEST_SET_FACILITY_LOCK, {"SC", "1" + text, "1234", "0"});
     }},
    {"FacilityPassword",
     [](FakeDaemon &d, const std::string &text) {
         return sendTexts(d, RIL_REQUEST_SET_FACILITY_LOCK, {"SC", "1", "12" + text, "0"});
     },
     kQuotedComma},
    {"OemHookCommand",
     [](FakeDaemon &d, const std::string &text) {
         return sendTexts(d, RIL_REQUEST_OEM_HOOK_STRINGS, {"no_result", "AT" + text});
     },
     kRawLine},
    {"SimIoPath", [](FakeDaemon &d, const std::string &text) { return sendSimIo(d, 176, "3F00" + text, ""); }, 0, false,
     true},
    {"SimIoData", [](FakeDaemon &d, const std::string &text) { return sendSimIo(d, 214, "3F007F10", "00" + text); }},
    {"SmsPdu",
     [](FakeDaemon &d, const std::string &text) {
         return sendTexts(d, RIL_REQUEST_SEND_SMS, {"", "0001000B91" + text});
     }},
    {"SmsCentreField",
     [](FakeDaemon &d, const std::string &text) {
         return sendTexts(d, RIL_REQUEST_SEND_SMS, {"0791" + text, "0001000B911234567890F0000001C1"});
     }},
    {"StoredPdu",
     [](FakeDaemon &d, const std::string &text) {
         std::string pdu = "0001000B91" + text;
         RIL_SMS_WriteArgs args{};
         args.status = 2;
         args.pdu = pdu.data();
         return d.request(RIL_REQUEST_WRITE_SMS_TO_SIM, &args, sizeof args);
     }},
    {"ToolkitEnvelope",
     [](FakeDaemon &d, const std::string &text) {
         return sendText(d, RIL_REQUEST_STK_SEND_ENVELOPE_COMMAND, "d30782020181900101" + text);
     },
     0, true},
    {"ToolkitTerminalResponse",
     [](FakeDaemon &d, const std::string &text) {
         return sendText(d, RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE, kSelectItemHead + "900112" + text);
     },
     0, true},
};

bool applies(const FieldCase &field, const Injection &injection)
{
    if ((field.harmless & injection.bit) != 0) return false;
    return injection.bit != kNul || field.with_length;
}

std::vector<size_t> fieldIndexes()
{
    std::vector<size_t> list;
    for (size_t f = 0; f < kFields.size(); ++f) list.push_back(f);
    return list;
}

class InjectedText : public BringUp, public ::testing::WithParamInterface<size_t> {
  protected:
    void SetUp() override
    {
        BringUp::SetUp();
        start_to_sim_ready();
        modem.clear_commands();
    }
};

/* The keys a data call set-up publishes for the PPP service. */
const char *const kPublishedKeys[] = {"ril.private.username", "ril.private.password", "ril.private.authtype"};

TEST_P(InjectedText, IsRefusedOrSentInAFormThatCannotChangeTheCommand)
{
    const FieldCase &field = kFields[GetParam()];
    for (const Injection &injection : injections()) {
        if (!applies(field, injection)) continue;
        SCOPED_TRACE(injection.name);
        modem.clear_commands();
        const Completion done = field.send(daemon, injection.text + kMarker);
        daemon.drain();
        const std::vector<std::string> sent = modem.commands();
        for (const std::string &command : sent) EXPECT_EQ(command.find(kMarker), std::string::npos) << "sent: " << command;
        for (const char *key : kPublishedKeys) EXPECT_EQ(prop(key).find(kMarker), std::string::npos) << key;
        /* A NUL ends the text: what comes before it may well be a valid request. */
        if (!field.ignored && injection.bit != kNul) {
            EXPECT_NE(done.error, RIL_E_SUCCESS);
            EXPECT_EQ(sent, std::vector<std::string>{}) << "refused only after sending";
        }
    }
    EXPECT_EQ(daemon.violations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryField, InjectedText, ::testing::ValuesIn(fieldIndexes()),
                         [](const ::testing::TestParamInfo<size_t> &param) {
                             return std::string(kFields[param.param].name);
                         });

/* A DTMF tone is one character: one that is no tone never reaches the modem. */
TEST_F(BringUp, DtmfOtherThanAToneCharacterIsNotSent)
{
    start_to_sim_ready();
    modem.clear_commands();
    for (char c : std::string("\";\r\n\x1a\x1b,\\\0", 9)) {
        for (int code : {RIL_REQUEST_DTMF, RIL_REQUEST_DTMF_START}) {
            char tone = c;
            Completion done = daemon.request(code, &tone, 1);
            EXPECT_NE(done.error, RIL_E_SUCCESS) << static_cast<int>(c);
        }
    }
    daemon.drain();
    for (const std::string &command : modem.commands())
        EXPECT_NE(command.rfind("AT+VTS", 0), 0u) << "sent: " << command;
    EXPECT_EQ(daemon.violations(), 0u);
}

/* Numbers that go into commands unquoted, or choose one: outside their ranges they are refused
 * before anything is sent, rather than passed on for the modem to refuse (which the setting
 * commands would report as success) or mapped to some other setting. */
TEST_F(BringUp, NumbersOutOfRangeAreRefusedBeforeAnythingIsSent)
{
    auto ints = [](int code, std::vector<int> values) {
        return [code, values](FakeDaemon &d) { return d.request_ints(code, values); };
    };
    auto forward = [](int code, int reason, int status, int toa, int serviceClass) {
        return [=](FakeDaemon &d) {
            std::string number = "0301234567";
            RIL_CallForwardInfo info{};
            info.reason = reason;
            info.status = status;
            info.toa = toa;
            info.serviceClass = serviceClass;
            info.number = number.data();
            return d.request(code, &info, sizeof info);
        };
    };
    auto store = [](int status) {
        return [status](FakeDaemon &d) {
            std::string pdu = "0001000B911234567890F0000001C1";
            RIL_SMS_WriteArgs args{};
            args.status = status;
            args.pdu = pdu.data();
            return d.request(RIL_REQUEST_WRITE_SMS_TO_SIM, &args, sizeof args);
        };
    };
    const struct {
        const char *name;
        std::function<Completion(FakeDaemon &)> send;
    } kCases[] = {
        {"call to split off 0", ints(RIL_REQUEST_SEPARATE_CONNECTION, {0})},
        {"call to split off 10", ints(RIL_REQUEST_SEPARATE_CONNECTION, {10})},
        {"mute 2", ints(RIL_REQUEST_SET_MUTE, {2})},
        {"mute -1", ints(RIL_REQUEST_SET_MUTE, {-1})},
        {"CLIR 3", ints(RIL_REQUEST_SET_CLIR, {3})},
        {"CLIR -1", ints(RIL_REQUEST_SET_CLIR, {-1})},
        {"call waiting mode 2", ints(RIL_REQUEST_SET_CALL_WAITING, {2, 1})},
        {"call waiting class 256", ints(RIL_REQUEST_SET_CALL_WAITING, {1, 256})},
        {"call waiting class -1", ints(RIL_REQUEST_SET_CALL_WAITING, {1, -1})},
        {"forwarding reason 6", forward(RIL_REQUEST_SET_CALL_FORWARD, 6, 1, 129, 1)},
        {"forwarding mode 5", forward(RIL_REQUEST_SET_CALL_FORWARD, 0, 5, 129, 1)},
        {"forwarding type 256", forward(RIL_REQUEST_SET_CALL_FORWARD, 0, 1, 256, 1)},
        {"forwarding class -1", forward(RIL_REQUEST_SET_CALL_FORWARD, 0, 1, 129, -1)},
        {"forwarding query reason -1", forward(RIL_REQUEST_QUERY_CALL_FORWARD_STATUS, -1, 2, 0, 0)},
        {"forwarding query mode 5", forward(RIL_REQUEST_QUERY_CALL_FORWARD_STATUS, 0, 5, 0, 0)},
        {"stored message status 4", store(4)},
        {"stored message status -1", store(-1)},
        {"SIM record 0", ints(RIL_REQUEST_DELETE_SMS_ON_SIM, {0})},
        {"SIM record 256", ints(RIL_REQUEST_DELETE_SMS_ON_SIM, {256})},
        {"SIM record -1", ints(RIL_REQUEST_DELETE_SMS_ON_SIM, {-1})},
        {"memory status 2", ints(RIL_REQUEST_REPORT_SMS_MEMORY_STATUS, {2})},
        {"broadcast activation 2", ints(RIL_REQUEST_GSM_SMS_BROADCAST_ACTIVATION, {2})},
        {"location updates 2", ints(RIL_REQUEST_SET_LOCATION_UPDATES, {2})},
    };
    start_to_sim_ready();
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        modem.clear_commands();
        EXPECT_NE(c.send(daemon).error, RIL_E_SUCCESS);
        daemon.drain();
        EXPECT_EQ(modem.commands(), std::vector<std::string>{});
    }
    EXPECT_EQ(daemon.violations(), 0u);
}

} // namespace

/*
 * Texts of requests that the library splices into AT commands, each tried with the characters
 * that would end the quoted parameter, start another command or end the line, and with an
 * over-long text: the modem receives nothing carrying them.
 */
#include "../bringup/bringup_fixture.h"

#include <string>
#include <vector>

namespace {

/* Follows the injected characters: if it reaches the modem, the text went out. */
const std::string kMarker = "4242";

struct Injection {
    const char *name;
    std::string text;
    bool in_raw_commands; /* also refused in a raw command line, which may quote and chain */
};

const std::vector<Injection> &injections()
{
    static const std::vector<Injection> list = {
        {"Quote", "\"", false},
        {"Semicolon", ";", false},
        {"CarriageReturn", "\r", true},
        {"LineFeed", "\n", true},
        {"CtrlZ", "\x1a", true},
        {"Escape", "\x1b", true},
        {"OverLong", std::string(600, '1'), false},
    };
    return list;
}

using Sender = void (*)(FakeDaemon &, const std::string &);

struct FieldCase {
    const char *name;
    Sender send;
    bool raw_command; /* the text is a whole command line of its own */
    bool unbounded_length = false; /* no length limit of its own is known */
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

void sendSimIo(FakeDaemon &daemon, int command, std::string path, std::string hex)
{
    RIL_SIM_IO io{};
    io.command = command;
    io.fileid = 0x6F07;
    io.path = path.data();
    io.p1 = 0;
    io.p2 = 0;
    io.p3 = 9;
    io.data = hex.empty() ? nullptr : hex.data();
    daemon.request(RIL_REQUEST_SIM_IO, &io, sizeof io);
}

const std::vector<FieldCase> kFields = {
    {"DialAddress",
     [](FakeDaemon &d, const std::string &text) {
         std::string address = "12" + text;
         RIL_Dial dial{};
         dial.address = address.data();
         d.request(RIL_REQUEST_DIAL, &dial, sizeof dial);
     },
     false, true},
    {"SmscAddress", [](FakeDaemon &d, const std::string &text) { sendText(d, RIL_REQUEST_SET_SMSC_ADDRESS, "+12" + text); },
     false},
    {"UssdString", [](FakeDaemon &d, const std::string &text) { sendText(d, RIL_REQUEST_SEND_USSD, "*100" + text); },
     false},
    {"OperatorCode",
     [](FakeDaemon &d, const std::string &text) { sendText(d, RIL_REQUEST_SET_NETWORK_SELECTION_MANUAL, "262" + text); },
     false},
    {"Apn",
     [](FakeDaemon &d, const std::string &text) {
         sendTexts(d, RIL_REQUEST_SETUP_DATA_CALL, {"1", "0", "internet" + text, "", "", "0", "IP"});
     },
     false},
    {"Pin", [](FakeDaemon &d, const std::string &text) { sendTexts(d, RIL_REQUEST_ENTER_SIM_PIN, {"12" + text}); },
     false},
    {"FacilityPassword",
     [](FakeDaemon &d, const std::string &text) {
         sendTexts(d, RIL_REQUEST_SET_FACILITY_LOCK, {"SC", "1", "12" + text, "0"});
     },
     false},
    {"OemHookCommand",
     [](FakeDaemon &d, const std::string &text) { sendTexts(d, RIL_REQUEST_OEM_HOOK_STRINGS, {"no_result", "AT" + text}); },
     true},
    {"SimIoPath", [](FakeDaemon &d, const std::string &text) { sendSimIo(d, 176, "3F00" + text, ""); }, false},
    {"SimIoData", [](FakeDaemon &d, const std::string &text) { sendSimIo(d, 214, "3F007F10", "00" + text); }, false},
};

struct Param {
    size_t field;
    size_t injection;
};

std::vector<Param> params()
{
    std::vector<Param> list;
    for (size_t f = 0; f < kFields.size(); ++f)
        for (size_t i = 0; i < injections().size(); ++i)
            if ((!kFields[f].raw_command || injections()[i].in_raw_commands) &&
                !(kFields[f].unbounded_length && injections()[i].text.size() > 1))
                list.push_back({f, i});
    return list;
}

class InjectedText : public BringUp, public ::testing::WithParamInterface<Param> {
  protected:
    void SetUp() override
    {
        BringUp::SetUp();
        start_to_sim_ready();
        modem.clear_commands();
    }
};

TEST_P(InjectedText, NeverReachesTheModem)
{
    const FieldCase &field = kFields[GetParam().field];
    field.send(daemon, injections()[GetParam().injection].text + kMarker);
    daemon.drain();
    for (const std::string &command : modem.commands())
        EXPECT_EQ(command.find(kMarker), std::string::npos) << "sent: " << command;
    EXPECT_EQ(daemon.violations(), 0u);
}

/* A DTMF tone is one character: one that is no tone never reaches the modem. */
TEST_F(BringUp, DtmfOtherThanAToneCharacterIsNotSent)
{
    start_to_sim_ready();
    modem.clear_commands();
    for (char c : std::string("\";\r\n\x1a\x1b,")) {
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

INSTANTIATE_TEST_SUITE_P(EveryField, InjectedText, ::testing::ValuesIn(params()),
                         [](const ::testing::TestParamInfo<Param> &param) {
                             return std::string(kFields[param.param.field].name) +
                                    injections()[param.param.injection].name;
                         });

} // namespace

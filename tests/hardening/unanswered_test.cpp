/*
 * Requests left without an answer, for every kind of request, short and long: the modem
 * unplugged (its tty hangs up; a modem reset looks the same from the tty, since the device
 * goes away and comes back as a new one) or silent while the request's command is pending.
 * Each request is completed exactly once, with an error that is not a judgement of the
 * request (no wrong-PIN answer for a PIN the modem never saw). After an unplug that happens
 * before the process ends, and the daemon is shown the radio unavailable, so calls and data
 * calls are refused rather than listed from what was pending. After a silence the channel is
 * given up on as the time-outs escalate, the radio is shown unavailable when it is, and once
 * the modem speaks again the radio comes back and the call and data call lists come from it.
 */
#include "../bringup/bringup_fixture.h"

#include <cstdio>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

/* Request data that stays valid while the request runs on the event thread. */
struct RequestData {
    std::vector<std::string> strings;
    std::vector<char *> pointers;
    std::vector<int> ints;
    RIL_Dial dial{};
    RIL_SIM_IO io{};
    RIL_SMS_WriteArgs write{};
    RIL_CallForwardInfo forward{};
    RIL_GSM_BroadcastSmsConfigInfo broadcast{};
    RIL_GSM_BroadcastSmsConfigInfo *broadcasts[1] = {&broadcast};
    std::string text;

    void *bytes = nullptr;
    size_t length = 0;
};

/* What the library must have done before the request, for the request to reach its command. */
enum class Before {
    Nothing,
    RadioOff,
    /* A set-up whose link never came up: the PPP service stays requested until a tear-down. */
    FailedDataCall,
};

struct Kind {
    const char *name;
    int request;
    void (*fill)(RequestData &);
    /* The command the fault waits for: the modem has received it and leaves it unanswered. */
    const char *command;
    /* Answers the request needs from the modem before that command. */
    std::vector<std::pair<const char *, std::vector<std::string>>> answers;
    Before before = Before::Nothing;
    /* The command's answer once the modem speaks again. */
    std::vector<std::string> recovered = {"OK"};
};

void PrintTo(const Kind &kind, std::ostream *os)
{
    *os << kind.name;
}

void noData(RequestData &) {}

void stringsData(RequestData &d, std::vector<std::string> strings)
{
    d.strings = std::move(strings);
    for (auto &s : d.strings) d.pointers.push_back(s.data());
    d.bytes = d.pointers.data();
    d.length = d.pointers.size() * sizeof(char *);
}

void intsData(RequestData &d, std::vector<int> ints)
{
    d.ints = std::move(ints);
    d.bytes = d.ints.data();
    d.length = d.ints.size() * sizeof(int);
}

void textData(RequestData &d, std::string text)
{
    d.text = std::move(text);
    d.bytes = d.text.data();
    d.length = d.text.size();
}

void simIoData(RequestData &d, int command, int fileid, const char *path, int p1, int p3, const char *data = nullptr)
{
    d.text = path;
    d.strings = {data != nullptr ? data : ""};
    d.io.command = command;
    d.io.fileid = fileid;
    d.io.path = d.text.data();
    d.io.p1 = p1;
    d.io.p3 = p3;
    d.io.data = data != nullptr ? d.strings[0].data() : nullptr;
    d.bytes = &d.io;
    d.length = sizeof d.io;
}

const std::vector<std::string> kSetupStrings = {"1", "0", "internet", "", "", "0"};
const char *const kPdu = "0001000B911234567890F0000004D4F29C0E";
const char *const kJpasPacket[] = {"+JPAS: \"HSPA\",\"CS_PS\"", "OK"};
const std::vector<std::string> kCregRegistered = {"+CREG: 2,1,\"25AF\",\"0001B2C3\"", "OK"};
const std::vector<std::string> kCpbrEntry = {"+CPBR: 1,\"12345\",129,\"0041\"", "OK"};
/* SIM IO commands (51.011 §9.2). */
constexpr int kReadBinary = 176;
constexpr int kReadRecord = 178;
constexpr int kGetResponse = 192;
constexpr int kUpdateRecord = 220;
constexpr int kAdn = 0x6F3A;
/* An ADN record of 28 bytes, all unused: the location is erased. */
const char *const kErasedAdn = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";

/* One row for each way a handler meets an unanswered command. Requests whose handler has the
 * shape of a row are not repeated: the other call control commands (conference, UDUB, the
 * other +CHLD operations, DTMF, DTMF stop, mute) that of Answer; the PUK that of the PIN; the
 * other single-line queries of the network module (selection mode, preferred type,
 * neighbouring cell) that of SignalStrength; the packet registration those of the
 * registration, whose handler it shares; mute and CLIP that of GetClir; CLIR and call
 * forwarding settings, location updates and the preferred type that of SetCallWaiting; the
 * IMEI SV and baseband that of Imei; the broadcast configuration query that of GetSmsc;
 * memory status that of BroadcastActivation. */
const std::vector<Kind> kKinds = {
    /* calls */
    {"Dial", RIL_REQUEST_DIAL,
     [](RequestData &d) {
         d.text = "0301234567";
         d.dial.address = d.text.data();
         d.bytes = &d.dial;
         d.length = sizeof d.dial;
     },
     "ATD0301234567;", {}},
    {"Answer", RIL_REQUEST_ANSWER, noData, "ATA", {}},
    {"Hangup", RIL_REQUEST_HANGUP, [](RequestData &d) { intsData(d, {1}); }, "AT+CHUP", {}},
    {"SwitchHeldAndActive", RIL_REQUEST_SWITCH_WAITING_OR_HOLDING_AND_ACTIVE, noData, "AT+CHLD=2", {}},
    {"HangupForegroundResumeBackground", RIL_REQUEST_HANGUP_FOREGROUND_RESUME_BACKGROUND, noData, "AT+CHLD=1", {}},
    {"DtmfStartReadingMute", RIL_REQUEST_DTMF_START, [](RequestData &d) { textData(d, "5"); }, "AT+CMUT?", {},
     Before::Nothing, {"+CMUT: 0", "OK"}},
    {"DtmfStartMuting", RIL_REQUEST_DTMF_START, [](RequestData &d) { textData(d, "5"); }, "AT+CMUT=1",
     {{"AT+CMUT?", {"+CMUT: 0", "OK"}}}},
    {"DtmfStart", RIL_REQUEST_DTMF_START, [](RequestData &d) { textData(d, "5"); }, "AT+VTS=5",
     {{"AT+CMUT?", {"+CMUT: 0", "OK"}}}},
    {"CurrentCalls", RIL_REQUEST_GET_CURRENT_CALLS, noData, "AT+CLCC", {}},
    {"CallForwardQuery", RIL_REQUEST_QUERY_CALL_FORWARD_STATUS,
     [](RequestData &d) {
         d.forward.status = 2; /* query */
         d.bytes = &d.forward;
         d.length = sizeof d.forward;
     },
     "AT+CCFC=0,2", {}},
    {"CallWaitingQuery", RIL_REQUEST_QUERY_CALL_WAITING, [](RequestData &d) { intsData(d, {1}); }, "AT+CCWA=1,2", {}},
    {"SetCallWaiting", RIL_REQUEST_SET_CALL_WAITING, [](RequestData &d) { intsData(d, {1, 1}); }, "AT+CCWA=1,1,1",
     {}},
    {"GetClir", RIL_REQUEST_GET_CLIR, noData, "AT+CLIR?", {}},
    /* network */
    {"SignalStrength", RIL_REQUEST_SIGNAL_STRENGTH, noData, "AT+CSQ", {}},
    {"RegistrationState", RIL_REQUEST_REGISTRATION_STATE, noData, "AT+CREG?", {}},
    {"RegistrationTechnology", RIL_REQUEST_REGISTRATION_STATE, noData, "AT+JPAS?", {{"AT+CREG?", kCregRegistered}}},
    {"Operator", RIL_REQUEST_OPERATOR, noData, "AT+COPS=3,0;+COPS?;+COPS=3,1;+COPS?;+COPS=3,2;+COPS?", {}},
    {"NetworkScan", RIL_REQUEST_QUERY_AVAILABLE_NETWORKS, noData, "AT+COPS=?", {}},
    {"ManualSelection", RIL_REQUEST_SET_NETWORK_SELECTION_MANUAL, [](RequestData &d) { textData(d, "26202"); },
     "AT+COPS=1,2,\"26202\"", {}},
    {"AutomaticSelectionQuery", RIL_REQUEST_SET_NETWORK_SELECTION_AUTOMATIC, noData, "AT+COPS?", {}},
    {"AutomaticSelection", RIL_REQUEST_SET_NETWORK_SELECTION_AUTOMATIC, noData, "AT+COPS=0",
     {{"AT+COPS?", {"+COPS: 1,2,\"26202\"", "OK"}}}},
    /* messages: unanswered before the prompt, and after the PDU was written at it */
    {"SendSmsBeforePrompt", RIL_REQUEST_SEND_SMS, [](RequestData &d) { stringsData(d, {"", kPdu}); },
     "AT+CMGS=18", {}},
    {"SendSmsAfterPdu", RIL_REQUEST_SEND_SMS, [](RequestData &d) { stringsData(d, {"", kPdu}); },
     "000001000B911234567890F0000004D4F29C0E^Z", {{"AT+CMGS=18", {"> "}}}},
    {"WriteSmsToSim", RIL_REQUEST_WRITE_SMS_TO_SIM,
     [](RequestData &d) {
         d.text = kPdu;
         d.write.status = 1;
         d.write.pdu = d.text.data();
         d.bytes = &d.write;
         d.length = sizeof d.write;
     },
     "AT+CMGW=18,1", {}},
    {"DeleteSmsSelectingTheSim", RIL_REQUEST_DELETE_SMS_ON_SIM, [](RequestData &d) { intsData(d, {1}); },
     "AT+CPMS=\"SM\"", {}},
    {"DeleteSms", RIL_REQUEST_DELETE_SMS_ON_SIM, [](RequestData &d) { intsData(d, {1}); }, "AT+CMGD=0", {}},
    {"GetSmsc", RIL_REQUEST_GET_SMSC_ADDRESS, noData, "AT+CSCA?", {}},
    {"SetSmsc", RIL_REQUEST_SET_SMSC_ADDRESS, [](RequestData &d) { textData(d, "+46708251358"); },
     "AT+CSCA=\"+46708251358\",145", {}},
    {"SetBroadcastConfig", RIL_REQUEST_GSM_SET_BROADCAST_SMS_CONFIG,
     [](RequestData &d) {
         d.broadcast = {50, 50, 0, 0, 1}; /* service 50 in any coding */
         d.bytes = d.broadcasts;
         d.length = sizeof d.broadcasts;
     },
     "AT+CSCB=1",
     {{"AT+CSCB?", {"+CSCB: 0,\"\",\"\"", "OK"}}}},
    {"BroadcastActivation", RIL_REQUEST_GSM_SMS_BROADCAST_ACTIVATION, [](RequestData &d) { intsData(d, {0}); },
     "AT+CNMI=,,2,,", {}},
    /* packet data: preparing the context, checking readiness, dialling; the list; the tear-down
     * of a service left requested; the screen state, which asks for the first context */
    {"SetupDataCallPreparing", RIL_REQUEST_SETUP_DATA_CALL, [](RequestData &d) { stringsData(d, kSetupStrings); },
     "AT+CGDCONT=1,\"IP\",\"internet\",,0,0", {}},
    {"SetupDataCallReadiness", RIL_REQUEST_SETUP_DATA_CALL, [](RequestData &d) { stringsData(d, kSetupStrings); },
     "AT+JPAS?", {}},
    {"SetupDataCallDialling", RIL_REQUEST_SETUP_DATA_CALL, [](RequestData &d) { stringsData(d, kSetupStrings); },
     "ATD*99#", {{"AT+JPAS?", {kJpasPacket[0], kJpasPacket[1]}}}},
    {"DataCallList", RIL_REQUEST_DATA_CALL_LIST, noData, "AT+CGACT?", {}},
    {"DeactivateDataCall", RIL_REQUEST_DEACTIVATE_DATA_CALL, [](RequestData &d) { stringsData(d, {"1"}); },
     "AT+CGACT=0,1", {}, Before::FailedDataCall},
    {"ScreenOn", RIL_REQUEST_SCREEN_STATE, [](RequestData &d) { intsData(d, {1}); }, "AT+CGACT?", {},
     Before::Nothing, {"+CGACT: 1,0", "OK"}},
    {"ScreenOff", RIL_REQUEST_SCREEN_STATE, [](RequestData &d) { intsData(d, {0}); }, "AT+CGACT?", {},
     Before::Nothing, {"+CGACT: 1,0", "OK"}},
    /* the card */
    {"SimStatus", RIL_REQUEST_GET_SIM_STATUS, noData, "AT+CPIN?", {}, Before::Nothing, {"+CPIN: READY", "OK"}},
    {"SimIo", RIL_REQUEST_SIM_IO, [](RequestData &d) { simIoData(d, kReadBinary, 0x6F07, "3F007F20", 0, 9); },
     "AT+CRSM=176,28423,0,0,9", {}},
    {"PhonebookSize", RIL_REQUEST_SIM_IO, [](RequestData &d) { simIoData(d, kGetResponse, kAdn, "3F007F10", 0, 15); },
     "AT+CPBR=?", {}},
    {"PhonebookRead", RIL_REQUEST_SIM_IO, [](RequestData &d) { simIoData(d, kReadRecord, kAdn, "3F007F10", 1, 28); },
     "AT+CPBR=1,25", {}},
    /* the entry was read, its name coding not yet known */
    {"PhonebookReadCoding", RIL_REQUEST_SIM_IO,
     [](RequestData &d) { simIoData(d, kReadRecord, kAdn, "3F007F10", 1, 28); }, "AT+JCPBR=?",
     {{"AT+CPBR=1,25", kCpbrEntry}}},
    {"PhonebookErase", RIL_REQUEST_SIM_IO,
     [](RequestData &d) { simIoData(d, kUpdateRecord, kAdn, "3F007F10", 1, 28, kErasedAdn); }, "AT+CPBW=1", {}},
    {"EnterSimPin", RIL_REQUEST_ENTER_SIM_PIN, [](RequestData &d) { stringsData(d, {"1234"}); }, "AT+CPIN=1234", {}},
    {"ChangeSimPin", RIL_REQUEST_CHANGE_SIM_PIN, [](RequestData &d) { stringsData(d, {"1234", "4321"}); },
     "AT+CPWD=\"SC\",\"1234\",\"4321\"", {}},
    {"QueryFacilityLock", RIL_REQUEST_QUERY_FACILITY_LOCK, [](RequestData &d) { stringsData(d, {"SC", "", "0"}); },
     "AT+CLCK=\"SC\",2", {}},
    {"SetFacilityLock", RIL_REQUEST_SET_FACILITY_LOCK,
     [](RequestData &d) { stringsData(d, {"SC", "1", "1234", "0"}); }, "AT+CLCK=\"SC\",1,\"1234\"", {}},
    /* USSD, the toolkit, identity, the OEM hook, radio */
    {"SendUssd", RIL_REQUEST_SEND_USSD, [](RequestData &d) { textData(d, "*100#"); }, "AT+CUSD=1,\"*100#\",15", {}},
    {"CancelUssd", RIL_REQUEST_CANCEL_USSD, noData, "AT+CUSD=2", {}},
    {"StkEnvelope", RIL_REQUEST_STK_SEND_ENVELOPE_COMMAND, [](RequestData &d) { textData(d, "D3078202018190010F"); },
     "AT+JSELM=15", {}},
    {"StkTerminalResponse", RIL_REQUEST_STK_SEND_TERMINAL_RESPONSE,
     [](RequestData &d) { textData(d, "8103012400" "82028281" "8301" "00900112"); }, "AT+JSELI=18", {}},
    {"Imsi", RIL_REQUEST_GET_IMSI, noData, "AT+CIMI", {}},
    {"Imei", RIL_REQUEST_GET_IMEI, noData, "AT+CGSN", {}},
    {"OemHookStrings", RIL_REQUEST_OEM_HOOK_STRINGS,
     [](RequestData &d) { stringsData(d, {"singleline", "AT+CGMI", "OMB"}); }, "AT+CGMI", {}},
    {"RadioOff", RIL_REQUEST_RADIO_POWER, [](RequestData &d) { intsData(d, {0}); }, "AT+CFUN=4", {}},
    {"RadioOn", RIL_REQUEST_RADIO_POWER, [](RequestData &d) { intsData(d, {1}); }, "AT+CFUN=1", {}, Before::RadioOff},
};

enum class Fault { Unplug, Silent };

class Unanswered : public BringUp, public ::testing::WithParamInterface<std::tuple<Kind, Fault>> {
  protected:
    void SetUp() override
    {
        BringUp::SetUp();
        modem.answer("AT+CLCC", {"OK"});
        modem.answer("AT+CGACT?", {"+CGACT: 1,0", "OK"});
        modem.answer("AT+CGDCONT?", {"+CGDCONT: 1,\"IP\",\"internet\",\"\",0,0", "OK"});
        hostplatform::clock_set_scale(0.05, 1);
    }

    /* Brings the radio up, scripts the kind's answers before its command and leaves that
     * command unanswered. */
    void start_for(const Kind &kind)
    {
        start_to_sim_ready();
        bring_to(kind.before);
        for (const auto &answer : kind.answers) modem.answer(answer.first, answer.second);
        modem.answer(kind.command, {});
        modem.clear_commands();
        reportsBefore_ = daemon.unsolicited().size();
    }

    void bring_to(Before before)
    {
        switch (before) {
        case Before::Nothing: return;
        case Before::RadioOff: {
            int off = 0;
            ASSERT_EQ(daemon.request(RIL_REQUEST_RADIO_POWER, &off, sizeof off).error, RIL_E_SUCCESS);
            ASSERT_TRUE(wait_state(RADIO_STATE_OFF));
            return;
        }
        case Before::FailedDataCall: {
            modem.answer("AT+JPAS?", {kJpasPacket[0], kJpasPacket[1]});
            modem.answer("ATD*99#", {"CONNECT"});
            RequestData setup;
            stringsData(setup, kSetupStrings);
            ASSERT_EQ(daemon.request(RIL_REQUEST_SETUP_DATA_CALL, setup.bytes, setup.length).error,
                      RIL_E_GENERIC_FAILURE);
            return;
        }
        }
    }

    /* Runs the request on the event thread; the future holds its completion. */
    std::future<Completion> start_request(const Kind &kind)
    {
        kind.fill(data_);
        return std::async(std::launch::async,
                          [this, code = kind.request] { return daemon.request(code, data_.bytes, data_.length); });
    }

    /* A radio state report of the unavailable radio since the fault. */
    bool reported_unavailable() const
    {
        auto reports = daemon.unsolicited();
        for (size_t i = reportsBefore_; i < reports.size(); ++i)
            if (reports[i].code == RIL_UNSOL_RESPONSE_RADIO_STATE_CHANGED &&
                reports[i].radio_state == RADIO_STATE_UNAVAILABLE)
                return true;
        return false;
    }

    void unplug_during(const Kind &kind);

    RequestData data_;
    size_t reportsBefore_ = 0;
};

bool isNoJudgement(RIL_Errno e)
{
    return e != RIL_E_SUCCESS && e != RIL_E_PASSWORD_INCORRECT;
}

/* Runs in a death test's child: the library ends the process after the unplug. What must
 * happen before that is written to stderr, one fact a line, for the parent to match. */
void Unanswered::unplug_during(const Kind &kind)
{
    auto say = [](const std::string &fact) {
        std::fprintf(stderr, "%s\n", fact.c_str());
        std::fflush(stderr);
    };
    start_for(kind);
    /* The end of input must be noticed from the tty, never by a time-out, so time-outs are
     * stretched beyond the wait; the process ends 1 s after the end of input. */
    hostplatform::clock_set_scale(0.5, 100);
    auto result = start_request(kind);
    say(modem.wait_for(kind.command) ? "command pending" : std::string("never sent ") + kind.command);
    modem.hangup();

    if (result.wait_for(30s) != std::future_status::ready) say("never completed");
    const Completion c = result.get();
    say(isNoJudgement(c.error) ? "completed with an error" : "completed with " + std::to_string(c.error));
    say(daemon.wait_until([this] { return reported_unavailable(); }) ? "radio reported unavailable"
                                                                      : "radio not reported unavailable");
    const Completion calls = daemon.request(RIL_REQUEST_GET_CURRENT_CALLS);
    const Completion dataCalls = daemon.request(RIL_REQUEST_DATA_CALL_LIST);
    say(calls.error == RIL_E_RADIO_NOT_AVAILABLE && dataCalls.error == RIL_E_RADIO_NOT_AVAILABLE
            ? "call lists refused"
            : "call lists answered " + std::to_string(calls.error) + " " + std::to_string(dataCalls.error));
    daemon.drain();
    say(daemon.violations() == 0 ? "each completed once" : "completion violations");
    std::this_thread::sleep_for(30s);
    std::_Exit(0); /* the library did not end the process */
}

TEST_P(Unanswered, IsCompletedOnceWithAnErrorAndTheRadioViewStaysTrue)
{
    const Kind &kind = std::get<0>(GetParam());
    if (std::get<1>(GetParam()) == Fault::Unplug) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(unplug_during(kind), ::testing::ExitedWithCode(255),
                    "(^|\n)command pending\ncompleted with an error\nradio reported unavailable\n"
                    "call lists refused\neach completed once\n$");
        return;
    }

    start_for(kind);
    /* A silence is noticed only by time-outs: they are shortened. */
    hostplatform::clock_set_scale(0.25, 0.02);
    auto result = start_request(kind);
    ASSERT_TRUE(modem.wait_for(kind.command)) << "the request never sent " << kind.command;
    modem.silent(true);

    ASSERT_EQ(result.wait_for(60s), std::future_status::ready) << "the request was never completed";
    const Completion completion = result.get();
    EXPECT_TRUE(isNoJudgement(completion.error)) << "completed with " << completion.error;
    daemon.drain();
    EXPECT_EQ(daemon.violations(), 0u);
    /* When the time-outs gave the channel up, the daemon was told. */
    if (hostplatform::log_contains("RIL", "AT channel timeout; closing")) {
        EXPECT_TRUE(reported_unavailable()) << "the closed channel was not reported";
    }

    /* The modem speaks again: the radio comes back (through a close and reopen if the silence
     * was given up on) and the lists come from the modem, not from what was pending. */
    hostplatform::clock_set_scale(0.05, 1);
    modem.answer(kind.command, kind.recovered);
    modem.answer("AT+CGACT?", {"+CGACT: 1,0", "OK"});
    modem.answer("AT+JPAS?", {kJpasPacket[0], kJpasPacket[1]});
    modem.silent(false);
    ASSERT_TRUE(wait_state(RADIO_STATE_SIM_READY));
    daemon.drain();
    Completion calls = daemon.request(RIL_REQUEST_GET_CURRENT_CALLS);
    EXPECT_EQ(calls.error, RIL_E_SUCCESS);
    EXPECT_EQ(calls.length, 0u) << "a call the modem does not list";
    Completion dataCalls = daemon.request(RIL_REQUEST_DATA_CALL_LIST);
    ASSERT_EQ(dataCalls.error, RIL_E_SUCCESS);
    ASSERT_EQ(dataCalls.length, sizeof(RIL_Data_Call_Response));
    RIL_Data_Call_Response listed{};
    std::memcpy(&listed, dataCalls.bytes.data(), sizeof listed);
    EXPECT_EQ(listed.active, 0) << "a data call the modem does not have";
    EXPECT_EQ(daemon.violations(), 0u);
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<Kind, Fault>> &info)
{
    return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == Fault::Unplug ? "_Unplug" : "_Silent");
}

INSTANTIATE_TEST_SUITE_P(EveryKind, Unanswered,
                         ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::Values(Fault::Unplug, Fault::Silent)),
                         caseName);

} // namespace

/* The library finds the modem, opens it, initialises it and moves the radio state, driven as
 * the daemon drives it. */
#include "bringup_fixture.h"

#include <algorithm>

#include <platform/host_testing.h>

#include <thread>

#include <ostream>

namespace {

// Compared whole and in order, starting at the first plain "AT", so a command added, dropped or
// moved in the library has to change here too. The handshake before that "AT" is not part of the
// list; the ATE0Q0V1 in second place is the configuration's own.
const std::vector<std::string> kInitSequence = {
    "AT",        "ATE0Q0V1",    "ATS0=0",    "AT+CMEE=1",     "AT+CREG=2", "AT+CGREG=1",
    "AT+CCWA=1", "AT+CMOD=0",   "AT+CMUT=0", "AT+CSSN=0,1",   "AT+COLP=0", "AT+CUSD=1",
    "AT+CGEREP=1,0", "AT+CMGF=0", "AT+JSTM", "AT+CFUN?",      "AT+CPIN?",  "AT+CTZR=1",
    "AT+CTZU=1", "AT+CSMS=0",   "AT+CNMI=3,1,0,2,0", "AT+CPMS=\"ME\",\"ME\",\"ME\"", "AT+CMGL=0",
};

TEST_F(BringUp, ReachesSimReadyThroughTheInitialisationSequence)
{
    start_to_sim_ready();
    auto cmds = modem.commands();
    ASSERT_FALSE(cmds.empty());
    // The handshake sends the same text as the second entry of kInitSequence, so only its place at
    // the very front tells the two apart.
    EXPECT_EQ(cmds.front(), "ATE0Q0V1") << "the handshake comes first";
    EXPECT_EQ(commands_from("AT"), kInitSequence);
    EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESPONSE_RADIO_STATE_CHANGED), 3u) << "off, SIM not ready, ready";

    EXPECT_EQ(prop("ril.data.device.path"), "/dev/ttyUSB4");
    EXPECT_EQ(prop("ril.apn.type"), "default");
    EXPECT_EQ(prop("ril.reset.rild"), "0");
    EXPECT_EQ(prop("ril.modem.reset.rild.times"), "0");
    EXPECT_EQ(prop("ril.lock.state"), "0");
    EXPECT_TRUE(hostplatform::log_contains("RIL", "Will delay RIL initialization for 0 seconds"));
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[init] not set audio channel type"));

    RIL_CardStatus card = card_status();
    EXPECT_EQ(card.card_state, RIL_CARDSTATE_PRESENT);
    EXPECT_EQ(card.num_applications, 1);
    EXPECT_EQ(card.gsm_umts_subscription_app_index, 0);
    // Only one application is counted, so 8 points at no entry. SimStatus expects the same 8 for
    // the GSM index when the card is absent.
    EXPECT_EQ(card.cdma_subscription_app_index, 8);
    EXPECT_EQ(card.applications[0].app_state, RIL_APPSTATE_READY);
    EXPECT_EQ(card.applications[0].perso_substate, RIL_PERSOSUBSTATE_READY);
    EXPECT_EQ(card.applications[1].app_type, RIL_APPTYPE_UNKNOWN);
    EXPECT_EQ(daemon.violations(), 0u);
}

TEST_F(BringUp, RejectedCreg2FallsBackToCreg1)
{
    // Replaces whatever the modem would say to this one command; it has to be set before the
    // library starts, since the command is sent once during initialisation.
    modem.answer("AT+CREG=2", {"ERROR"});
    start_to_sim_ready();
    auto cmds = commands_from("AT");
    auto at = std::find(cmds.begin(), cmds.end(), "AT+CREG=2");
    ASSERT_NE(at, cmds.end());
    ASSERT_NE(at + 1, cmds.end());
    // The fallback must come directly after the rejected command, and the sequence then goes on
    // with AT+CGREG=1 as if nothing had failed.
    EXPECT_EQ(*(at + 1), "AT+CREG=1");
    EXPECT_EQ(*(at + 2), "AT+CGREG=1");
}

TEST_F(BringUp, RadioReportedOffStaysOff)
{
    modem.answer("AT+CFUN?", {"+CFUN: 4", "OK"});
    start();
    // Waits for the query and then drains, because the radio is also off early in a normal start
    // and waiting for that state could end before the answer was handled.
    ASSERT_TRUE(modem.wait_for("AT+CFUN?"));
    daemon.drain();
    EXPECT_EQ(sState.load(), RADIO_STATE_OFF);
    // The state alone would prove little; that the SIM was not asked shows the library stopped at
    // the reported value.
    EXPECT_EQ(modem.count("AT+CPIN?"), 0u);
}

TEST_F(BringUp, AudioChannelAndLockPropertiesAtSimReady)
{
    property_set("ril.audio.switch", "2");
    property_set("ril.lock.state", "1");
    start_to_sim_ready();
    // The channel command follows the whole initialisation sequence, so it is the last one
    // received. The lock state "1" is a value the library accepts, which is why it is still "1"
    // afterwards and no reset to 0 is logged.
    EXPECT_EQ(modem.commands().back(), "AT+JVOCCH=2");
    EXPECT_EQ(prop("ril.lock.state"), "1");
    EXPECT_FALSE(hostplatform::log_contains("RIL", "init ril.lock.state to 0"));
}

TEST_F(BringUp, AudioChannelOutOfRangeSendsNothing)
{
    // 7 lies outside the accepted digits 0 to 3, and "yes" is not a lock state the library keeps,
    // so it ends up as "0".
    property_set("ril.audio.switch", "7");
    property_set("ril.lock.state", "yes");
    start_to_sim_ready();
    // AT+CMGL=0 is the last entry of kInitSequence; finding it at the end shows that no channel
    // command came after it.
    EXPECT_EQ(modem.commands().back(), "AT+CMGL=0");
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[init] not set audio channel type"));
    EXPECT_EQ(prop("ril.lock.state"), "0");
}

/* The channel digit's whole range and its neighbours on both sides. */
struct AudioCase {
    const char *value;
    const char *command; /* null: nothing sent */
};

class AudioChannel : public BringUp, public ::testing::WithParamInterface<AudioCase> {};

// Only the first character counts: "31" selects channel 3. "/" is the character just below "0" and
// "4" the one just above "3", so both ends of the range are checked from outside as well.
TEST_P(AudioChannel, FirstDigitZeroToThreeSelectsTheChannel)
{
    property_set("ril.audio.switch", GetParam().value);
    start_to_sim_ready();
    auto sent = modem.commands();
    // rfind with position 0 matches at the start of the string only, so this is a prefix test that
    // finds the command whatever its digit.
    const auto jvocch = std::find_if(sent.begin(), sent.end(), [](const std::string &c) { return c.rfind("AT+JVOCCH", 0) == 0; });
    if (GetParam().command == nullptr) {
        // The streamed text is evaluated only when the expectation fails, that is when a command
        // was found, so the end iterator is not dereferenced.
        EXPECT_TRUE(jvocch == sent.end()) << *jvocch;
        EXPECT_TRUE(hostplatform::log_contains("RIL", "[init] not set audio channel type"));
    } else {
        ASSERT_NE(jvocch, sent.end());
        EXPECT_EQ(*jvocch, GetParam().command);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, AudioChannel,
                         ::testing::Values(AudioCase{"/", nullptr}, AudioCase{"0", "AT+JVOCCH=0"},
                                           AudioCase{"3", "AT+JVOCCH=3"}, AudioCase{"31", "AT+JVOCCH=3"},
                                           AudioCase{"4", nullptr}),
                         [](const auto &param_info) { return "Index" + std::to_string(param_info.index); });

/* "+CPIN:" answer, resulting radio state, card state, application state */
struct CpinCase {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores
    // and must differ between cases.
    const char *name;
    // The complete answer including its final result line. An error case consists of that line
    // alone.
    std::vector<std::string> answer;
    RIL_RadioState state;
    RIL_CardState card;
    // Compared only when the card is present; an absent card reports no applications.
    RIL_AppState app;

    // Without this googletest would print a failing case as raw bytes, pointers included.
    friend void PrintTo(const CpinCase &c, std::ostream *os) { *os << c.name; }
};

class SimStatus : public BringUp, public ::testing::WithParamInterface<CpinCase> {};

// Each case replaces the fixture's READY answer before the start, then checks two views of the
// same SIM: the radio state the library moved to and the card status the daemon gets on request.
TEST_P(SimStatus, CpinAnswerDecidesRadioAndCardState)
{
    const CpinCase &c = GetParam();
    modem.answer("AT+CPIN?", c.answer);
    start();
    // A start passes through SIM not ready on its way to the other states, so reaching it proves
    // nothing. Three queries show that the library stayed there and kept asking.
    if (c.state == RADIO_STATE_SIM_NOT_READY) {
        /* Not ready: polled again every second. */
        ASSERT_TRUE(modem.wait_for("AT+CPIN?", 3));
    } else {
        // The other states in the table end the polling, so it is enough to wait for them.
        ASSERT_TRUE(wait_state(c.state));
    }
    daemon.drain();
    EXPECT_EQ(sState.load(), c.state);
    RIL_CardStatus card = card_status();
    EXPECT_EQ(card.card_state, c.card);
    if (c.card == RIL_CARDSTATE_ABSENT) {
        EXPECT_EQ(card.num_applications, 0);
        // With no application to point at, the index takes the value 8 instead of 0.
        EXPECT_EQ(card.gsm_umts_subscription_app_index, 8);
    } else {
        EXPECT_EQ(card.num_applications, 1);
        EXPECT_EQ(card.applications[0].app_state, c.app);
    }
}

// PIN, PUK and network lock are locks on a present card. Other texts count as an absent card, and
// the comparison minds case, so "ready" is not READY. Errors 10 and 13 also mean absent. Error 14,
// a plain ERROR and an OK without a +CPIN line leave the SIM not ready, reported as present with
// its application only detected.
INSTANTIATE_TEST_SUITE_P(
    Answers, SimStatus,
    ::testing::Values(
        CpinCase{"Pin", {"+CPIN: SIM PIN", "OK"}, RADIO_STATE_SIM_LOCKED_OR_ABSENT, RIL_CARDSTATE_PRESENT, RIL_APPSTATE_PIN},
        CpinCase{"Puk", {"+CPIN: SIM PUK", "OK"}, RADIO_STATE_SIM_LOCKED_OR_ABSENT, RIL_CARDSTATE_PRESENT, RIL_APPSTATE_PUK},
        CpinCase{"NetworkLock", {"+CPIN: PH-NET PIN", "OK"}, RADIO_STATE_SIM_LOCKED_OR_ABSENT, RIL_CARDSTATE_PRESENT,
                 RIL_APPSTATE_SUBSCRIPTION_PERSO},
        CpinCase{"Pin2CountsAsAbsent", {"+CPIN: SIM PIN2", "OK"}, RADIO_STATE_SIM_LOCKED_OR_ABSENT, RIL_CARDSTATE_ABSENT,
                 RIL_APPSTATE_UNKNOWN},
        CpinCase{"LowerCaseReadyCountsAsAbsent", {"+CPIN: ready", "OK"}, RADIO_STATE_SIM_LOCKED_OR_ABSENT,
                 RIL_CARDSTATE_ABSENT, RIL_APPSTATE_UNKNOWN},
        CpinCase{"NotInserted", {"+CME ERROR: 10"}, RADIO_STATE_SIM_LOCKED_OR_ABSENT, RIL_CARDSTATE_ABSENT,
                 RIL_APPSTATE_UNKNOWN},
        CpinCase{"SimFailure", {"+CME ERROR: 13"}, RADIO_STATE_SIM_LOCKED_OR_ABSENT, RIL_CARDSTATE_ABSENT,
                 RIL_APPSTATE_UNKNOWN},
        CpinCase{"SimBusy", {"+CME ERROR: 14"}, RADIO_STATE_SIM_NOT_READY, RIL_CARDSTATE_PRESENT,
                 RIL_APPSTATE_DETECTED},
        CpinCase{"NoCpinLine", {"OK"}, RADIO_STATE_SIM_NOT_READY, RIL_CARDSTATE_PRESENT, RIL_APPSTATE_DETECTED},
        CpinCase{"PlainError", {"ERROR"}, RADIO_STATE_SIM_NOT_READY, RIL_CARDSTATE_PRESENT, RIL_APPSTATE_DETECTED}),
    [](const ::testing::TestParamInfo<CpinCase> &p) { return std::string(p.param.name); });

TEST_F(BringUp, SimStatusWhileUnavailableAsksNothing)
{
    // The long delay holds the library before it opens the modem, which leaves time to ask for the
    // card status while the radio is still unavailable.
    property_set("gsm.ril.delay", "100");
    start();
    ASSERT_TRUE(daemon.wait_until([] { return hostplatform::log_contains("RIL", "Will delay RIL initialization for 100 seconds"); }));
    RIL_CardStatus card = card_status();
    EXPECT_EQ(card.card_state, RIL_CARDSTATE_PRESENT);
    EXPECT_EQ(card.num_applications, 1);
    // The answer is made up without the modem and equals the one for a SIM that is not ready, so
    // the daemon sees a card that is still starting and not a missing one.
    EXPECT_EQ(card.applications[0].app_state, RIL_APPSTATE_DETECTED);
    EXPECT_TRUE(modem.commands().empty());
}

TEST_F(BringUp, RadioPowerOffRetriesUpToFourTimes)
{
    start_to_sim_ready();
    // Set after the start so that it applies to the request only. Each further answer is queued
    // for the next identical command: three errors, then OK on the fourth attempt, which is the
    // last one the library makes.
    modem.answer("AT+CFUN=4", {"ERROR"});
    modem.then("AT+CFUN=4", {"ERROR"});
    modem.then("AT+CFUN=4", {"ERROR"});
    modem.then("AT+CFUN=4", {"OK"});
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_RADIO_POWER, {0}).error, RIL_E_SUCCESS);
    // Three failures and one success. The same count after the second request shows that switching
    // off a radio already off sends nothing.
    EXPECT_EQ(modem.count("AT+CFUN=4"), 4u);
    EXPECT_EQ(sState.load(), RADIO_STATE_OFF);
    /* Off again: nothing to do. */
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_RADIO_POWER, {0}).error, RIL_E_SUCCESS);
    EXPECT_EQ(modem.count("AT+CFUN=4"), 4u);
}

TEST_F(BringUp, RadioPowerOffFailingFourTimesChangesNothing)
{
    start_to_sim_ready();
    // One answer is enough here, as it repeats for every attempt.
    modem.answer("AT+CFUN=4", {"ERROR"});
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_RADIO_POWER, {0}).error, RIL_E_GENERIC_FAILURE);
    EXPECT_EQ(modem.count("AT+CFUN=4"), 4u);
    // The state moves only after the modem accepted the command, so a refused power-off leaves the
    // SIM ready.
    EXPECT_EQ(sState.load(), RADIO_STATE_SIM_READY);
}

TEST_F(BringUp, RadioPowerOnWhenAlreadyOnSendsNothing)
{
    start_to_sim_ready();
    // Drops the commands of the initialisation, so that the list below holds only what the request
    // caused.
    modem.clear_commands();
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_RADIO_POWER, {1}).error, RIL_E_SUCCESS);
    EXPECT_TRUE(modem.commands().empty());
}

TEST_F(BringUp, RadioPowerOnFromOffPollsTheSimAgain)
{
    start_to_sim_ready();
    ASSERT_EQ(daemon.request_ints(RIL_REQUEST_RADIO_POWER, {0}).error, RIL_E_SUCCESS);
    /* Rejected, but the modem reports the radio on anyway. */
    modem.answer("AT+CFUN=1", {"ERROR"});
    // The fixture's "+CFUN: 1" answer still stands, so the query after the rejected AT+CFUN=1
    // finds the radio on and the request succeeds.
    modem.clear_commands();
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_RADIO_POWER, {1}).error, RIL_E_SUCCESS);
    // Read without waiting: the test expects the SIM query to be done by the time the request
    // completes.
    EXPECT_EQ(sState.load(), RADIO_STATE_SIM_READY);
    auto cmds = modem.commands();
    // Guards the three indexes below. More commands may follow, since reaching SIM ready can run
    // further steps.
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_EQ(cmds[0], "AT+CFUN=1");
    EXPECT_EQ(cmds[1], "AT+CFUN?");
    EXPECT_EQ(cmds[2], "AT+CPIN?");
}

TEST_F(BringUp, RadioPowerWithoutDataIsRefused)
{
    start_to_sim_ready();
    modem.clear_commands();
    // The request carries neither pointer nor length, so there is no on or off value to read; it
    // has to fail before anything is sent.
    EXPECT_EQ(daemon.request(RIL_REQUEST_RADIO_POWER).error, RIL_E_GENERIC_FAILURE);
    EXPECT_TRUE(modem.commands().empty());
}

// The property values before and after a start whose handshake fails. A null times_before leaves
// the counter unset, and "<unset>" is what prop returns for a property without a value.
struct HandshakeCase {
    const char *name;
    const char *times_before;
    const char *times_after;
    const char *reset_rild;
    const char *reset_modem;

    friend void PrintTo(const HandshakeCase &c, std::ostream *os) { *os << c.name; }
};

class FailedHandshake : public BringUp, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(FailedHandshake, CountsRestartsThenAsksForAModemReset)
{
    const HandshakeCase &c = GetParam();
    if (c.times_before != nullptr) property_set("ril.modem.reset.rild.times", c.times_before);
    // The unanswered attempts would otherwise run through their full waiting times, so the clock
    // is scaled before the library starts.
    hostplatform::clock_set_scale(0, 0.2);
    modem.answer("ATE0Q0V1", {}); /* never answered */
    start();
    // The eighth handshake is the last; the ATS0=0 awaited next shows that initialisation
    // continued, so the counts below are final.
    ASSERT_TRUE(modem.wait_for("ATE0Q0V1", 8));
    /* The sequence goes on after the failed handshake. */
    ASSERT_TRUE(modem.wait_for("ATS0=0"));
    EXPECT_EQ(modem.count("ATE0Q0V1"), 9u) << "eight handshake attempts and the configuration's own";
    EXPECT_EQ(prop("ril.modem.reset.rild.times"), c.times_after);
    EXPECT_EQ(prop("ril.reset.rild"), c.reset_rild);
    EXPECT_EQ(prop("ril.reset.modem"), c.reset_modem);
}

INSTANTIATE_TEST_SUITE_P(Counter, FailedHandshake,
                         ::testing::Values(HandshakeCase{"Unset", nullptr, "1", "1", "<unset>"},
                                           HandshakeCase{"AtTwo", "2", "3", "1", "<unset>"},
                                           HandshakeCase{"AtThree", "3", "3", "<unset>", "1"},
                                           HandshakeCase{"Garbage", "x", "1", "1", "<unset>"}),
                         [](const ::testing::TestParamInfo<HandshakeCase> &p) { return std::string(p.param.name); });

struct DelayCase {
    const char *name;
    const char *value; /* null: unset */
    int seconds;
    // Whether the "too long" warning is expected; its text names 121 seconds, so it can appear for
    // that value only.
    bool warned;

    friend void PrintTo(const DelayCase &c, std::ostream *os) { *os << c.name; }
};

class InitDelay : public BringUp, public ::testing::WithParamInterface<DelayCase> {};

// Checks the announced delay, not the waiting itself: the test ends as soon as the log line is
// there, so a case of 120 seconds costs no such time.
TEST_P(InitDelay, FromTheDelayProperty)
{
    const DelayCase &c = GetParam();
    if (c.value == nullptr)
        hostplatform::props_unset("gsm.ril.delay");
    else
        property_set("gsm.ril.delay", c.value);
    start();
    const std::string line = "Will delay RIL initialization for " + std::to_string(c.seconds) + " seconds";
    ASSERT_TRUE(daemon.wait_until([&] { return hostplatform::log_contains("RIL", line); })) << line;
    EXPECT_EQ(hostplatform::log_contains("RIL", "Should not delay RIL init too long (121 seconds). Please set "
                                                "gsm.ril.delay properly"),
              c.warned);
}

// An unset property gives 15 seconds. 120 is the largest value taken as it is; 121 is refused with
// a warning and becomes 0. Text that is no number also gives 0, but without the warning, and -3 is
// announced unchanged.
INSTANTIATE_TEST_SUITE_P(Values, InitDelay,
                         ::testing::Values(DelayCase{"Default", nullptr, 15, false},
                                           DelayCase{"Limit", "120", 120, false},
                                           DelayCase{"TooLong", "121", 0, true},
                                           DelayCase{"NotANumber", "soon", 0, false},
                                           DelayCase{"Negative", "-3", -3, false}),
                         [](const ::testing::TestParamInfo<DelayCase> &p) { return std::string(p.param.name); });

TEST_F(BringUp, SerialPathPropertyOverridesTheDiscoveredPort)
{
    // A second modem needs its own answers, as the fixture scripts only the one it lays in sysfs.
    ScriptedModem other;
    other.answer("AT+CFUN?", {"+CFUN: 1", "OK"});
    other.answer("AT+CPIN?", {"+CPIN: READY", "OK"});
    root.symlink(other.tty(), "/dev/ttyACM0");
    property_set("ril.serial.device.path", "/dev/ttyACM0");
    start();
    ASSERT_TRUE(wait_state(RADIO_STATE_SIM_READY));
    EXPECT_TRUE(other.wait_for("AT+CPIN?"));
    // The modem in the sysfs tree is still discoverable, so its empty command list shows that the
    // property won.
    EXPECT_TRUE(modem.commands().empty());
}

TEST_F(BringUp, MissingDataPortIsRetriedWithoutOpeningTheAtPort)
{
    // Takes away the data port's tty entry only; the modem and its AT port can still be found.
    root.remove("/sys/bus/usb/devices/1-1/1-1:1.4/ttyUSB4");
    // Shortens the pauses between rounds, of which the test waits for several.
    hostplatform::clock_set_scale(0.05, 1);
    start();
    ASSERT_TRUE(daemon.wait_until([] {
        size_t n = 0;
        for (const auto &l : hostplatform::log_captured())
            if (l.msg.rfind("[init]Can't find data chanel device - ", 0) == 0) ++n;
        // Three messages mean at least two repeats, so the library neither gave up nor went on
        // without the data port.
        return n >= 3;
    }));
    EXPECT_TRUE(modem.commands().empty());
    EXPECT_FALSE(hostplatform::log_contains("RIL", "[init] AT Port is OK"));
    // Only the sysfs entry had been removed, so putting it back is enough for a later round to
    // succeed.
    root.make_dir("/sys/bus/usb/devices/1-1/1-1:1.4/ttyUSB4");
    EXPECT_TRUE(wait_state(RADIO_STATE_SIM_READY));
}

/* A node that is no tty cannot be configured; once it is the modem's tty the loop opens it. */
TEST_F(BringUp, PortThatCannotBeConfiguredIsTriedAgain)
{
    root.remove("/dev/ttyUSB2");
    // An empty regular file can be opened like a device but refuses terminal settings, so the
    // failure comes from the configuration and not from the open.
    root.write_file("/dev/ttyUSB2", "");
    hostplatform::clock_set_scale(0.05, 1);
    start();
    ASSERT_TRUE(daemon.wait_until([] {
        size_t n = 0;
        for (const auto &l : hostplatform::log_captured())
            if (l.msg.rfind("Fail to set UART parameters.", 0) == 0) ++n;
        // The second message proves that the port was tried again after the first failure.
        return n >= 2;
    }));
    // A port that could not be configured must not move the radio state.
    EXPECT_EQ(sState.load(), RADIO_STATE_UNAVAILABLE);
    root.remove("/dev/ttyUSB2");
    root.symlink(modem.tty(), "/dev/ttyUSB2");
    EXPECT_TRUE(wait_state(RADIO_STATE_SIM_READY));
}

TEST_F(BringUp, TimeOutClosesAndTheLoopReopensAndInitialisesAgain)
{
    hostplatform::clock_set_scale(0.05, 0.05);
    start_to_sim_ready();
    // Index of the first report made after the modem falls silent; the reports of the start come
    // before it.
    const size_t reports_before = daemon.unsolicited().size();
    modem.silent(true);
    /* Four off attempts: the first times out and its probe too (armed), the second time-out
     * closes the channel, the rest find it closed. */
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_RADIO_POWER, {0}).error, RIL_E_GENERIC_FAILURE);
    auto reports = daemon.unsolicited();
    // Guards the index used in the next two checks.
    ASSERT_GT(reports.size(), reports_before);
    EXPECT_EQ(reports[reports_before].code, RIL_UNSOL_RESPONSE_RADIO_STATE_CHANGED);
    EXPECT_EQ(reports[reports_before].radio_state, RADIO_STATE_UNAVAILABLE) << "the close comes first";
    EXPECT_EQ(prop("ril.reset.modem"), "1");
    EXPECT_TRUE(hostplatform::log_contains("RIL", "AT channel timeout; closing"));
    // The modem stays silent until the loop has begun to reopen, so the recovery seen below
    // belongs to the new channel.
    ASSERT_TRUE(daemon.wait_until([] { return hostplatform::log_contains("RIL", "Re-opening after close"); }));
    // Cleared while the modem is still silent, so that the AT+CPMS awaited at the end can only
    // come from the second initialisation.
    modem.clear_commands();
    modem.silent(false);
    EXPECT_TRUE(wait_state(RADIO_STATE_SIM_READY));
    // This command comes after the SIM query in kInitSequence, so its return shows that the
    // SIM-ready steps ran again too.
    EXPECT_TRUE(modem.wait_for("AT+CPMS=\"ME\",\"ME\",\"ME\""));
}

/* Runs in the death test's child process. */
void bringUpThenUnplug()
{
            // Builds its own objects instead of using the fixture, whose TearDown clears the
            // callback for a closed reader; here that callback has to stay in place.
            TempDeviceRoot root;
            FakeDaemon daemon;
            ScriptedModem modem;
            ScriptedModem data;
            lay_modem(root, "1-1", "b205", 2, 2, modem.tty(), 4, 4, data.tty());
            modem.answer("AT+CFUN?", {"+CFUN: 1", "OK"});
            modem.answer("AT+CPIN?", {"+CPIN: READY", "OK"});
            property_set("gsm.ril.delay", "0");
            daemon.set_timed_callback_scale(0.05);
            hostplatform::clock_set_scale(0.05, 1);
            daemon.init();
            daemon.wait_until([] { return sState.load() == RADIO_STATE_SIM_READY; });
            // Ends the channel's input as a pulled modem would, which is the event under test.
            modem.hangup();
            std::this_thread::sleep_for(std::chrono::seconds(30));
            // Reached only if the process survives the hang-up for 30 seconds. Status 0 then
            // differs from the expected 255, and the death test fails instead of hanging.
            std::exit(0);
}

TEST(BringUpDeathTest, EndOfModemOutputEndsTheProcessWithStatus255)
{
    // This style runs the child as a fresh start of the test program instead of a plain fork,
    // which matters because the library works with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(bringUpThenUnplug(), ::testing::ExitedWithCode(255), "");
}

} // namespace

/* Voice requests driven as the daemon drives them, on a scripted modem brought up to SIM ready. */
#include "bringup_fixture.h"

#include <platform/host_testing.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using std::chrono::microseconds;

// Starts each test with the SIM ready and an empty record of commands, so sent() shows just what
// the test's own requests caused. A test scripts the modem's answers, sends a request through
// daemon and checks its completion, the commands sent and, for call lists, whether another look
// was scheduled.
class Voice : public BringUp {
  protected:
    void SetUp() override
    {
        // The order matters: the bring-up sends commands of its own, and clearing the record after
        // it keeps them out of sent().
        BringUp::SetUp();
        start_to_sim_ready();
        modem.clear_commands();
    }

    /* The commands the modem received since the last clear, without the SIM poll's. */
    std::vector<std::string> sent()
    {
        std::vector<std::string> out;
        for (const auto &c : modem.commands())
            if (c != "AT+CPIN?") out.push_back(c);
        return out;
    }

    // Counts the scheduled call state reports, which are known only by their delay of half a
    // second, 500000 microseconds. The count runs from the start of the test, so a test making
    // several requests has to compare it with an earlier value.
    size_t callStatePolls() const
    {
        auto delays = daemon.timed_callback_delays();
        return static_cast<size_t>(std::count(delays.begin(), delays.end(), microseconds(500000)));
    }

    // The checked fields of a RIL_Call, copied so that a test can look at them after the request
    // has completed.
    struct Call {
        RIL_CallState state;
        int index, toa, isMT, isVoice, isMpty;
        std::string number; /* "(null)" when none */
    };

    // Asks for the call list and copies it out inside the response callback. The response is an
    // array of pointers and len is its size in bytes: with 8-byte pointers a length of 16 means
    // two calls.
    std::vector<Call> calls(RIL_Errno expected = RIL_E_SUCCESS)
    {
        std::vector<Call> out;
        Completion c = daemon.request(RIL_REQUEST_GET_CURRENT_CALLS, nullptr, 0, false, [&](void *r, size_t len) {
            // A length that is not a whole number of pointers would mean that the response is
            // something other than a pointer array.
            EXPECT_EQ(len % sizeof(RIL_Call *), 0u);
            auto **p = static_cast<RIL_Call **>(r);
            for (size_t i = 0; i < len / sizeof(RIL_Call *); ++i)
                out.push_back({p[i]->state, p[i]->index, p[i]->toa, p[i]->isMT, p[i]->isVoice, p[i]->isMpty,
                               p[i]->number ? p[i]->number : "(null)"});
        });
        EXPECT_EQ(c.error, expected);
        return out;
    }

    // Reads a response as an int array. The bytes are copied with memcpy, so they need not be
    // aligned for int, and bytes left over after the last whole int are ignored.
    std::vector<int> ints(const Completion &c)
    {
        std::vector<int> out(c.length / sizeof(int));
        if (!out.empty()) std::memcpy(out.data(), c.bytes.data(), out.size() * sizeof(int));
        return out;
    }
};

/* ---- call list */

TEST_F(Voice, EmptyCallListHasLengthZeroAndNoPoll)
{
    // The modem answers only its final result, which is a success with no calls and not an error.
    modem.answer("AT+CLCC", {"OK"});
    Completion c = daemon.request(RIL_REQUEST_GET_CURRENT_CALLS);
    EXPECT_EQ(c.error, RIL_E_SUCCESS);
    EXPECT_EQ(c.length, 0u);
    EXPECT_EQ(callStatePolls(), 0u);
}

TEST_F(Voice, ActiveOutgoingCallIsListedWithoutPoll)
{
    modem.answer("AT+CLCC", {"+CLCC: 1,0,0,0,0,\"+4917012345678\",145", "OK"});
    auto list = calls();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].state, RIL_CALL_ACTIVE);
    EXPECT_EQ(list[0].isMT, 0);
    EXPECT_EQ(list[0].isVoice, 1);
    EXPECT_EQ(list[0].number, "+4917012345678");
    EXPECT_EQ(list[0].toa, 145);
    EXPECT_EQ(callStatePolls(), 0u);
}

TEST_F(Voice, InvalidLineIsDroppedAndTheNextTakesItsSlot)
{
    // The first three lines fail for different reasons: state 6 is unknown, direction 2 is out of
    // range, and a number stands without its type. The request still succeeds, and the call with
    // index 4 is the first entry.
    modem.answer("AT+CLCC", {"+CLCC: 1,0,6,0,0,\"0301\",129", "+CLCC: 2,2,0,0,0", "+CLCC: 3,0,1,0,0,\"0301\"",
                             "+CLCC: 4,0,1,0,0,\"0302\",129", "OK"});
    auto list = calls();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].index, 4);
    EXPECT_EQ(list[0].state, RIL_CALL_HOLDING);
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[VOICE]invalid CLCC line"));
}

/* A line that fails after its number was read leaves nothing in the slot the next call takes:
 * a number-less call is not shown with the dropped line's number or multiparty flag. */
TEST_F(Voice, DroppedLineLeavesNothingForTheNextCall)
{
    modem.answer("AT+CLCC", {"+CLCC: 1,0,0,0,1,\"0301234\"", "+CLCC: 2,1,4,0,0", "+CLCC: 3,0,0,0,0,\"0305\",abc",
                             "+CLCC: 4,1,5,0,0,", "OK"});
    // Lines one and three are dropped, so the calls with index 2 and 4 become entries 0 and 1.
    // Neither has a number of its own, so a leftover from the dropped lines would show up here.
    auto list = calls();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].index, 2);
    EXPECT_EQ(list[0].number, "(null)");
    EXPECT_EQ(list[0].toa, 0);
    EXPECT_EQ(list[0].isMpty, 0);
    EXPECT_EQ(list[1].index, 4);
    EXPECT_EQ(list[1].state, RIL_CALL_WAITING);
    EXPECT_EQ(list[1].number, "(null)");
    EXPECT_EQ(list[1].toa, 0);
}

/* Only a call being set up or waiting to be answered changes without the modem saying so; held
 * and active calls change only with a line the router reports. */
TEST_F(Voice, CallsThatNeedAnotherLook)
{
    // polls is how many reports one call list must schedule. It is 1 as soon as any listed call is
    // dialing, alerting or waiting, whatever else is listed. In the last row the ringing line is
    // too short and is dropped, so only the active call counts and nothing is scheduled.
    const struct {
        const char *what;
        std::vector<std::string> answer;
        size_t polls;
    } cases[] = {
        {"held", {"+CLCC: 1,0,1,0,0,\"0301\",129", "OK"}, 0},
        {"held and active", {"+CLCC: 1,0,1,0,0,\"0301\",129", "+CLCC: 2,1,0,0,0,\"0302\",129", "OK"}, 0},
        {"held conference", {"+CLCC: 1,0,1,0,1,\"0301\",129", "+CLCC: 2,0,1,0,1,\"0302\",129", "OK"}, 0},
        {"dialing", {"+CLCC: 1,0,2,0,0,\"0301\",129", "OK"}, 1},
        {"alerting", {"+CLCC: 1,0,3,0,0,\"0301\",129", "OK"}, 1},
        {"held and waiting", {"+CLCC: 1,0,1,0,0,\"0301\",129", "+CLCC: 2,1,5,0,0", "OK"}, 1},
        {"active and an unreadable ringing line", {"+CLCC: 1,0,0,0,0,\"0301\",129", "+CLCC: 2,1,4,0", "OK"}, 0},
    };
    for (const auto &c : cases) {
        modem.answer("AT+CLCC", c.answer);
        // The delays add up over the rows, so only the difference belongs to this row.
        const size_t before = callStatePolls();
        calls();
        /* The report, when asked for, runs before the next request; this one is not pending. */
        daemon.drain(std::chrono::milliseconds(100));
        EXPECT_EQ(callStatePolls() - before, c.polls) << c.what;
    }
}

TEST_F(Voice, CallListErrorFails)
{
    // The modem's error is passed on and no list comes with it, unlike the empty list above, which
    // is a success.
    modem.answer("AT+CLCC", {"ERROR"});
    Completion c = daemon.request(RIL_REQUEST_GET_CURRENT_CALLS);
    EXPECT_EQ(c.error, RIL_E_GENERIC_FAILURE);
    EXPECT_FALSE(c.has_response);
}

/* While a call rings, each call list answer has the daemon told to look again half a second
 * later, and the cycle repeats for as long as it rings. */
TEST_F(Voice, IncomingCallKeepsTheDaemonPolling)
{
    modem.answer("AT+CLCC", {"+CLCC: 1,1,4,0,0", "OK"});
    // Taken before the first call list, so that reports sent during the bring-up do not count as
    // the ones waited for.
    const size_t before = daemon.count_unsolicited(RIL_UNSOL_RESPONSE_CALL_STATE_CHANGED);
    auto list = calls();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].state, RIL_CALL_INCOMING);
    EXPECT_EQ(list[0].number, "(null)");
    EXPECT_EQ(list[0].toa, 0);
    ASSERT_TRUE(daemon.wait_unsolicited(RIL_UNSOL_RESPONSE_CALL_STATE_CHANGED, before + 1));
    // A report alone does not schedule the next one. That takes another call list, which the
    // daemon asks for after each report and the test asks for here.
    calls();
    ASSERT_TRUE(daemon.wait_unsolicited(RIL_UNSOL_RESPONSE_CALL_STATE_CHANGED, before + 2));
    EXPECT_EQ(callStatePolls(), 2u);
}

/* Extra call lists (after a RING, say) while a report is pending do not start another loop. */
TEST_F(Voice, OneReportPendingHoweverManyCallListsAsked)
{
    daemon.set_timed_callback_scale(1000); /* the report stays pending for the whole test */
    modem.answer("AT+CLCC", {"+CLCC: 1,0,2,0,0,\"0301\",129", "OK"});
    calls();
    calls();
    // The calls have changed and two of them now need another look, yet the report already pending
    // serves for both.
    modem.answer("AT+CLCC", {"+CLCC: 1,0,3,0,0,\"0301\",129", "+CLCC: 2,1,5,0,0", "OK"});
    calls();
    EXPECT_EQ(callStatePolls(), 1u);
}

/* ---- dialling */

TEST_F(Voice, DialAddsTheClirSuffix)
{
    // 1 adds "I" and 2 adds "i". 0 adds nothing, and neither does a value outside these, such as
    // 7.
    const struct {
        int clir;
        const char *command;
    } cases[] = {{0, "ATD0301234;"}, {1, "ATD0301234I;"}, {2, "ATD0301234i;"}, {7, "ATD0301234;"}};
    modem.default_answer({"ERROR"}); /* not judged */
    for (const auto &c : cases) {
        modem.clear_commands();
        RIL_Dial dial{const_cast<char *>("0301234"), c.clir, nullptr};
        // The modem answers ERROR and the request still succeeds, because the dial's answer is not
        // judged.
        EXPECT_EQ(daemon.request(RIL_REQUEST_DIAL, &dial, sizeof dial).error, RIL_E_SUCCESS) << c.clir;
        EXPECT_EQ(sent(), std::vector<std::string>{c.command}) << c.clir;
    }
}

TEST_F(Voice, RefusedDialStringsSendNothing)
{
    // The strings isDialString refuses, checked here through the whole request: a failure, no
    // response data and no byte sent. The line end and the semicolon would otherwise put a second
    // command behind the dial.
    for (const char *bad : {"", "0301\"", "0301;+CFUN=0", "0301\r\nAT+CFUN=0", "03\x1b" "01", "0301 1", "0301p123",
                            "0301w123", "0301,123"}) {
        RIL_Dial dial{const_cast<char *>(bad), 0, nullptr};
        Completion c = daemon.request(RIL_REQUEST_DIAL, &dial, sizeof dial);
        EXPECT_EQ(c.error, RIL_E_GENERIC_FAILURE) << bad;
        EXPECT_FALSE(c.has_response);
    }
    // A dial record without a number and, below it, a request without any record must fail as
    // well.
    RIL_Dial noAddress{nullptr, 0, nullptr};
    EXPECT_EQ(daemon.request(RIL_REQUEST_DIAL, &noAddress, sizeof noAddress).error, RIL_E_GENERIC_FAILURE);
    EXPECT_EQ(daemon.request(RIL_REQUEST_DIAL).error, RIL_E_GENERIC_FAILURE);
    // The message calls front() only if the check fails, when the list has at least one command.
    EXPECT_TRUE(sent().empty()) << sent().front();
}

TEST_F(Voice, PinChangeDialStringIsMaskedInTheLog)
{
    RIL_Dial dial{const_cast<char *>("**04*1234*5678*5678#"), 0, nullptr};
    EXPECT_EQ(daemon.request(RIL_REQUEST_DIAL, &dial, sizeof dial).error, RIL_E_SUCCESS);
    // The modem must get the real digits; only the log is masked.
    EXPECT_EQ(sent(), std::vector<std::string>{"ATD**04*1234*5678*5678#;"});
    bool logged = false;
    for (const auto &l : hostplatform::log_captured()) {
        EXPECT_EQ(l.msg.find("1234"), std::string::npos) << l.msg;
        EXPECT_EQ(l.msg.find("5678"), std::string::npos) << l.msg;
        // The masked command has to appear at least once; otherwise the test would also pass if
        // nothing had been logged.
        logged = logged || l.msg.find("ATD**04*xxxx*xxxx*xxxx#;") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

/* ---- call control: one command each, success whatever the modem answers */

TEST_F(Voice, CallControlSendsItsCommandAndSucceeds)
{
    // The hangup carries a call index, here 2, but AT+CHUP has no place for it. For a separation
    // the index is put behind "2", so party 1 gives "AT+CHLD=21" and party 9 gives "AT+CHLD=29".
    const struct {
        int request;
        std::vector<int> data;
        std::vector<std::string> commands;
    } cases[] = {
        {RIL_REQUEST_ANSWER, {}, {"ATA"}},
        {RIL_REQUEST_HANGUP, {2}, {"AT+CHUP"}},
        {RIL_REQUEST_HANGUP_WAITING_OR_BACKGROUND, {}, {"AT+CHLD=0"}},
        {RIL_REQUEST_HANGUP_FOREGROUND_RESUME_BACKGROUND, {}, {"AT+CHLD=1"}},
        {RIL_REQUEST_SWITCH_WAITING_OR_HOLDING_AND_ACTIVE, {}, {"AT+CHLD=2"}},
        {RIL_REQUEST_CONFERENCE, {}, {"AT+CHLD=3"}},
        {RIL_REQUEST_UDUB, {}, {"ATH=\"BUSY\""}},
        {RIL_REQUEST_SEPARATE_CONNECTION, {1}, {"AT+CHLD=21"}},
        {RIL_REQUEST_SEPARATE_CONNECTION, {9}, {"AT+CHLD=29"}},
        {RIL_REQUEST_SET_MUTE, {1}, {"AT+CMUT=1"}},
        {RIL_REQUEST_SET_MUTE, {0}, {"AT+CMUT=0"}},
    };
    // Every command is refused by the modem, so the successes below do not depend on its answer.
    modem.default_answer({"ERROR"});
    for (const auto &c : cases) {
        modem.clear_commands();
        // A row without data is sent as a request with no data at all, not as an empty array.
        Completion done = c.data.empty() ? daemon.request(c.request) : daemon.request_ints(c.request, c.data);
        EXPECT_EQ(done.error, RIL_E_SUCCESS) << c.commands.front();
        EXPECT_FALSE(done.has_response);
        EXPECT_EQ(sent(), c.commands);
    }
}

TEST_F(Voice, ResumingTheBackgroundCallPausesOneSecond)
{
    // Recording has to be on before the request, as the pause happens while it is handled.
    hostplatform::clock_record_requests();
    EXPECT_EQ(daemon.request(RIL_REQUEST_HANGUP_FOREGROUND_RESUME_BACKGROUND).error, RIL_E_SUCCESS);
    bool paused = false;
    // The pause is looked for by kind and exact length, 1000000 microseconds, so another sleep
    // would not pass for it.
    for (const auto &r : hostplatform::clock_requests())
        paused = paused || (r.kind == hostplatform::ClockKind::Sleep && r.us == 1000000);
    EXPECT_TRUE(paused);
}

/* The pause is the resumed call's time to become usable: it follows "AT+CHLD=1" (whose wait for
 * the modem's answer is the one time-out asked for), before the completion; the other multiparty
 * commands do not pause. */
TEST_F(Voice, OnlyTheResumePausesAndOnlyAfterItsCommand)
{
    using hostplatform::ClockKind;
    const struct {
        int request;
        std::vector<int> data;
        std::vector<ClockKind> clock;
    } cases[] = {
        {RIL_REQUEST_HANGUP_FOREGROUND_RESUME_BACKGROUND, {}, {ClockKind::Timeout, ClockKind::Sleep}},
        {RIL_REQUEST_HANGUP_WAITING_OR_BACKGROUND, {}, {ClockKind::Timeout}},
        {RIL_REQUEST_SWITCH_WAITING_OR_HOLDING_AND_ACTIVE, {}, {ClockKind::Timeout}},
        {RIL_REQUEST_CONFERENCE, {}, {ClockKind::Timeout}},
        {RIL_REQUEST_SEPARATE_CONNECTION, {2}, {ClockKind::Timeout}},
    };
    for (const auto &c : cases) {
        hostplatform::clock_record_requests();
        // Clears what earlier rows recorded; the comparison below covers the whole list and its
        // order, so an entry left over would break it.
        hostplatform::clock_clear_requests();
        Completion done = c.data.empty() ? daemon.request(c.request) : daemon.request_ints(c.request, c.data);
        EXPECT_EQ(done.error, RIL_E_SUCCESS) << c.request;
        std::vector<ClockKind> kinds;
        for (const auto &r : hostplatform::clock_requests()) kinds.push_back(r.kind);
        EXPECT_EQ(kinds, c.clock) << c.request;
    }
}

TEST_F(Voice, SeparateConnectionOutsideOneToNineSendsNothing)
{
    // The party is a single digit behind "2": a 10 would make "AT+CHLD=210", which no longer names
    // one call.
    for (int party : {0, 10, -1}) {
        Completion c = daemon.request_ints(RIL_REQUEST_SEPARATE_CONNECTION, {party});
        EXPECT_EQ(c.error, RIL_E_GENERIC_FAILURE) << party;
    }
    EXPECT_TRUE(sent().empty());
}

// Only the first character of the data is played, so "#12" sends "#" alone. A started tone first
// reads the mute setting and mutes the microphone, and "*" has a further "AT+WFSH" behind it.
TEST_F(Voice, DtmfTones)
{
    const struct {
        int request;
        const char *tones;
        std::vector<std::string> commands;
    } cases[] = {
        {RIL_REQUEST_DTMF, "5", {"AT+VTS=5"}},
        {RIL_REQUEST_DTMF, "#12", {"AT+VTS=#"}},
        {RIL_REQUEST_DTMF_START, "5", {"AT+CMUT?", "AT+CMUT=1", "AT+VTS=5"}},
        {RIL_REQUEST_DTMF_START, "*", {"AT+CMUT?", "AT+CMUT=1", "AT+VTS=*", "AT+WFSH"}},
    };
    modem.answer("AT+CMUT?", {"+CMUT: 0", "OK"});
    for (const auto &c : cases) {
        modem.clear_commands();
        std::string tones = c.tones;
        // The length is passed without a terminating zero, so the handler has to go by the length
        // it is given.
        EXPECT_EQ(daemon.request(c.request, tones.data(), tones.size()).error, RIL_E_SUCCESS) << c.tones;
        EXPECT_EQ(sent(), c.commands) << c.tones;
        // Ends the tone of this row. Without it the next start would find the microphone still
        // muted by the tone and would not send "AT+CMUT?" again, and its commands would differ.
        // The unmute sent here is cleared at the top of the next row.
        EXPECT_EQ(daemon.request(RIL_REQUEST_DTMF_STOP).error, RIL_E_SUCCESS) << c.tones;
    }
}

/* A continuous tone mutes the microphone for its length; its stop leaves the microphone as the
 * user had it, whatever happened between. */
TEST_F(Voice, DtmfToneGivesTheMicrophoneBackAsTheUserHadIt)
{
    using Lines = std::vector<std::string>;
    // The setting is read only by the first tone. If it says 0, the tone mutes and the stop
    // unmutes. If it says 1, cannot be read, or is out of range like 7, the tone plays without
    // touching the microphone. With two tones the second mutes again without asking, the first
    // stop unmutes once and the second sends nothing. A mute set by the user during the tone takes
    // over, so the stop leaves it on.
    const struct {
        const char *what;
        Lines muteAnswer; /* to "AT+CMUT?" */
        std::vector<std::vector<int>> steps; /* {request} or {request, int}; DTMF_START plays "5" */
        Lines commands;
    } cases[] = {
        {"unmuted", {"+CMUT: 0", "OK"}, {{RIL_REQUEST_DTMF_START}, {RIL_REQUEST_DTMF_STOP}},
         {"AT+CMUT?", "AT+CMUT=1", "AT+VTS=5", "AT+CMUT=0"}},
        {"muted by the user", {"+CMUT: 1", "OK"}, {{RIL_REQUEST_DTMF_START}, {RIL_REQUEST_DTMF_STOP}},
         {"AT+CMUT?", "AT+VTS=5"}},
        {"setting unreadable", {"ERROR"}, {{RIL_REQUEST_DTMF_START}, {RIL_REQUEST_DTMF_STOP}},
         {"AT+CMUT?", "AT+VTS=5"}},
        {"setting out of range", {"+CMUT: 7", "OK"}, {{RIL_REQUEST_DTMF_START}, {RIL_REQUEST_DTMF_STOP}},
         {"AT+CMUT?", "AT+VTS=5"}},
        {"two tones, one stop", {"+CMUT: 0", "OK"},
         {{RIL_REQUEST_DTMF_START}, {RIL_REQUEST_DTMF_START}, {RIL_REQUEST_DTMF_STOP}, {RIL_REQUEST_DTMF_STOP}},
         {"AT+CMUT?", "AT+CMUT=1", "AT+VTS=5", "AT+CMUT=1", "AT+VTS=5", "AT+CMUT=0"}},
        {"muted by the user during the tone", {"+CMUT: 0", "OK"},
         {{RIL_REQUEST_DTMF_START}, {RIL_REQUEST_SET_MUTE, 1}, {RIL_REQUEST_DTMF_STOP}},
         {"AT+CMUT?", "AT+CMUT=1", "AT+VTS=5", "AT+CMUT=1"}},
        {"stop without a tone", {"+CMUT: 1", "OK"}, {{RIL_REQUEST_DTMF_STOP}}, {}},
    };
    for (const auto &c : cases) {
        modem.answer("AT+CMUT?", c.muteAnswer);
        modem.clear_commands();
        for (const auto &step : c.steps) {
            std::string tone = "5";
            // The step's shape picks the form of the request: a start carries the tone text, a
            // step with two numbers carries an int, and any other has no data.
            Completion done = step[0] == RIL_REQUEST_DTMF_START ? daemon.request(step[0], tone.data(), tone.size())
                              : step.size() > 1                 ? daemon.request_ints(step[0], {step[1]})
                                                                : daemon.request(step[0]);
            EXPECT_EQ(done.error, RIL_E_SUCCESS) << c.what << ", request " << step[0];
        }
        EXPECT_EQ(sent(), c.commands) << c.what;
    }
}

/* A refused mute is no mute to undo; an unanswered unmute is tried again by the next stop. */
TEST_F(Voice, DtmfStopUnmutesOnlyWhatTheToneMuted)
{
    std::string tone = "5";
    modem.answer("AT+CMUT?", {"+CMUT: 0", "OK"});
    modem.answer("AT+CMUT=1", {"+CME ERROR: 3"});
    // The tone is played although the mute was refused, so the request succeeds.
    EXPECT_EQ(daemon.request(RIL_REQUEST_DTMF_START, tone.data(), tone.size()).error, RIL_E_SUCCESS);
    EXPECT_EQ(daemon.request(RIL_REQUEST_DTMF_STOP).error, RIL_E_SUCCESS);
    // The refused mute left nothing to undo, so the stop sends no unmute.
    EXPECT_EQ(modem.count("AT+CMUT=0"), 0u);

    modem.answer("AT+CMUT=1", {"OK"});
    EXPECT_EQ(daemon.request(RIL_REQUEST_DTMF_START, tone.data(), tone.size()).error, RIL_E_SUCCESS);
    // The clock is scaled down because the request below has to wait out the modem's silence;
    // normal scaling is restored right after it.
    hostplatform::clock_set_scale(0, 0.002);
    modem.answer("AT+CMUT=0", {});
    // Silence is the one outcome that fails this request. The microphone still counts as muted by
    // the tone, so the next stop sends the unmute again, which brings the count to 2.
    EXPECT_EQ(daemon.request(RIL_REQUEST_DTMF_STOP).error, RIL_E_GENERIC_FAILURE);
    hostplatform::clock_set_scale(1, 1);
    modem.answer("AT+CMUT=0", {"OK"});
    EXPECT_EQ(daemon.request(RIL_REQUEST_DTMF_STOP).error, RIL_E_SUCCESS);
    EXPECT_EQ(modem.count("AT+CMUT=0"), 2u);

    /* A second tone whose mute is refused does not forget what the first one muted. */
    EXPECT_EQ(daemon.request(RIL_REQUEST_DTMF_START, tone.data(), tone.size()).error, RIL_E_SUCCESS);
    modem.answer("AT+CMUT=1", {"+CME ERROR: 3"});
    // The refusal concerns this tone only. The mute of the first is still in force, so the one
    // stop below has to send a third unmute.
    EXPECT_EQ(daemon.request(RIL_REQUEST_DTMF_START, tone.data(), tone.size()).error, RIL_E_SUCCESS);
    EXPECT_EQ(daemon.request(RIL_REQUEST_DTMF_STOP).error, RIL_E_SUCCESS);
    EXPECT_EQ(modem.count("AT+CMUT=0"), 3u);
}

TEST_F(Voice, DtmfWithoutAPlayableToneSendsNothing)
{
    for (int request : {RIL_REQUEST_DTMF, RIL_REQUEST_DTMF_START}) {
        // A quote, a semicolon and a line end could change the command, the empty string has no
        // tone, and "x" is not one of the sixteen. In the started form not even the mute query may
        // be sent.
        for (std::string bad : {"\"", ";", "\r", "", "x"}) {
            Completion c = daemon.request(request, bad.data(), bad.size());
            EXPECT_EQ(c.error, RIL_E_GENERIC_FAILURE) << request << " " << bad;
        }
        // The same request without any data.
        EXPECT_EQ(daemon.request(request).error, RIL_E_GENERIC_FAILURE);
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(Voice, MuteQuery)
{
    modem.answer("AT+CMUT?", {"+CMUT: 1", "OK"});
    Completion c = daemon.request(RIL_REQUEST_GET_MUTE);
    EXPECT_EQ(c.error, RIL_E_SUCCESS);
    EXPECT_EQ(ints(c), std::vector<int>{1});
    // A setting that cannot be read fails the query, whereas a started tone plays on without it.
    modem.answer("AT+CMUT?", {"ERROR"});
    EXPECT_EQ(daemon.request(RIL_REQUEST_GET_MUTE).error, RIL_E_GENERIC_FAILURE);
}

/* ---- supplementary services */

struct Forward {
    int status, reason, serviceClass, toa;
    std::string number;
    int timeSeconds;
    bool operator==(const Forward &) const = default;
};

// GoogleTest finds this through the type's namespace and prints records readably when a comparison
// fails, so it has to stay in the same namespace as Forward.
void PrintTo(const Forward &f, std::ostream *os)
{
    *os << "{" << f.status << "," << f.reason << "," << f.serviceClass << "," << f.toa << "," << f.number << ","
        << f.timeSeconds << "}";
}

TEST_F(Voice, ForwardingQueryAnswers)
{
    const struct {
        // Each +CCFC line gives one record, in the modem's order. In the third row the first
        // line's time is its last field, 25, and the second line has only status and class. An
        // answer with no such line is a success with no records.
        std::vector<std::string> answer;
        std::vector<Forward> records;
    } cases[] = {
        {{"+CCFC: 0,7", "OK"}, {{0, 0, 7, 0, "(null)", 0}}},
        {{"+CCFC: 1,1,\"+4917012345\",145", "OK"}, {{1, 0, 1, 145, "+4917012345", 0}}},
        {{"+CCFC: 1,1,\"0301\",129,\"\",128,25", "+CCFC: 0,2", "OK"},
         {{1, 0, 1, 129, "0301", 25}, {0, 0, 2, 0, "(null)", 0}}},
        {{"OK"}, {}},
    };
    for (const auto &c : cases) {
        modem.answer("AT+CCFC=2,2", c.answer);
        std::vector<Forward> got;
        // Status 2 asks for a query and reason 2 names the forwarding. The command has them the
        // other way round, reason first; both are 2 here, so the order does not show.
        RIL_CallForwardInfo query{2, 2, 0, 0, nullptr, 0};
        Completion done = daemon.request(RIL_REQUEST_QUERY_CALL_FORWARD_STATUS, &query, sizeof query, false,
                                         [&](void *r, size_t len) {
                                             auto **p = static_cast<RIL_CallForwardInfo **>(r);
                                             // As in the call list, len is the size of an array of
                                             // pointers and not of the records themselves.
                                             for (size_t i = 0; i < len / sizeof(RIL_CallForwardInfo *); ++i)
                                                 got.push_back({p[i]->status, p[i]->reason, p[i]->serviceClass,
                                                                p[i]->toa, p[i]->number ? p[i]->number : "(null)",
                                                                p[i]->timeSeconds});
                                         });
        EXPECT_EQ(done.error, RIL_E_SUCCESS) << c.answer.front();
        EXPECT_EQ(done.length, c.records.size() * sizeof(RIL_CallForwardInfo *));
        EXPECT_EQ(got, c.records) << c.answer.front();
    }
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[VOICE]forwardPool[0].toa=145"));
}

TEST_F(Voice, ForwardingQueryWithAnUnreadableTypeFails)
{
    // One unreadable line fails the whole query, unlike the call list, where a bad line is dropped
    // and the rest is kept.
    modem.answer("AT+CCFC=0,2", {"+CCFC: 1,1,\"0301\",abc", "OK"});
    RIL_CallForwardInfo query{2, 0, 0, 0, nullptr, 0};
    EXPECT_EQ(daemon.request(RIL_REQUEST_QUERY_CALL_FORWARD_STATUS, &query, sizeof query).error,
              RIL_E_GENERIC_FAILURE);
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[VOICE]forwardPool[0].toa=0"));
    // An error from the modem ends in the same failure as an unreadable line.
    modem.answer("AT+CCFC=0,2", {"+CME ERROR: 30"});
    EXPECT_EQ(daemon.request(RIL_REQUEST_QUERY_CALL_FORWARD_STATUS, &query, sizeof query).error,
              RIL_E_GENERIC_FAILURE);
}

TEST_F(Voice, SettingAForwarding)
{
    // The command puts the reason before the status: status 3 and reason 2 become "2,3". The type
    // is passed on as given, even 0, and a null number is sent like an empty one, as an empty pair
    // of quotes.
    const struct {
        RIL_CallForwardInfo info;
        const char *command;
    } cases[] = {
        {{1, 0, 1, 129, const_cast<char *>("0301234567"), 0}, "AT+CCFC=0,1,\"0301234567\",129,1,"},
        {{3, 2, 1, 145, const_cast<char *>("+4930123"), 20}, "AT+CCFC=2,3,\"+4930123\",145,1,"},
        {{0, 0, 1, 129, nullptr, 0}, "AT+CCFC=0,0,\"\",129,1,"},
        {{4, 1, 7, 0, const_cast<char *>(""), 0}, "AT+CCFC=1,4,\"\",0,7,"},
    };
    modem.default_answer({"+CME ERROR: 30"}); /* the network's refusal is not passed on */
    for (const auto &c : cases) {
        modem.clear_commands();
        // A copy, because the rows are const and the request takes a pointer to writable data.
        RIL_CallForwardInfo info = c.info;
        EXPECT_EQ(daemon.request(RIL_REQUEST_SET_CALL_FORWARD, &info, sizeof info).error, RIL_E_SUCCESS);
        EXPECT_EQ(sent(), std::vector<std::string>{c.command});
    }
}

TEST_F(Voice, ForwardingNumberThatWouldBreakTheCommandIsRefused)
{
    // The number goes between quotes, so the quote in the first string would close it and turn the
    // rest into a second command. A line end would cut the command short, and a space is refused
    // as in a dial string.
    for (const char *bad : {"0301\",0,7;+CFUN=0", "0301\r", "03 01"}) {
        RIL_CallForwardInfo info{1, 0, 1, 129, const_cast<char *>(bad), 0};
        EXPECT_EQ(daemon.request(RIL_REQUEST_SET_CALL_FORWARD, &info, sizeof info).error, RIL_E_GENERIC_FAILURE);
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(Voice, CallWaitingQueryAddsTheClassesThatAreOn)
{
    // The result is whether any class is on and the sum of those that are: classes 1 and 4 give 1,
    // 5. Classes reported off add nothing, and without a single one on both values are 0.
    const struct {
        std::vector<std::string> answer;
        std::vector<int> result;
    } cases[] = {
        {{"+CCWA: 1,1", "+CCWA: 0,2", "OK"}, {1, 1}},
        {{"+CCWA: 1,1", "+CCWA: 1,4", "OK"}, {1, 5}},
        {{"+CCWA: 0,7", "OK"}, {0, 0}},
        {{"OK"}, {0, 0}},
        /* More classes than the five the modem usually lists. */
        {{"+CCWA: 0,1", "+CCWA: 0,2", "+CCWA: 0,4", "+CCWA: 0,8", "+CCWA: 0,16", "+CCWA: 1,32", "OK"}, {1, 32}},
    };
    for (const auto &c : cases) {
        modem.answer("AT+CCWA=1,2", c.answer);
        Completion done = daemon.request_ints(RIL_REQUEST_QUERY_CALL_WAITING, {1});
        EXPECT_EQ(done.error, RIL_E_SUCCESS) << c.answer.front();
        EXPECT_EQ(ints(done), c.result) << c.answer.front();
    }
}

TEST_F(Voice, CallWaitingQueryFailures)
{
    // A refused query and a line without its class both fail. The type is spelled out on the first
    // answer so that the list's element type can be deduced from it.
    for (std::vector<std::string> answer : {std::vector<std::string>{"ERROR"}, {"+CCWA: 1", "OK"}}) {
        modem.answer("AT+CCWA=1,2", answer);
        EXPECT_EQ(daemon.request_ints(RIL_REQUEST_QUERY_CALL_WAITING, {1}).error, RIL_E_GENERIC_FAILURE);
    }
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[Voice]requestQueryCallWaiting is failed "));
}

TEST_F(Voice, SettingsSendTheirCommand)
{
    // The two ints of call waiting are status and class, in the order they take behind
    // "AT+CCWA=1,": 0 and 7 give "1,0,7".
    const struct {
        int request;
        std::vector<int> data;
        const char *command;
    } cases[] = {
        {RIL_REQUEST_SET_CALL_WAITING, {1, 1}, "AT+CCWA=1,1,1"},
        {RIL_REQUEST_SET_CALL_WAITING, {0, 7}, "AT+CCWA=1,0,7"},
        {RIL_REQUEST_SET_CLIR, {2}, "AT+CLIR=2"},
    };
    modem.default_answer({"ERROR"});
    for (const auto &c : cases) {
        modem.clear_commands();
        EXPECT_EQ(daemon.request_ints(c.request, c.data).error, RIL_E_SUCCESS) << c.command;
        EXPECT_EQ(sent(), std::vector<std::string>{c.command});
    }
    // Call waiting needs both ints. With only the status there is no class to send, so the request
    // is refused.
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_SET_CALL_WAITING, {1}).error, RIL_E_GENERIC_FAILURE);
}

TEST_F(Voice, ClirAndClipQueries)
{
    modem.answer("AT+CLIR?", {"+CLIR: 1,4", "OK"});
    modem.answer("AT+CLIP?", {"+CLIP: 1,1", "OK"});
    Completion clir = daemon.request(RIL_REQUEST_GET_CLIR);
    EXPECT_EQ(clir.error, RIL_E_SUCCESS);
    // CLIR returns both numbers of the line, while CLIP below returns a single int although its
    // line has two.
    EXPECT_EQ(ints(clir), (std::vector<int>{1, 4}));
    Completion clip = daemon.request(RIL_REQUEST_QUERY_CLIP);
    EXPECT_EQ(clip.error, RIL_E_SUCCESS);
    EXPECT_EQ(ints(clip), std::vector<int>{1});

    modem.answer("AT+CLIR?", {"ERROR"});
    // Here the modem itself reports success; it is the unreadable value that fails the query.
    modem.answer("AT+CLIP?", {"+CLIP: x", "OK"});
    EXPECT_EQ(daemon.request(RIL_REQUEST_GET_CLIR).error, RIL_E_GENERIC_FAILURE);
    EXPECT_EQ(daemon.request(RIL_REQUEST_QUERY_CLIP).error, RIL_E_GENERIC_FAILURE);
}

} // namespace

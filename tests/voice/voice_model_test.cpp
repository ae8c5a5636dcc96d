/* The simulator's call model driven by AT lines and control commands, with its own events run on
 * a virtual clock. */
#include "at_commands.h"
#include "modem_state.h"
#include "service_area.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace modemsim;

// Drives a ModemState without real time passing. at() and control() change the model, and take()
// moves the events this queued from m.events to timers_, stamped with the virtual time now_. Only
// wait() moves that clock: it runs the due events in order and returns the lines they say. A test
// therefore acts, calls wait() to let time pass or to collect what is due at once, and reads the
// calls through clcc().
class CallModel : public ::testing::Test {
  protected:
    void SetUp() override { m.power_on_defaults(); }

    /* The information lines and the final result of one command line. */
    std::vector<std::string> at(const std::string &line)
    {
        // An empty result means the line held no command; it is turned into a text of its own so
        // that a test cannot confuse it with a modem answer.
        std::optional<AtReply> r = execute_line(m, line);
        // Taken before any return, so events the command queued are timed from the moment it ran.
        take();
        if (!r) return {"<no command>"};
        std::vector<std::string> out = r->info;
        switch (r->final) {
        case AtReply::Final::Ok: out.push_back("OK"); break;
        case AtReply::Final::CmeError: out.push_back("+CME ERROR: " + std::to_string(r->code)); break;
        default: out.push_back("ERROR"); break;
        }
        return out;
    }

    // Runs a control command as its name followed by its arguments, so args must not be empty.
    // False means that the handler refused, that its reply has no "ok", or that no service area
    // has a command of that name.
    bool control(std::vector<std::string> args)
    {
        const std::string name = args.front();
        args.erase(args.begin());
        for (const ServiceArea *area : service_areas())
            for (const ControlRow &row : area->controls)
                if (name == row.name) {
                    nlohmann::json reply = row.handler(m, args);
                    take();
                    return reply.value("ok", false);
                }
        return false;
    }

    /* Runs the model's events due within ms and returns the lines it said meanwhile. */
    std::vector<std::string> wait(int ms)
    {
        // The end of the wait is inclusive: an event due exactly at until still runs, so wait(0)
        // collects what is due now without moving the clock.
        const int until = now_ + ms;
        std::vector<std::string> said = std::move(said_);
        said_.clear();
        for (;;) {
            // The earliest event comes first, and events due at the same millisecond run in the
            // order they were queued, which keeps the order of the returned lines fixed.
            auto next = std::min_element(timers_.begin(), timers_.end(),
                                         [](const Timer &a, const Timer &b) { return a.due < b.due || (a.due == b.due && a.seq < b.seq); });
            if (next == timers_.end() || next->due > until) break;
            // The event is moved out and erased before it runs, because its action may queue more
            // events and take() then adds to timers_, which can invalidate the iterator.
            Timer t = std::move(*next);
            timers_.erase(next);
            // The clock is set to the event's own time, so what its action queues is timed from
            // there and can still fall within the same wait. A ring that queues the next one
            // repeats this way.
            now_ = t.due;
            if (!t.event.line.empty()) said.push_back(t.event.line);
            if (t.event.action) t.event.action(m);
            take();
        }
        // The full time counts as passed even if the last event was earlier or there was none.
        now_ = until;
        return said;
    }

    std::vector<std::string> clcc()
    {
        auto lines = at("AT+CLCC");
        // Drops the final result, so an empty list means that there are no calls.
        lines.pop_back();
        return lines;
    }

    ModemState m;

  private:
    // An event with its delay turned into an absolute virtual time in milliseconds. seq grows by
    // one for each event and settles ties between equal times.
    struct Timer {
        int due;
        int seq;
        ModemEvent event;
    };
    // Has to follow everything that can queue events, since a delay counts from now_ at the time
    // of this call. Clearing m.events keeps an event from being scheduled twice.
    void take()
    {
        for (ModemEvent &e : m.events) timers_.push_back({now_ + e.delay_ms, seq_++, std::move(e)});
        m.events.clear();
    }
    std::vector<Timer> timers_;
    std::vector<std::string> said_;
    int now_ = 0;
    int seq_ = 0;
};

using Lines = std::vector<std::string>;

TEST_F(CallModel, OutgoingCallGoesDialingAlertingActiveThenHangsUp)
{
    EXPECT_EQ(at("ATD0301234567;"), Lines{"OK"});
    EXPECT_EQ(clcc(), Lines{"+CLCC: 1,0,2,0,0,\"0301234567\",129"});
    // Waiting exactly dialing_ms is enough, as wait() includes its end. The state in the list goes
    // from 2 to 3 here and to 0 after alerting_ms.
    wait(m.voice.dialing_ms);
    EXPECT_EQ(clcc(), Lines{"+CLCC: 1,0,3,0,0,\"0301234567\",129"});
    EXPECT_TRUE(wait(m.voice.alerting_ms).empty()); /* the modem announces neither step */
    EXPECT_EQ(clcc(), Lines{"+CLCC: 1,0,0,0,0,\"0301234567\",129"});
    EXPECT_EQ(at("AT+CHUP"), Lines{"OK"});
    EXPECT_TRUE(clcc().empty());
}

TEST_F(CallModel, DialStringsTheModemRefuses)
{
    // In turn: no semicolon, so not a voice call; nothing to dial; a quote in the number; and only
    // the suffix "I" with no digits.
    for (const char *line : {"ATD0301", "ATD;", "ATD03\"01;", "ATDI;"}) EXPECT_EQ(at(line), Lines{"ERROR"}) << line;
    // The "I" is a suffix and not part of the number, so the list shows the number without it. The
    // leading "+" gives type 145 instead of 129.
    EXPECT_EQ(at("ATD+4930123I;"), Lines{"OK"});
    EXPECT_EQ(clcc(), Lines{"+CLCC: 1,0,2,0,0,\"+4930123\",145"});
    EXPECT_EQ(at("ATD0302;"), Lines{"+CME ERROR: 3"}); /* one call being set up at a time */
}

/* V.250 dial modifiers are accepted and ignored: the whole digit string is dialled. */
TEST_F(CallModel, DialModifiersAreIgnored)
{
    const struct {
        const char *line;
        const char *listed;
    } cases[] = {
        {"ATD0301p123;", "+CLCC: 1,0,2,0,0,\"0301123\",129"},
        {"ATD0301W123I;", "+CLCC: 1,0,2,0,0,\"0301123\",129"},
        {"ATD,0301,,123;", "+CLCC: 1,0,2,0,0,\"0301123\",129"},
        {"ATDT+49!30@123;", "+CLCC: 1,0,2,0,0,\"+4930123\",145"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(at(c.line), Lines{"OK"}) << c.line;
        EXPECT_EQ(clcc(), Lines{c.listed}) << c.line;
        // Without this the next row's dial would meet a call still being set up and get "+CME
        // ERROR: 3".
        at("AT+CHUP");
    }
    EXPECT_EQ(at("ATDp,w;"), Lines{"ERROR"}); /* no digit left to dial */
}

TEST_F(CallModel, ManualProgressWaitsForTheFarEnd)
{
    ASSERT_TRUE(control({"call", "progress", "manual"}));
    at("ATD0301;");
    // Much longer than the timed steps would take; in manual mode the call is still dialing
    // afterwards.
    wait(10000);
    EXPECT_EQ(clcc(), Lines{"+CLCC: 1,0,2,0,0,\"0301\",129"});
    ASSERT_TRUE(control({"call", "alert"}));
    EXPECT_EQ(clcc(), Lines{"+CLCC: 1,0,3,0,0,\"0301\",129"});
    ASSERT_TRUE(control({"call", "answer"}));
    EXPECT_EQ(clcc(), Lines{"+CLCC: 1,0,0,0,0,\"0301\",129"});
    ASSERT_TRUE(control({"call", "hangup"}));
    EXPECT_EQ(wait(0), Lines{"NO CARRIER"});
    EXPECT_TRUE(clcc().empty());
}

TEST_F(CallModel, FarEndRejects)
{
    ASSERT_TRUE(control({"call", "progress", "manual"}));
    at("ATD0301;");
    ASSERT_TRUE(control({"call", "reject"}));
    EXPECT_EQ(wait(0), Lines{"NO CARRIER"});
    EXPECT_TRUE(clcc().empty());
    // The first reject removed the call, so there is nothing left to reject.
    EXPECT_FALSE(control({"call", "reject"}));
}

/* The dial is answered at once; the network's busy comes as the call would start to alert, and
 * the call is gone from the list. Other numbers still ring through. */
TEST_F(CallModel, BusyFarEndEndsTheDialWithBusy)
{
    ASSERT_TRUE(control({"call", "busy", "0301"}));
    // The busy number is matched without the "I" suffix and the "*31#" prefix, and the list shows
    // it without them too.
    for (const char *line : {"ATD0301;", "ATD0301I;", "ATD*31#0301;"}) {
        EXPECT_EQ(at(line), Lines{"OK"}) << line;
        EXPECT_EQ(clcc(), Lines{"+CLCC: 1,0,2,0,0,\"0301\",129"}) << line;
        // One millisecond short of dialing_ms nothing has been said; the next millisecond brings
        // "BUSY". This fixes the moment exactly.
        EXPECT_TRUE(wait(m.voice.dialing_ms - 1).empty()) << line;
        EXPECT_EQ(wait(1), Lines{"BUSY"}) << line;
        EXPECT_TRUE(clcc().empty()) << line;
        // No timed step of the ended call may speak up later.
        EXPECT_TRUE(wait(10000).empty()) << line;
    }
    at("ATD0302;");
    wait(m.voice.dialing_ms);
    EXPECT_EQ(clcc(), Lines{"+CLCC: 1,0,3,0,0,\"0302\",129"});
    at("AT+CHUP");

    /* Held by the scenario or not, the network answers a busy number. */
    ASSERT_TRUE(control({"call", "progress", "manual"}));
    at("ATD0301;");
    EXPECT_EQ(wait(m.voice.dialing_ms), Lines{"BUSY"});
    EXPECT_TRUE(clcc().empty());

    // With the busy number cleared and progress still manual, the dial stays at state 2.
    ASSERT_TRUE(control({"call", "busy", "none"}));
    at("ATD0301;");
    EXPECT_TRUE(wait(10000).empty());
    EXPECT_EQ(clcc(), Lines{"+CLCC: 1,0,2,0,0,\"0301\",129"});
    EXPECT_FALSE(control({"call", "busy", "03\"01"}));
    EXPECT_FALSE(control({"call", "busy", ""}));
}

/* A call on hold stays held when the second number is busy. */
TEST_F(CallModel, BusyWhileAnotherCallIsHeld)
{
    at("ATD0301;");
    // Takes the first call through both timed steps, so it is active when the second is dialled
    // and is then listed as held, state 1.
    wait(m.voice.dialing_ms + m.voice.alerting_ms);
    ASSERT_TRUE(control({"call", "busy", "0302"}));
    at("ATD0302;");
    EXPECT_EQ(clcc(), (Lines{"+CLCC: 1,0,1,0,0,\"0301\",129", "+CLCC: 2,0,2,0,0,\"0302\",129"}));
    EXPECT_EQ(wait(m.voice.dialing_ms), Lines{"BUSY"});
    EXPECT_EQ(clcc(), Lines{"+CLCC: 1,0,1,0,0,\"0301\",129"});
}

/* Under manual progress the far end of the dialing call can be made busy by hand, not once it rings. */
TEST_F(CallModel, FarEndBusyByHand)
{
    ASSERT_TRUE(control({"call", "progress", "manual"}));
    // There is no dialing call yet that could be made busy.
    EXPECT_FALSE(control({"call", "busy"}));
    at("ATD0301;");
    ASSERT_TRUE(control({"call", "busy"}));
    EXPECT_EQ(wait(0), Lines{"BUSY"});
    EXPECT_TRUE(clcc().empty());
    at("ATD0301;");
    ASSERT_TRUE(control({"call", "alert"}));
    EXPECT_FALSE(control({"call", "busy"}));
    EXPECT_EQ(clcc(), Lines{"+CLCC: 1,0,3,0,0,\"0301\",129"});
}

TEST_F(CallModel, IncomingCallRingsUntilAnswered)
{
    // A withheld caller is listed without number and type, so the line ends after the multiparty
    // field.
    ASSERT_TRUE(control({"call", "incoming", "withheld"}));
    EXPECT_EQ(wait(0), Lines{"RING"});
    EXPECT_EQ(clcc(), Lines{"+CLCC: 1,1,4,0,0"});
    EXPECT_EQ(wait(m.voice.ring_ms), Lines{"RING"});
    at("AT+CRC=1");
    // AT+CRC=1 takes effect on the call already ringing: the same repeating ring is now announced
    // as "+CRING: VOICE".
    EXPECT_EQ(wait(m.voice.ring_ms), Lines{"+CRING: VOICE"});
    EXPECT_EQ(at("ATA"), Lines{"OK"});
    EXPECT_EQ(clcc(), Lines{"+CLCC: 1,1,0,0,0"});
    // Answering has to stop the repeating ring, so three ring periods pass in silence.
    EXPECT_TRUE(wait(3 * m.voice.ring_ms).empty());
    EXPECT_EQ(at("ATA"), Lines{"ERROR"});
}

TEST_F(CallModel, WaitingCallSwappedAndJoined)
{
    at("AT+CCWA=1");
    ASSERT_TRUE(control({"call", "incoming", "+4930111"}));
    at("ATA");
    // Collects what the first call still had due, so that the next wait(0) returns only the
    // waiting call's line.
    wait(0);
    ASSERT_TRUE(control({"call", "incoming", "0302222"}));
    EXPECT_EQ(wait(0), Lines{"+CCWA: \"0302222\",129,1"});
    EXPECT_EQ(clcc(), (Lines{"+CLCC: 1,1,0,0,0,\"+4930111\",145", "+CLCC: 2,1,5,0,0,\"0302222\",129"}));
    // Swaps: the active call is held and the waiting one, state 5, becomes active. The second time
    // it swaps the held and the active call back.
    EXPECT_EQ(at("AT+CHLD=2"), Lines{"OK"});
    EXPECT_EQ(clcc(), (Lines{"+CLCC: 1,1,1,0,0,\"+4930111\",145", "+CLCC: 2,1,0,0,0,\"0302222\",129"}));
    EXPECT_EQ(at("AT+CHLD=2"), Lines{"OK"});
    EXPECT_EQ(clcc(), (Lines{"+CLCC: 1,1,0,0,0,\"+4930111\",145", "+CLCC: 2,1,1,0,0,\"0302222\",129"}));
    EXPECT_EQ(at("AT+CHLD=3"), Lines{"OK"});
    EXPECT_EQ(clcc(), (Lines{"+CLCC: 1,1,0,0,1,\"+4930111\",145", "+CLCC: 2,1,0,0,1,\"0302222\",129"}));
    EXPECT_EQ(at("AT+CHLD=22"), Lines{"OK"}); /* call 2 alone, call 1 held */
    EXPECT_EQ(clcc(), (Lines{"+CLCC: 1,1,1,0,0,\"+4930111\",145", "+CLCC: 2,1,0,0,0,\"0302222\",129"}));
    // "1" followed by a call's index ends just that call. The other one stays held and is not
    // resumed by it.
    EXPECT_EQ(at("AT+CHLD=12"), Lines{"OK"});
    EXPECT_EQ(clcc(), Lines{"+CLCC: 1,1,1,0,0,\"+4930111\",145"});
    EXPECT_EQ(at("AT+CHLD=1"), Lines{"OK"}); /* no active call: the held one resumes */
    EXPECT_EQ(clcc(), Lines{"+CLCC: 1,1,0,0,0,\"+4930111\",145"});
}

TEST_F(CallModel, WaitingCallEndsOrRefused)
{
    at("ATD0301;");
    wait(5000);
    ASSERT_TRUE(control({"call", "waiting", "0302"}));
    EXPECT_EQ(at("AT+CHLD=1"), Lines{"OK"}); /* the active call ends, the waiting one is taken */
    // The remaining call keeps index 2; the list is not renumbered when call 1 ends.
    EXPECT_EQ(clcc(), Lines{"+CLCC: 2,1,0,0,0,\"0302\",129"});
    ASSERT_TRUE(control({"call", "waiting", "0303"}));
    EXPECT_EQ(at("AT+CHLD=0"), Lines{"OK"}); /* refused as busy */
    EXPECT_EQ(clcc(), Lines{"+CLCC: 2,1,0,0,0,\"0302\",129"});
    ASSERT_TRUE(control({"call", "waiting", "0304"}));
    EXPECT_EQ(at("ATH=\"BUSY\""), Lines{"OK"});
    EXPECT_EQ(clcc(), Lines{"+CLCC: 2,1,0,0,0,\"0302\",129"});
    /* The far end of the active call hangs up: the waiting call rings on its own. */
    ASSERT_TRUE(control({"call", "waiting", "0305"}));
    // Takes the lines about the waiting call first, so that the wait after the hangup shows only
    // what the hangup caused.
    wait(0);
    ASSERT_TRUE(control({"call", "hangup", "2"}));
    EXPECT_EQ(wait(0), (Lines{"NO CARRIER", "RING"}));
    // The call has gone from waiting, state 5, to incoming, state 4.
    EXPECT_EQ(clcc(), Lines{"+CLCC: 1,1,4,0,0,\"0305\",129"});
}

TEST_F(CallModel, WithoutCallWaitingASecondCallerHearsBusy)
{
    at("AT+CCWA=1,0,1");
    at("ATD0301;");
    // The control command succeeds although the caller is turned away; the list just does not
    // grow.
    ASSERT_TRUE(control({"call", "waiting", "0302"}));
    EXPECT_EQ(clcc().size(), 1u);
    EXPECT_FALSE(control({"call", "waiting", "\"0302"}));
    EXPECT_FALSE(control({"call", "incoming", ""}));
}

TEST_F(CallModel, TonesOnlyDuringACall)
{
    EXPECT_EQ(at("AT+VTS=5"), Lines{"+CME ERROR: 3"});
    control({"call", "incoming", "0301"});
    at("ATA");
    EXPECT_EQ(at("AT+VTS=5"), Lines{"OK"});
    // Two commands on one line give a single final result.
    EXPECT_EQ(at("AT+VTS=*;+WFSH"), Lines{"OK"});
    EXPECT_EQ(at("AT+VTS=x"), Lines{"+CME ERROR: 50"});
    // Only accepted tones are recorded: neither the 5 sent before the call nor the x is in it.
    EXPECT_EQ(m.voice.tones, "5*");
}

TEST_F(CallModel, CallWaitingPerClass)
{
    EXPECT_EQ(at("AT+CCWA=1,2"), (Lines{"+CCWA: 1,1", "OK"}));
    at("AT+CCWA=1,1,4");
    EXPECT_EQ(at("AT+CCWA=1,2"), (Lines{"+CCWA: 1,1", "+CCWA: 1,4", "OK"}));
    // Class 7 is 1 + 2 + 4, so this turns off both classes at once, and the query then answers
    // with one line for 7.
    at("AT+CCWA=1,0,7");
    EXPECT_EQ(at("AT+CCWA=1,2"), (Lines{"+CCWA: 0,7", "OK"}));
}

TEST_F(CallModel, ForwardingSetQueriedAndErased)
{
    // The first number is the reason and the second the mode: 2 queries, 1 enables, 3 registers, 0
    // disables and 4 erases.
    EXPECT_EQ(at("AT+CCFC=0,2"), (Lines{"+CCFC: 0,7", "OK"}));
    EXPECT_EQ(at("AT+CCFC=0,1,\"0301234567\",129,1,"), Lines{"OK"});
    EXPECT_EQ(at("AT+CCFC=0,2"), (Lines{"+CCFC: 1,1,\"0301234567\",129", "OK"}));
    EXPECT_EQ(at("AT+CCFC=2,3,\"+4930123\",145,1,,,25"), Lines{"OK"});
    // The time follows the two empty subaddress fields, which is why there are three commas before
    // 25.
    EXPECT_EQ(at("AT+CCFC=2,2"), (Lines{"+CCFC: 1,1,\"+4930123\",145,,,25", "OK"}));
    EXPECT_EQ(at("AT+CCFC=0,0,\"\",129,1,"), Lines{"OK"});
    EXPECT_EQ(at("AT+CCFC=0,2"), (Lines{"+CCFC: 0,7", "OK"}));
    EXPECT_EQ(at("AT+CCFC=0,1,\"\",129,1,"), Lines{"OK"}); /* the number registered before */
    EXPECT_EQ(at("AT+CCFC=0,2"), (Lines{"+CCFC: 1,1,\"0301234567\",129", "OK"}));
    // Reason 4 stands for all reasons, so the number kept for reason 0 is erased too.
    EXPECT_EQ(at("AT+CCFC=4,4"), Lines{"OK"});
    EXPECT_EQ(at("AT+CCFC=0,2"), (Lines{"+CCFC: 0,7", "OK"}));
    // Reason 1 has no number registered, so there is nothing an empty one could fall back on.
    EXPECT_EQ(at("AT+CCFC=1,1,\"\",129,1"), Lines{"+CME ERROR: 3"});
    EXPECT_EQ(at("AT+CCFC=0,1,\"03\"01\",129,1"), Lines{"+CME ERROR: 50"});
}

TEST_F(CallModel, PresentationSettings)
{
    EXPECT_EQ(at("AT+CLIR?"), (Lines{"+CLIR: 0,4", "OK"}));
    at("AT+CLIR=1");
    // Only the first value follows the setting; the second stays 4.
    EXPECT_EQ(at("AT+CLIR?"), (Lines{"+CLIR: 1,4", "OK"}));
    EXPECT_EQ(at("AT+CLIP?"), (Lines{"+CLIP: 0,1", "OK"}));
    EXPECT_EQ(at("AT+CLIR=3"), Lines{"+CME ERROR: 50"});
}

} // namespace

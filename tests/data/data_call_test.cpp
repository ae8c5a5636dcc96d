/* The data call, its wake lock and watchdog, the data call list and the screen state, driven as
 * the daemon sends them against a scripted modem. The PPP service that init would start is
 * played by a property watcher: it answers "ctl.start" / "ctl.stop" of "pppd_gprs" as the
 * host's PPP service does (addresses and operstate, or an exit code). */
#include "bringup_fixture.h"
#include "network_data.h"

#include <platform/host_testing.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

const char kOperstate[] = "/sys/class/net/ppp0/operstate";
const char kDefine[] = "AT+CGDCONT=1,\"IP\",\"internet\",,0,0";

/* What the played PPP service does when it is started. */
enum class Ppp { Up, Exit, NoLink };

class DataCall : public BringUp {
  protected:
    void SetUp() override
    {
        BringUp::SetUp();
        // Creates the power files empty, so that a test can tell from their content whether the
        // library wrote a lock name.
        for (const char *p : {"/sys/power/wake_lock", "/sys/power/wake_unlock", "/sys/power/state"})
            root.write_file(p, "");
        modem.answer("AT+JPAS?", {"+JPAS: \"HSPA\",\"CS_PS\"", "OK"});
        modem.answer("ATD*99#", {"CONNECT"});
    }

    void TearDown() override
    {
        // The watcher holds a pointer to this fixture, so it is removed before the rest is torn
        // down.
        hostplatform::props_watch({});
        BringUp::TearDown();
    }

    /* Brings the radio up with the watchdog asleep for its real 190 s, then lets every pause of
     * the set-up pass at once. */
    void up()
    {
        // Recording starts before the library does; otherwise the watchdog's long sleep could be
        // asked for unseen and the wait below would not end in success.
        hostplatform::clock_record_requests();
        start_to_sim_ready();
        // The scale may drop to zero only after this sleep has begun. Set earlier, it would
        // shorten the watchdog's wait as well, and its passes would mix with the pauses the tests
        // count.
        ASSERT_TRUE(daemon.wait_until([] { return asked_for(190000000) > 0; }));
        hostplatform::clock_set_scale(0, 1);
        hostplatform::props_watch([this](const std::string &key, const std::string &value) { played(key, value); });
        // Commands, pauses and log lines of the start-up are discarded here, so the exact lists
        // and counts in the tests cover only what follows.
        modem.clear_commands();
        hostplatform::clock_record_requests();
        hostplatform::log_capture_start();
    }

    // Compares the duration that was asked for, not the scaled one really slept, so a pause of
    // 500000 microseconds is counted even while pauses pass at once.
    static size_t asked_for(std::uint64_t us)
    {
        auto r = hostplatform::clock_requests();
        return static_cast<size_t>(std::count_if(r.begin(), r.end(), [us](const hostplatform::ClockRequest &c) {
            return c.kind == hostplatform::ClockKind::Sleep && c.us == us;
        }));
    }

    // Three outcomes of a start: Up gives an operstate of up and the addresses, NoLink an
    // operstate of down and no addresses, Exit only an exit code. A stop removes the operstate
    // file and empties the addresses, whatever the start did.
    void played(const std::string &key, const std::string &value)
    {
        // The watcher sees writes of other properties too, such as the clearing of addresses; only
        // those naming the PPP service matter.
        if (value != "pppd_gprs") return;
        if (key == "ctl.start") {
            ++starts;
            if (ppp == Ppp::Exit) {
                property_set("net.gprs.ppp-exit", "16");
                return;
            }
            root.write_file(kOperstate, ppp == Ppp::Up ? "up\n" : "down\n");
            if (ppp == Ppp::NoLink) return;
            property_set("net.ppp0.local-ip", "10.64.0.2");
            property_set("net.ppp0.remote-ip", "10.64.0.1");
            property_set("net.ppp0.dns1", dns1.c_str());
            property_set("net.ppp0.dns2", "10.64.0.254");
        } else if (key == "ctl.stop") {
            ++stops;
            root.remove(kOperstate);
            for (const char *k : {"net.ppp0.local-ip", "net.ppp0.remote-ip", "net.ppp0.dns1", "net.ppp0.dns2"})
                property_set(k, "");
        }
    }

    /* The strings of a set-up request: radio technology, profile, APN, user, password, auth. */
    struct SetupRequest {
        // A string's index is its position in the request, which is what the phone number position
        // property refers to. Tests append entries at 6 and 7 for a dial string.
        std::vector<std::string> text{"1", "0", "internet", "web", "s3cret!", "1"};
        // Marks entries to be sent as null pointers. It may be shorter than text; entries beyond
        // its end are sent as they are.
        std::vector<bool> null;
        std::vector<const char *> ptrs;
        // The pointers lead into text, so they hold until text changes or the request object goes
        // away. They are rebuilt on each call, so a test may edit text between two requests.
        void *data()
        {
            ptrs.clear();
            for (size_t i = 0; i < text.size(); ++i)
                ptrs.push_back(i < null.size() && null[i] ? nullptr : text[i].c_str());
            return ptrs.data();
        }
        // The length is in bytes of pointers, not a count of strings: eight strings give 8 *
        // sizeof(char *).
        size_t size() const { return text.size() * sizeof(char *); }
    };

    Completion setup(SetupRequest &r) { return daemon.request(RIL_REQUEST_SETUP_DATA_CALL, r.data(), r.size(), true); }
    Completion setup()
    {
        SetupRequest r;
        return setup(r);
    }
    Completion deactivate()
    {
        const char *cid[1] = {"1"};
        return daemon.request(RIL_REQUEST_DEACTIVATE_DATA_CALL, cid, sizeof cid);
    }

    // A missing file reads as an empty string, just like an empty one, so an expected "" means no
    // content and does not prove that the file exists.
    std::string file(const std::string &device_path) const
    {
        std::ifstream f(root.at(device_path), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    // Matches the whole message, not a part of it: trailing blanks and doubled spaces in the
    // expected texts are significant.
    static size_t logged(const std::string &msg)
    {
        size_t n = 0;
        for (const auto &l : hostplatform::log_captured())
            if (l.tag == "RIL" && l.msg == msg) ++n;
        return n;
    }

    // Keeps repeats and order, so a test can check how often a number was dialled as well as which
    // one.
    std::vector<std::string> dialled() const
    {
        Lines out;
        for (const auto &c : modem.commands())
            if (c.rfind("ATD", 0) == 0) out.push_back(c);
        return out;
    }

    Ppp ppp = Ppp::Up;
    std::string dns1 = "10.64.0.253";
    // Counted inside the property watcher and read by the test, which may be different threads,
    // hence atomic.
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
};

TEST_F(DataCall, SetUpPreparesDialsStartsThePppServiceAndAnswersTheAddress)
{
    up();
    Completion c = setup();
    ASSERT_EQ(c.error, RIL_E_SUCCESS);
    EXPECT_EQ(c.length, 3 * sizeof(char *));
    EXPECT_EQ(c.strings, (Lines{"1", "ppp0", "10.64.0.2"}));
    // The order is part of the expectation: the context is deactivated before it is defined again,
    // and the state queries come before the dial.
    EXPECT_EQ(modem.commands(), (Lines{"AT+CGACT=0,1", kDefine, "AT+CGQREQ=1", "AT+CGQMIN=1", "AT+CGEREP=1,0",
                                       "AT+CGACT?", "AT+JPAS?", "ATD*99#"}));
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(stops, 0);

    /* The credentials for the PPP service; the password never in the log. */
    EXPECT_EQ(prop("ril.private.username"), "web");
    EXPECT_EQ(prop("ril.private.password"), "s3cret!");
    EXPECT_EQ(prop("ril.private.authtype"), "1");
    for (const auto &l : hostplatform::log_captured()) EXPECT_EQ(l.msg.find("s3cret!"), std::string::npos) << l.msg;
    EXPECT_EQ(logged("[DATA]use my own username"), 1u);
    EXPECT_EQ(logged("[DATA]is_mms_apn:0"), 1u);
    EXPECT_EQ(logged("[DATA]PPP link is up with local IP address 10.64.0.2"), 1u);

    /* The wake lock held for the whole set-up, and free again. */
    EXPECT_EQ(file("/sys/power/wake_lock"), "ril_command");
    EXPECT_EQ(file("/sys/power/wake_unlock"), "ril_command");
    EXPECT_EQ(prop("ril.lock.state"), "0");
    // The files show that a lock name was written but not how often; the log counts show one
    // acquisition and one release.
    EXPECT_EQ(logged("acquire ril wake_lock success"), 1u);
    EXPECT_EQ(logged("release ril wake_lock success"), 1u);

    /* Four command pauses, one readiness check, one dial try, the second before the start. */
    std::vector<std::uint64_t> pauses;
    for (const auto &r : hostplatform::clock_requests())
        if (r.kind == hostplatform::ClockKind::Sleep) pauses.push_back(r.us);
    EXPECT_EQ(pauses, (std::vector<std::uint64_t>{200000, 200000, 200000, 200000, 500000, 200000, 1000000}));
}

TEST_F(DataCall, CircuitOnlyDomainGivesUpAfterTwentyChecks)
{
    // CS_ONLY is a well-formed answer that lacks packet service, so the check is repeated instead
    // of failing at once. Each of the 20 checks has its 500 ms pause, 10 s in real time.
    modem.answer("AT+JPAS?", {"+JPAS: \"HSPA\",\"CS_ONLY\"", "OK"});
    up();
    EXPECT_EQ(setup().error, RIL_E_GENERIC_FAILURE);
    EXPECT_EQ(modem.count("AT+JPAS?"), 20u);
    EXPECT_EQ(asked_for(500000), 20u);
    EXPECT_EQ(logged("[DATA] try_connect_numbers:20"), 1u);
    EXPECT_EQ(logged("[DATA] not ready for connection ,setup data call will exit "), 1u);
    EXPECT_TRUE(dialled().empty());
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(prop("ril.lock.state"), "0");
    // Giving up early must still release the wake lock, or the device could not go to sleep.
    EXPECT_EQ(file("/sys/power/wake_unlock"), "ril_command");
}

TEST_F(DataCall, ReadinessCountsAcrossAttempts)
{
    /* The first attempt is ready at once, the link never comes; later checks see no packet
     * service: the request stops at the twentieth check overall. */
    ppp = Ppp::NoLink;
    up();
    modem.answer("AT+JPAS?", {"+JPAS: \"HSPA\",\"CS_PS\"", "OK"});
    // Check 1 succeeds and uses the first attempt. The second attempt then makes checks 2 to 20,
    // 19 of them without packet service, which gives 20 checks, one start and two context
    // definitions.
    modem.then("AT+JPAS?", {"+JPAS: \"HSPA\"", "OK"});
    EXPECT_EQ(setup().error, RIL_E_GENERIC_FAILURE);
    EXPECT_EQ(modem.count("AT+JPAS?"), 20u);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(modem.count(kDefine), 2u);
    EXPECT_EQ(logged("[DATA]try_start_ppp_times:1"), 1u);
    // A status line without its second field counts as not ready, not as an unreadable answer.
    EXPECT_EQ(logged("[DATA]isReadyForConnetion() error happened"), 0u);
}

TEST_F(DataCall, AttemptsAfterTheTwentiethCheckMakeNoFurtherCheck)
{
    /* Packet service only at the twentieth check; the link never comes, so two more attempts
     * would follow, with no check left for them. */
    ppp = Ppp::NoLink;
    up();
    modem.answer("AT+JPAS?", {"+JPAS: \"HSPA\",\"CS_ONLY\"", "OK"});
    // The answer above serves check 1 and this loop checks 2 to 19, so the CS_PS line below is the
    // answer to check 20.
    for (int i = 2; i < 20; ++i) modem.then("AT+JPAS?", {"+JPAS: \"HSPA\",\"CS_ONLY\"", "OK"});
    modem.then("AT+JPAS?", {"+JPAS: \"HSPA\",\"CS_PS\"", "OK"});
    EXPECT_EQ(setup().error, RIL_E_GENERIC_FAILURE);
    EXPECT_EQ(modem.count("AT+JPAS?"), 20u);
    EXPECT_EQ(asked_for(500000), 20u);
    // The counter must not pass its limit: once check 20 has been used, a later attempt gives up
    // without asking the modem again.
    EXPECT_EQ(logged("[DATA] try_connect_numbers:21"), 0u);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(dialled(), (Lines{"ATD*99#"}));
    EXPECT_EQ(logged("[DATA]try_start_ppp_times:1"), 1u);
    EXPECT_EQ(logged("[DATA] not ready for connection ,setup data call will exit "), 1u);
    EXPECT_EQ(prop("ril.lock.state"), "0");
}

TEST_F(DataCall, RefusedDialFailsAfterThreeTriesWithoutStartingTheService)
{
    modem.answer("ATD*99#", {"ERROR"});
    up();
    // Leftovers of an earlier connection. The set-up has to clear them before it waits for a link,
    // or it would take the old exit code or address for a new one.
    property_set("net.gprs.ppp-exit", "5");
    property_set("net.ppp0.local-ip", "192.0.2.1");
    EXPECT_EQ(setup().error, RIL_E_GENERIC_FAILURE);
    // Three dials in all: a refused dial ends the request and is not repeated by the outer
    // attempts, which would make nine.
    EXPECT_EQ(dialled(), (Lines{"ATD*99#", "ATD*99#", "ATD*99#"}));
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(logged("[DATA]try_send_at_times:" + std::to_string(i)), 1u);
    EXPECT_EQ(prop("net.gprs.ppp-exit"), "<unset>"); /* cleared */
    EXPECT_EQ(prop("net.ppp0.local-ip"), "<unset>");
    EXPECT_EQ(starts, 0);
    EXPECT_EQ(prop("ril.lock.state"), "0");
    /* Nothing was started, so a tear-down has nothing to stop. */
    modem.clear_commands();
    EXPECT_EQ(deactivate().error, RIL_E_SUCCESS);
    EXPECT_TRUE(modem.commands().empty());
}

TEST_F(DataCall, MmsApnAcceptsPlaceholderDnsTheDefaultApnDoesNot)
{
    dns1 = "10.11.12.13";
    up();
    property_set("ril.apn.type", "mms");
    Completion mms = setup();
    ASSERT_EQ(mms.error, RIL_E_SUCCESS);
    EXPECT_EQ(mms.strings, (Lines{"1", "ppp0", "10.64.0.2"}));
    EXPECT_EQ(logged("[DATA]is_mms_apn:1"), 1u);
    EXPECT_EQ(logged("[DATA]local_pdns:10.11.12.13"), 1u);

    /* The same link for the default APN: 15 passes in each of three attempts, then failure with
     * the service still requested. */
    property_set("ril.apn.type", "default");
    // The MMS set-up above already counted one start, so both counters begin again for the default
    // APN.
    starts = 0;
    stops = 0;
    hostplatform::clock_record_requests();
    EXPECT_EQ(setup().error, RIL_E_GENERIC_FAILURE);
    // Logged once although the service is stopped three times: the message belongs to the stop
    // before the first attempt, needed because the MMS connection was still up.
    EXPECT_EQ(logged("[DATA]Stop PPPD before activating PDP"), 1u);
    EXPECT_EQ(starts, 3);
    EXPECT_EQ(stops, 3); /* before the first attempt and between the attempts */
    // Each attempt sleeps one second before the start and once in each of its 15 passes: 3 * 16 =
    // 48 pauses.
    EXPECT_EQ(asked_for(1000000), 3u * (1 + 15));
    EXPECT_EQ(logged("[DATA]PPP link is up but no local IP is assigned. Will retry 15 times after 1 seconds"), 3u);
    EXPECT_EQ(logged("[DATA]try_start_ppp_times:3"), 1u);
    EXPECT_EQ(prop("ril.lock.state"), "0");

    /* The failed set-up left the service requested: the tear-down stops it. */
    modem.clear_commands();
    EXPECT_EQ(deactivate().error, RIL_E_SUCCESS);
    EXPECT_EQ(stops, 4);
    EXPECT_EQ(logged("[DATA]Stop  PPPd"), 1u);
    EXPECT_EQ(modem.commands(), (Lines{"AT+CGACT=0,1"}));
    EXPECT_EQ(deactivate().error, RIL_E_SUCCESS);
    // The count stays at four because the first tear-down cleared the request; a repeated one
    // succeeds without doing anything.
    EXPECT_EQ(stops, 4);
}

TEST_F(DataCall, ApnTypesBeginningWithMmsAreMmsApns)
{
    dns1 = "10.11.12.13"; /* accepted for an MMS APN only */
    up();
    // The second value shows that only the first letters are compared: "mmsc" needs no separator
    // after "mms" to be accepted.
    for (const char *type : {"mms,supl", "mmsc"}) {
        property_set("ril.apn.type", type);
        // Starts the capture anew for each value, so the expected count of one holds in every
        // round.
        hostplatform::log_capture_start();
        Completion c = setup();
        EXPECT_EQ(c.error, RIL_E_SUCCESS) << type;
        EXPECT_EQ(c.strings, (Lines{"1", "ppp0", "10.64.0.2"})) << type;
        EXPECT_EQ(logged("[DATA]is_mms_apn:1"), 1u) << type;
        // Leaves no requested service behind, so the next set-up does not begin with a stop.
        ASSERT_EQ(deactivate().error, RIL_E_SUCCESS);
    }
    /* Case matters, and the word must begin the value. */
    for (const char *type : {"MMS", "default,mms"}) {
        property_set("ril.apn.type", type);
        hostplatform::log_capture_start();
        starts = 0;
        EXPECT_EQ(setup().error, RIL_E_GENERIC_FAILURE) << type;
        EXPECT_EQ(logged("[DATA]is_mms_apn:0"), 1u) << type;
        // All three attempts are used up because the placeholder DNS address is not accepted,
        // which proves the APN type was treated as not MMS.
        EXPECT_EQ(starts, 3) << type;
        ASSERT_EQ(deactivate().error, RIL_E_SUCCESS);
    }
}

TEST_F(DataCall, PppExitEndsEachAttemptAtOnceAndTheNextSetUpStopsTheServiceFirst)
{
    ppp = Ppp::Exit;
    up();
    EXPECT_EQ(setup().error, RIL_E_GENERIC_FAILURE);
    EXPECT_EQ(starts, 3);
    // One stop between each two of the three attempts. None comes before the first, since nothing
    // had been requested yet, and none after the last.
    EXPECT_EQ(stops, 2);
    EXPECT_EQ(logged("[DATA] PPPd exit with code 16"), 3u);
    EXPECT_EQ(modem.count(kDefine), 3u); /* the whole preparation each time */
    EXPECT_EQ(asked_for(1000000), 3u); /* only the pause before each start: no pass waited */

    ppp = Ppp::Up;
    modem.clear_commands();
    Completion c = setup();
    ASSERT_EQ(c.error, RIL_E_SUCCESS);
    EXPECT_EQ(logged("[DATA]Stop PPPD before activating PDP"), 1u);
    // The two earlier stops plus the one made before this set-up, because the failed request left
    // the service marked as requested.
    EXPECT_EQ(stops, 3);
    EXPECT_EQ(c.strings, (Lines{"1", "ppp0", "10.64.0.2"}));
}

TEST_F(DataCall, LinkStatusIsFollowedPassByPass)
{
    ppp = Ppp::NoLink;
    up();
    EXPECT_EQ(setup().error, RIL_E_GENERIC_FAILURE);
    /* The log writes the newline the kernel's file ends with as a blank. */
    EXPECT_EQ(logged("[DATA]PPP link status in /sys/class/net/ppp0/operstate is down . Will retry 15 times after 1 seconds"), 3u);
    // The remaining passes count down from 15 to 1, and seeing each end three times shows that all
    // three attempts ran the full wait.
    EXPECT_EQ(logged("[DATA]PPP link status in /sys/class/net/ppp0/operstate is down . Will retry 1 times after 1 seconds"), 3u);
}

TEST_F(DataCall, DialStringChosenByThePositionProperty)
{
    // The position is a two-digit index into the request's strings. "07" picks the eighth and so
    // needs eight strings and a non-null entry; "05" would point at the authentication type.
    // Whatever cannot be used falls back to the default number.
    const struct {
        const char *position; /* nullptr: unset */
        size_t strings;
        bool nullNumber;
        const char *dialled;
    } kCases[] = {
        {nullptr, 8, false, "ATD*99#"},
        {"7", 8, false, "ATD*99#"},
        {"ab", 8, false, "ATD*99#"},
        {"07", 8, false, "ATD*98*1#"},
        {"07", 7, false, "ATD*99#"},
        {"05", 8, false, "ATD*99#"},
        {"07", 8, true, "ATD*99#"},
    };
    modem.answer("ATD*98*1#", {"CONNECT"});
    up();
    for (const auto &c : kCases) {
        if (c.position) property_set("ril.phonenumber.position", c.position);
        else hostplatform::props_unset("ril.phonenumber.position");
        SetupRequest r;
        // The "x" at index 6 would show up in the dialled number if the index were off by one.
        r.text = {"1", "0", "internet", "", "", "0", "x", "*98*1#"};
        // Cut to seven strings, the request has no index 7, and the property then points past its
        // end.
        r.text.resize(c.strings);
        if (c.nullNumber) r.null = {false, false, false, false, false, false, false, true};
        modem.clear_commands();
        EXPECT_EQ(setup(r).error, RIL_E_SUCCESS) << (c.position ? c.position : "unset") << " " << c.strings;
        EXPECT_EQ(dialled(), (Lines{c.dialled})) << (c.position ? c.position : "unset") << " " << c.strings;
    }
    // Six of the seven cases fall back to the default number; the two messages account for three
    // each.
    EXPECT_EQ(logged("[DATA]phone number store position not correct"), 3u);
    EXPECT_EQ(logged("[DATA](datalen/sizeof(data)) = 7"), 1u);
    EXPECT_EQ(logged("[DATA]can not get vendor property for phone number"), 3u);
    /* No user name or password: both published empty. */
    EXPECT_EQ(prop("ril.private.username"), "<unset>");
    EXPECT_EQ(prop("ril.private.password"), "<unset>");
}

TEST_F(DataCall, ApnOrDialStringThatWouldChangeTheCommandIsRefusedBeforeAnythingHappens)
{
    up();
    // The APN goes inside quotes and the number follows ATD bare. A quote would end the parameter
    // early, a semicolon could add a second command and a carriage return would end the line, so
    // neither string may carry them.
    const struct {
        const char *apn;
        const char *number; /* at position 6 */
    } kCases[] = {
        {"inter\"net", "*99#"},
        {"internet;+CFUN=0", "*99#"},
        {"internet\r\nAT+CFUN=0", "*99#"},
        {"internet", "*99#;"},
        {"internet", "*99#\rATH"},
        {"inter\\22net", "*99#"}, /* a hex escape inside the quotes */
        {"internet", ">1"},         /* unquoted after ATD: the first stored number */
    };
    property_set("ril.phonenumber.position", "06");
    for (const auto &c : kCases) {
        SetupRequest r;
        r.text = {"1", "0", c.apn, "web", "s3cret!", "1", c.number};
        EXPECT_EQ(setup(r).error, RIL_E_GENERIC_FAILURE) << c.apn;
    }
    // The check has to come first in the set-up: no command sent, no credentials published, no
    // wake lock taken and no service started.
    EXPECT_TRUE(modem.commands().empty());
    EXPECT_EQ(prop("ril.private.username"), "<unset>");
    EXPECT_EQ(prop("ril.private.password"), "<unset>");
    EXPECT_EQ(file("/sys/power/wake_lock"), "");
    EXPECT_EQ(prop("ril.lock.state"), "0");
    EXPECT_EQ(starts, 0);
}

TEST_F(DataCall, WakeLockOnlyMovesBetweenItsTwoStates)
{
    up();
    /* Before the SIM-ready steps wrote "0", the lock is neither taken nor dropped. */
    hostplatform::props_unset("ril.lock.state");
    // The lock property is not a condition for the data call: the set-up succeeds even though
    // neither the acquire nor the release took effect.
    EXPECT_EQ(setup().error, RIL_E_SUCCESS);
    EXPECT_EQ(logged("ril.lock.state!=0,we have acquire ril wake_lock before"), 1u);
    EXPECT_EQ(logged("ril.lock.state!=1,we have release ril wake_lock before"), 1u);
    EXPECT_EQ(file("/sys/power/wake_lock"), "");
    EXPECT_EQ(file("/sys/power/wake_unlock"), "");

    int results[4] = {};
    property_set("ril.lock.state", "0");
    daemon.on_event_thread([&] {
        // The result is 1 when the lock changed hands and 0 when nothing was done: the second
        // acquire finds it held, and 2 is neither an acquire nor a release.
        results[0] = contrlRILLock(1);
        results[1] = contrlRILLock(1);
        results[2] = contrlRILLock(0);
        results[3] = contrlRILLock(2);
    });
    EXPECT_EQ((std::vector<int>(results, results + 4)), (std::vector<int>{1, 0, 1, 0}));
    EXPECT_EQ(logged("wrong state,will return"), 1u);
    EXPECT_EQ(file("/sys/power/wake_lock"), "ril_command");
    EXPECT_EQ(file("/sys/power/wake_unlock"), "ril_command");
}

TEST_F(DataCall, TearDownStopsTheServiceAndDeactivatesTheContext)
{
    up();
    EXPECT_EQ(deactivate().error, RIL_E_SUCCESS); /* nothing started yet */
    EXPECT_TRUE(modem.commands().empty());
    ASSERT_EQ(setup().error, RIL_E_SUCCESS);
    modem.clear_commands();

    /* init cannot be asked: the tear-down fails and the service stays requested. */
    hostplatform::props_fail_next_writes(5);
    EXPECT_EQ(deactivate().error, RIL_E_GENERIC_FAILURE);
    EXPECT_EQ(logged("Can not stop PPPd"), 1u);
    // The context is deactivated only after the service could be stopped, so the failed tear-down
    // can be repeated as a whole.
    EXPECT_TRUE(modem.commands().empty());

    EXPECT_EQ(deactivate().error, RIL_E_SUCCESS);
    // The failed writes never reached the watcher, so only the second tear-down counts as a stop.
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(modem.commands(), (Lines{"AT+CGACT=0,1"}));
}

TEST_F(DataCall, UnansweredDeactivationIsSentAgainByTheRetry)
{
    up();
    ASSERT_EQ(setup().error, RIL_E_SUCCESS);
    /* The modem stays silent once, then answers. */
    modem.answer("AT+CGACT=0,1", {});
    modem.then("AT+CGACT=0,1", {"OK"});
    modem.clear_commands();
    EXPECT_EQ(deactivate().error, RIL_E_GENERIC_FAILURE);
    // Stopping the service and deactivating the context are remembered separately: the first is
    // done here, the second is still open after the modem's silence.
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(modem.count("AT+CGACT=0,1"), 1u);

    /* The context may still be up: the retry deactivates it, the service already stopped. */
    EXPECT_EQ(deactivate().error, RIL_E_SUCCESS);
    EXPECT_EQ(modem.count("AT+CGACT=0,1"), 2u);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(logged("[DATA]Stop  PPPd"), 1u);

    /* Answered: nothing is left to tear down. */
    modem.clear_commands();
    EXPECT_EQ(deactivate().error, RIL_E_SUCCESS);
    EXPECT_TRUE(modem.commands().empty());
}

TEST_F(DataCall, FailedStartRequestFailsTheSetUpWithTheServiceMarkedRequested)
{
    up();
    /* Two clears of two properties go through, then "ctl.start" fails all five tries. */
    int clears = 0;
    // Replaces the watcher installed by up(), so it has to pass every write on to played() itself.
    hostplatform::props_watch([this, &clears](const std::string &key, const std::string &value) {
        played(key, value);
        // Failures are armed at the second clearing of the address. Armed at the first, they would
        // be spent on the clears that follow it and the start request would succeed.
        if (key == "net.ppp0.local-ip" && value.empty() && ++clears == 2) hostplatform::props_fail_next_writes(5);
    });
    EXPECT_EQ(setup().error, RIL_E_GENERIC_FAILURE);
    EXPECT_EQ(logged("[DATA]Can not start PPPd"), 1u);
    EXPECT_EQ(logged("[DATA] PPPD started"), 0u);
    modem.clear_commands();
    EXPECT_EQ(deactivate().error, RIL_E_SUCCESS);
    // The service is marked as requested before init is asked, so a failed start still leaves
    // something for the tear-down to do.
    EXPECT_EQ(modem.commands(), (Lines{"AT+CGACT=0,1"})); /* pppd was left at 1 */
}

/* ------------------------------------------------------------------ data call list, screen */

TEST_F(DataCall, DataCallListFromActivationAndDefinitionLines)
{
    up();
    modem.answer("AT+CGACT?", {"+CGACT: 1,1", "+CGACT: 2,0", "OK"});
    modem.answer("AT+CGDCONT?", {"+CGDCONT: 1,\"IP\",\"internet\",\"10.64.0.2\",0,0",
                                 "+CGDCONT: 3,\"IP\",\"other\",\"\",0,0", "OK"});
    // Holds copies made while the callback runs, so the checks below do not depend on how long the
    // response data lives.
    struct Record {
        int cid, active;
        std::string type, apn, address;
    };
    std::vector<Record> got;
    Completion c = daemon.request(RIL_REQUEST_DATA_CALL_LIST, nullptr, 0, false, [&](void *r, size_t len) {
        auto *rec = static_cast<RIL_Data_Call_Response *>(r);
        for (size_t i = 0; i < len / sizeof(RIL_Data_Call_Response); ++i)
            got.push_back({rec[i].cid, rec[i].active, rec[i].type, rec[i].apn, rec[i].address});
    });
    ASSERT_EQ(c.error, RIL_E_SUCCESS);
    // The activation lines decide which contexts are listed; the definitions only fill in details
    // by context number. Context 2 has no definition and keeps empty strings, and context 3 is not
    // listed because it has no activation line.
    EXPECT_EQ(c.length, 2 * sizeof(RIL_Data_Call_Response));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].cid, 1);
    EXPECT_EQ(got[0].active, 1);
    EXPECT_EQ(got[0].type, "IP");
    EXPECT_EQ(got[0].apn, "internet");
    EXPECT_EQ(got[0].address, "10.64.0.2");
    EXPECT_EQ(got[1].cid, 2);
    EXPECT_EQ(got[1].active, 0);
    EXPECT_EQ(got[1].type, "");
    EXPECT_EQ(got[1].apn, "");
    EXPECT_EQ(got[1].address, "");
    EXPECT_EQ(modem.commands(), (Lines{"AT+CGACT?", "AT+CGDCONT?"}));
}

TEST_F(DataCall, DataCallListEmptyAndUnreadable)
{
    up();
    modem.answer("AT+CGACT?", {"OK"});
    Completion empty = daemon.request(RIL_REQUEST_DATA_CALL_LIST);
    EXPECT_EQ(empty.error, RIL_E_SUCCESS);
    EXPECT_EQ(empty.length, 0u);

    modem.answer("AT+CGACT?", {"+CGACT: 1,x", "OK"});
    modem.clear_commands();
    EXPECT_EQ(daemon.request(RIL_REQUEST_DATA_CALL_LIST).error, RIL_E_GENERIC_FAILURE);
    // The unreadable state ends the request at the first query; the definitions are not asked for.
    EXPECT_EQ(modem.commands(), (Lines{"AT+CGACT?"}));

    /* Unsolicited, a failure is reported with no data. */
    daemon.on_event_thread([] { onDataCallListChanged(nullptr); });
    auto u = daemon.unsolicited();
    ASSERT_FALSE(u.empty());
    EXPECT_EQ(u.back().code, RIL_UNSOL_DATA_CALL_LIST_CHANGED);
    EXPECT_EQ(u.back().length, 0u);

    modem.answer("AT+CGACT?", {"+CGACT: 1,1", "OK"});
    // A failed second query fails the whole request, even though the activation lines could be
    // read.
    modem.answer("AT+CGDCONT?", {"ERROR"});
    EXPECT_EQ(daemon.request(RIL_REQUEST_DATA_CALL_LIST).error, RIL_E_GENERIC_FAILURE);
}

TEST_F(DataCall, ScreenOffQueriesAndDropsTheWakeLock)
{
    up();
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_SCREEN_STATE, {0}).error, RIL_E_SUCCESS);
    EXPECT_EQ(modem.commands(), (Lines{"AT+CGACT?"}));
    EXPECT_EQ(logged("******** Screen State OFF ********"), 1u);
    // The lock was not held, so there is nothing to release; the request succeeds all the same.
    EXPECT_EQ(logged("ril.lock.state!=1,we have release ril wake_lock before"), 1u);

    property_set("ril.lock.state", "1");
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_SCREEN_STATE, {0}).error, RIL_E_SUCCESS);
    EXPECT_EQ(file("/sys/power/wake_unlock"), "ril_command");
    EXPECT_EQ(prop("ril.lock.state"), "0");

    modem.clear_commands();
    // A value that is neither 0 nor 1 is accepted and ignored, while a request without any value
    // fails.
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_SCREEN_STATE, {2}).error, RIL_E_SUCCESS);
    EXPECT_TRUE(modem.commands().empty());
    EXPECT_EQ(daemon.request(RIL_REQUEST_SCREEN_STATE).error, RIL_E_GENERIC_FAILURE); /* no state given */
}

TEST_F(DataCall, ScreenOnReportsAnInactiveContextWhileTheServiceIsRequested)
{
    up();
    modem.answer("AT+CGACT?", {"+CGACT: 1,0", "OK"});
    /* Service not requested: no report. */
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_SCREEN_STATE, {1}).error, RIL_E_SUCCESS);
    EXPECT_EQ(logged("********Screen State On ********"), 1u);
    EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_DATA_CALL_LIST_CHANGED), 0u);

    // Only the combination of an inactive context and a requested service causes a report. The
    // steps cover inactive without service, then active with service, then both conditions
    // together.
    modem.answer("AT+CGACT?", {"+CGACT: 1,1", "OK"});
    ASSERT_EQ(setup().error, RIL_E_SUCCESS);
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_SCREEN_STATE, {1}).error, RIL_E_SUCCESS);
    EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_DATA_CALL_LIST_CHANGED), 0u); /* still active */

    /* The context went down under the requested service: the list is reported before the
     * request completes. */
    modem.answer("AT+CGACT?", {"+CGACT: 1,0", "OK"});
    modem.answer("AT+CGDCONT?", {"+CGDCONT: 1,\"IP\",\"internet\",\"\",0,0", "OK"});
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_SCREEN_STATE, {1}).error, RIL_E_SUCCESS);
    auto u = daemon.unsolicited();
    ASSERT_EQ(daemon.count_unsolicited(RIL_UNSOL_DATA_CALL_LIST_CHANGED), 1u);
    EXPECT_EQ(u.back().code, RIL_UNSOL_DATA_CALL_LIST_CHANGED);
    // The report carries the list itself, one record for the single context, unlike the empty
    // report made when the list cannot be read.
    EXPECT_EQ(u.back().length, sizeof(RIL_Data_Call_Response));

    modem.answer("AT+CGACT?", {"ERROR"});
    EXPECT_EQ(daemon.request_ints(RIL_REQUEST_SCREEN_STATE, {1}).error, RIL_E_GENERIC_FAILURE);
}

/* ------------------------------------------------------------------ watchdog */

class Watchdog : public ::testing::Test {
  protected:
    void SetUp() override
    {
        root.add_usb_device("1-1", "3d41\n", "b205\n");
        /* 190 s become 190 ms, each 5 s pass 5 ms. */
        hostplatform::clock_set_scale(0.001, 1);
        hostplatform::clock_record_requests();
        ASSERT_NE(daemon.init(), nullptr);
        ASSERT_TRUE(daemon.wait_until([] { return hostplatform::log_contains("RIL", "[checkppp]:waited 190s"); }));
    }

    // Each pass of the watchdog asks for one 5 s sleep, so counting those requests counts passes,
    // whatever the clock scale.
    static size_t passes()
    {
        auto r = hostplatform::clock_requests();
        return static_cast<size_t>(std::count_if(r.begin(), r.end(), [](const hostplatform::ClockRequest &c) {
            return c.kind == hostplatform::ClockKind::Sleep && c.us == 5000000;
        }));
    }

    /* Until the watchdog has made `n` more passes. */
    bool wait_passes(size_t n)
    {
        // Fixed before the wait starts; computed inside the condition, the target would move along
        // with the count and never be reached.
        const size_t target = passes() + n;
        return daemon.wait_until([target] { return passes() >= target; });
    }

    TempDeviceRoot root;
    FakeDaemon daemon;
};

TEST_F(Watchdog, ReportsEachLossOfAnEstablishedLinkOnce)
{
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[checkppp]:enter OMBRIX checkppp"));
    const int code = RIL_UNSOL_DATA_CALL_LIST_CHANGED;
    /* A local address alone is not an established link. */
    property_set("net.ppp0.local-ip", "10.64.0.2");
    // One pass may already have read the properties before they were changed; the second is
    // certain to have seen the new value.
    ASSERT_TRUE(wait_passes(2));
    property_set("net.ppp0.local-ip", "");
    ASSERT_TRUE(wait_passes(2));
    EXPECT_EQ(daemon.count_unsolicited(code), 0u);

    property_set("net.ppp0.local-ip", "10.64.0.2");
    property_set("net.ppp0.remote-ip", "10.64.0.1");
    ASSERT_TRUE(wait_passes(2));
    property_set("net.ppp0.local-ip", "");
    ASSERT_TRUE(daemon.wait_unsolicited(code, 1));
    // Further passes with the link still down must not report again: the watchdog reports the
    // change, not the state.
    ASSERT_TRUE(wait_passes(3));
    EXPECT_EQ(daemon.count_unsolicited(code), 1u);
    auto u = daemon.unsolicited();
    EXPECT_EQ(u.back().length, 0u);
    EXPECT_TRUE(u.back().bytes.empty());
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[checkppp]:ppp has terminated"));

    /* Back, then the remote address goes: a second report. */
    property_set("net.ppp0.local-ip", "10.64.0.3");
    // The watchdog has to see the link up before the next loss, otherwise there would be no change
    // to report.
    ASSERT_TRUE(wait_passes(2));
    property_set("net.ppp0.remote-ip", "");
    ASSERT_TRUE(daemon.wait_unsolicited(code, 2));
    ASSERT_TRUE(wait_passes(3));
    EXPECT_EQ(daemon.count_unsolicited(code), 2u);
}

} // namespace

/* PIN and PUK entry, PIN change and facility locks with the modem's retry counters, driven as
 * the daemon drives them. */
#include "sim_fixture.h"

#include <chrono>

namespace {

using PinLock = SimRequests;

// The refusal (+CME ERROR: 16) is what triggers the counter query. A PIN entry completes with the
// first number of "+JPINPUK: 2,10", the PIN tries left, while both numbers go to the properties.
TEST_F(PinLock, WrongPinReturnsThePinCounterAndPublishesBoth)
{
    modem.answer("AT+CPIN=1111", {"+CME ERROR: 16"});
    modem.answer("AT+JPINPUK=?", {"+JPINPUK: 2,10", "OK"});
    Completion c = strings_request(RIL_REQUEST_ENTER_SIM_PIN, {"1111"});
    EXPECT_EQ(c.error, RIL_E_PASSWORD_INCORRECT);
    EXPECT_EQ(int_payload(c), 2);
    EXPECT_EQ(prop("ril.sim.pin.retry.numbers"), "2");
    EXPECT_EQ(prop("ril.sim.puk.retry.numbers"), "10");
    // The order matters as much as the content: read after the attempt, the counter already
    // includes the try just spent. Read before it, the user would be shown one try too many.
    EXPECT_EQ(modem.commands(), (std::vector<std::string>{"AT+CPIN=1111", "AT+JPINPUK=?"}));
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[SIM]puk_retry_numbers = 10"));
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[SIM]pin_retry_numbers = 2"));
    EXPECT_FALSE(logged("1111")) << "a PIN reached the log";
    daemon.drain(std::chrono::milliseconds(500));
    EXPECT_EQ(modem.count("ATE0Q0V1"), 0u) << "no re-initialisation after a wrong PIN";
}

// A PUK entry takes the second number of the counter line as its payload: 10 from "3,10", where a
// PIN entry would return 3.
TEST_F(PinLock, AcceptedPukReturnsThePukCounterAndInitialisesAgainFiveSecondsLater)
{
    // The initialisation is a timed callback 5 s after the PUK is accepted, so a scale of 0.1
    // brings it down to about 500 ms.
    daemon.set_timed_callback_scale(0.1);
    modem.answer("AT+CPIN=\"87654321\",\"4321\"", {"OK"});
    modem.answer("AT+JPINPUK=?", {"+JPINPUK: 3,10", "OK"});
    // Counted before the request, so that the wait for three more reports below sees only those
    // this PUK entry causes.
    const size_t reports = daemon.count_unsolicited(RIL_UNSOL_RESPONSE_RADIO_STATE_CHANGED);
    Completion c = strings_request(RIL_REQUEST_ENTER_SIM_PUK, {"87654321", "4321"});
    const auto completed = std::chrono::steady_clock::now();
    EXPECT_EQ(c.error, RIL_E_SUCCESS);
    EXPECT_EQ(int_payload(c), 10);

    /* The PUK first, the new PIN second (27.007 §8.3): swapped, the card would take the PIN
     * for a wrong PUK and spend a try. */
    ASSERT_FALSE(modem.commands().empty());
    EXPECT_EQ(modem.commands().front(), "AT+CPIN=\"87654321\",\"4321\"");

    ASSERT_TRUE(modem.wait_for("ATE0Q0V1")) << "the handshake of the initialisation";
    // The clock is read only after the completion has reached the test, when the delay may already
    // be running. The 50 ms below the scaled 500 ms allow for that.
    EXPECT_GE(std::chrono::steady_clock::now() - completed, std::chrono::milliseconds(450)) << "5 s, scaled by 0.1";
    ASSERT_TRUE(wait_state(RADIO_STATE_SIM_READY));
    /* The state reads SIM ready before its report is sent: wait for the reports themselves. */
    EXPECT_TRUE(daemon.wait_unsolicited(RIL_UNSOL_RESPONSE_RADIO_STATE_CHANGED, reports + 3))
        << "off, not ready, ready: " << daemon.count_unsolicited(RIL_UNSOL_RESPONSE_RADIO_STATE_CHANGED) - reports;
    EXPECT_FALSE(logged("87654321"));
    // The new PIN is searched for with its quotes, the form it has in the command, because the
    // bare digits are also the tail of the PUK 87654321.
    EXPECT_FALSE(logged("\"4321\""));
}

// The verdict comes from the answer to AT+CPIN alone. A counter query that fails, or yields only
// one counter, changes the payload to -1 but turns neither an accepted PIN into an error nor a
// refused one into another error.
TEST_F(PinLock, PinStillJudgedWhenTheCounterReadFails)
{
    // Seeded with a known value, so that a failed read that cleared the property or wrote -1 into
    // it would show.
    property_set("ril.sim.pin.retry.numbers", "3");
    modem.answer("AT+CPIN=1234", {"OK"});
    modem.answer("AT+JPINPUK=?", {"ERROR"});
    Completion c = strings_request(RIL_REQUEST_ENTER_SIM_PIN, {"1234"});
    EXPECT_EQ(c.error, RIL_E_SUCCESS);
    EXPECT_EQ(int_payload(c), -1);
    EXPECT_EQ(prop("ril.sim.pin.retry.numbers"), "3") << "kept from the last good read";
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[SIM]GetPinPukRetryNumbers failed"));

    modem.answer("AT+CPIN=4321", {"+CME ERROR: 16"});
    // The PIN counter in this line is readable, yet the payload is -1 and not 2: a line without
    // the PUK counter counts as no reading at all.
    modem.answer("AT+JPINPUK=?", {"+JPINPUK: 2", "OK"});
    c = strings_request(RIL_REQUEST_ENTER_SIM_PIN, {"4321"});
    EXPECT_EQ(c.error, RIL_E_PASSWORD_INCORRECT);
    EXPECT_EQ(int_payload(c), -1);
}

/* A counter line that does not carry both counters publishes neither: a PIN counter written
 * before the PUK counter failed to parse would pair this read's PIN with the last read's PUK. */
TEST_F(PinLock, MalformedCounterLinesLeaveBothPropertiesAsTheyWere)
{
    // This refusal stays scripted for the whole test. The loop below replaces only the counter
    // answer, so each round is again a wrong PIN.
    modem.answer("AT+CPIN=1111", {"+CME ERROR: 16"});
    modem.answer("AT+JPINPUK=?", {"+JPINPUK: 3,10", "OK"});
    // A good read first sets the baseline of 3 and 10. It is asserted because the loop compares
    // against it, and would prove nothing if these values had not been published.
    ASSERT_EQ(int_payload(strings_request(RIL_REQUEST_ENTER_SIM_PIN, {"1111"})), 3);
    ASSERT_EQ(prop("ril.sim.pin.retry.numbers"), "3");
    ASSERT_EQ(prop("ril.sim.puk.retry.numbers"), "10");
    // The lines fail in different places: in the first three the PIN counter is readable, in the
    // next two the PUK counter, in the last neither. The 2 and the 9 differ from the baseline, so
    // a half-finished update would be visible.
    const char *kLines[] = {
        "+JPINPUK: 2",      /* the PUK counter missing */
        "+JPINPUK: 2,",     /* the PUK counter empty */
        "+JPINPUK: 2,x",    /* the PUK counter not a number */
        "+JPINPUK: ,9",     /* the PIN counter empty */
        "+JPINPUK: x,9",
        "+JPINPUK:",
    };
    for (const char *line : kLines) {
        modem.answer("AT+JPINPUK=?", {line, "OK"});
        Completion c = strings_request(RIL_REQUEST_ENTER_SIM_PIN, {"1111"});
        EXPECT_EQ(c.error, RIL_E_PASSWORD_INCORRECT) << line;
        EXPECT_EQ(int_payload(c), -1) << line;
        EXPECT_EQ(prop("ril.sim.pin.retry.numbers"), "3") << line;
        EXPECT_EQ(prop("ril.sim.puk.retry.numbers"), "10") << line;
    }
    EXPECT_EQ(daemon.violations(), 0u);
}

/* The modem never judged the PIN: a wrong-PIN answer would have the user believe a try was
 * spent. The counters are not asked for on a channel that just lost an answer. */
TEST_F(PinLock, UnansweredPinIsAFailureNotAnIncorrectPassword)
{
    // The second factor scales time-outs: at 0.02 the daemon gives up on the silent modem in a
    // fiftieth of the usual time.
    hostplatform::clock_set_scale(1, 0.02);
    // An empty list is silence, without even a final result, unlike {"ERROR"}, which is an answer.
    modem.answer("AT+CPIN=1234", {});
    // Scripted although it must not be asked for: a daemon that did ask would get 3 and fail the
    // payload check as well as the count.
    modem.answer("AT+JPINPUK=?", {"+JPINPUK: 3,10", "OK"});
    Completion c = strings_request(RIL_REQUEST_ENTER_SIM_PIN, {"1234"});
    EXPECT_EQ(c.error, RIL_E_GENERIC_FAILURE);
    EXPECT_EQ(int_payload(c), -1);
    EXPECT_EQ(modem.count("AT+JPINPUK=?"), 0u);
}

TEST_F(PinLock, MalformedCodesAreRefusedBeforeAnythingIsSent)
{
    // Each row has a fault in a code: too short or too long, a character that is not a digit,
    // null, or absent. The result is that of a wrong password, but with -1 for the counter, since
    // no try was spent. The quotes, line ends and semicolons would otherwise end the parameter and
    // start a second command, as in "1234;+CFUN=0".
    const struct {
        int request;
        std::vector<std::optional<std::string>> texts;
    } kCases[] = {
        {RIL_REQUEST_ENTER_SIM_PIN, {"123"}},
        {RIL_REQUEST_ENTER_SIM_PIN, {"123456789"}},
        {RIL_REQUEST_ENTER_SIM_PIN, {"12a4"}},
        {RIL_REQUEST_ENTER_SIM_PIN, {"1234;+CFUN=0"}},
        {RIL_REQUEST_ENTER_SIM_PIN, {""}},
        {RIL_REQUEST_ENTER_SIM_PIN, {std::nullopt}},
        {RIL_REQUEST_ENTER_SIM_PIN, {}},
        {RIL_REQUEST_ENTER_SIM_PUK, {"12345678", "12\"34"}},
        {RIL_REQUEST_ENTER_SIM_PUK, {"12345678"}},
        {RIL_REQUEST_ENTER_SIM_PUK, {"1234567\r", "1234"}},
        /* a PUK is 8 digits: a shorter one would spend one of the card's ten tries */
        {RIL_REQUEST_ENTER_SIM_PUK, {"1234567", "1234"}},
        {RIL_REQUEST_ENTER_SIM_PUK, {"1234", "5678"}},
        {RIL_REQUEST_ENTER_SIM_PUK, {"123456789", "1234"}},
        {RIL_REQUEST_CHANGE_SIM_PIN, {"1234", "12"}},
        {RIL_REQUEST_CHANGE_SIM_PIN, {std::nullopt, "1234"}},
        {RIL_REQUEST_SET_FACILITY_LOCK, {"SC", "1", "12\"34"}},
        {RIL_REQUEST_SET_FACILITY_LOCK, {"SC", "1", "1234\r\nAT+CFUN=0"}},
        {RIL_REQUEST_SET_FACILITY_LOCK, {"SC", "1", std::nullopt}},
    };
    for (const auto &c : kCases) {
        Completion done = strings_request(c.request, c.texts);
        EXPECT_EQ(done.error, RIL_E_PASSWORD_INCORRECT) << c.request;
        EXPECT_EQ(int_payload(done), -1) << c.request;
    }
    // Here the fault lies in the facility or the mode, or the arguments are too few, so no
    // password is to blame: the result is a generic failure without a payload. Mode 2 is the query
    // form of AT+CLCK and is refused in a set request.
    const struct {
        int request;
        std::vector<std::optional<std::string>> texts;
    } kNotCodes[] = {
        {RIL_REQUEST_SET_FACILITY_LOCK, {"S\"", "1", "1234"}},
        {RIL_REQUEST_SET_FACILITY_LOCK, {"SCX", "1", "1234"}},
        {RIL_REQUEST_SET_FACILITY_LOCK, {"SC", "2", "1234"}},
        {RIL_REQUEST_SET_FACILITY_LOCK, {"SC", "1,\"x\"", "1234"}},
        {RIL_REQUEST_SET_FACILITY_LOCK, {"SC"}},
        {RIL_REQUEST_QUERY_FACILITY_LOCK, {"S1"}},
        {RIL_REQUEST_QUERY_FACILITY_LOCK, {std::nullopt}},
        {RIL_REQUEST_QUERY_FACILITY_LOCK, {}},
    };
    for (const auto &c : kNotCodes) {
        Completion done = strings_request(c.request, c.texts);
        EXPECT_EQ(done.error, RIL_E_GENERIC_FAILURE) << c.request;
        EXPECT_FALSE(done.has_response) << c.request;
    }
    // One check covers both tables, because commands accumulate over the test. The message calls
    // front() on a list that may be empty, which is fine as the macro evaluates it only when the
    // check fails.
    EXPECT_TRUE(modem.commands().empty()) << modem.commands().front();
    EXPECT_EQ(daemon.violations(), 0u);
}

// A change goes out as AT+CPWD for facility "SC", the old PIN before the new one. It returns the
// PIN counter whether accepted (3) or refused (2), and the new PIN needs no initialisation.
TEST_F(PinLock, PinChangeReturnsThePinCounterWithoutReinitialising)
{
    modem.answer("AT+CPWD=\"SC\",\"1234\",\"5678\"", {"OK"});
    modem.answer("AT+JPINPUK=?", {"+JPINPUK: 3,10", "OK"});
    Completion c = strings_request(RIL_REQUEST_CHANGE_SIM_PIN, {"1234", "5678"});
    EXPECT_EQ(c.error, RIL_E_SUCCESS);
    EXPECT_EQ(int_payload(c), 3);
    EXPECT_TRUE(hostplatform::log_contains("RIL", "[SIM]requestChangeSimPin"));

    modem.answer("AT+CPWD=\"SC\",\"1111\",\"5678\"", {"+CME ERROR: 16"});
    modem.answer("AT+JPINPUK=?", {"+JPINPUK: 2,10", "OK"});
    c = strings_request(RIL_REQUEST_CHANGE_SIM_PIN, {"1111", "5678"});
    EXPECT_EQ(c.error, RIL_E_PASSWORD_INCORRECT);
    EXPECT_EQ(int_payload(c), 2);
    daemon.drain(std::chrono::milliseconds(500));
    EXPECT_EQ(modem.count("ATE0Q0V1"), 0u);
    // 5678 is the new PIN in both changes, so one search covers both commands.
    EXPECT_FALSE(logged("5678"));
}

TEST_F(PinLock, SetLockReturnsThePinCounterOnlyForTheSimLock)
{
    // One counter answer serves all rows, so a payload of 3 means the counter was passed on and -1
    // that it was withheld.
    modem.answer("AT+JPINPUK=?", {"+JPINPUK: 3,10", "OK"});
    // The comparison with "SC" is exact: "sc" is sent as given but gets -1. A refused "SC" still
    // returns the counter. The last row shows that a plain ERROR is reported as an incorrect
    // password too, not only +CME ERROR: 16.
    const struct {
        const char *facility, *mode, *password, *command;
        std::vector<std::string> answer;
        RIL_Errno error;
        int payload;
    } kCases[] = {
        {"SC", "1", "1234", "AT+CLCK=\"SC\",1,\"1234\"", {"OK"}, RIL_E_SUCCESS, 3},
        {"FD", "1", "5678", "AT+CLCK=\"FD\",1,\"5678\"", {"OK"}, RIL_E_SUCCESS, -1},
        {"SC", "0", "1111", "AT+CLCK=\"SC\",0,\"1111\"", {"+CME ERROR: 16"}, RIL_E_PASSWORD_INCORRECT, 3},
        {"sc", "0", "1234", "AT+CLCK=\"sc\",0,\"1234\"", {"OK"}, RIL_E_SUCCESS, -1},
        {"AO", "1", "0000", "AT+CLCK=\"AO\",1,\"0000\"", {"ERROR"}, RIL_E_PASSWORD_INCORRECT, -1},
    };
    for (const auto &c : kCases) {
        modem.answer(c.command, c.answer);
        // The fourth string, the service class, is absent from the expected commands: it is
        // accepted but not sent.
        Completion done = strings_request(RIL_REQUEST_SET_FACILITY_LOCK, {c.facility, c.mode, c.password, "7"});
        EXPECT_EQ(done.error, c.error) << c.command;
        EXPECT_EQ(int_payload(done), c.payload) << c.command;
        EXPECT_TRUE(modem.count(c.command) == 1) << c.command;
    }
    for (const char *secret : {"\"1234\"", "5678", "1111", "\"0000\""}) EXPECT_FALSE(logged(secret)) << secret;
}

// The payload is the status from the +CLCK line, here 1, although the counters are read first; the
// 3 in their answer would reveal a mix-up.
TEST_F(PinLock, QueryLockReadsTheStatus)
{
    modem.answer("AT+JPINPUK=?", {"+JPINPUK: 3,10", "OK"});
    modem.answer("AT+CLCK=\"SC\",2", {"+CLCK: 1", "OK"});
    Completion c = strings_request(RIL_REQUEST_QUERY_FACILITY_LOCK, {"SC", "", "0"});
    EXPECT_EQ(c.error, RIL_E_SUCCESS);
    EXPECT_EQ(int_payload(c), 1);
    EXPECT_EQ(modem.commands(), (std::vector<std::string>{"AT+JPINPUK=?", "AT+CLCK=\"SC\",2"}));

    // The final result is OK but the line carries no status. That must be a failure, as a default
    // of 0 would report the lock as off.
    modem.answer("AT+CLCK=\"FD\",2", {"+CLCK:", "OK"});
    c = strings_request(RIL_REQUEST_QUERY_FACILITY_LOCK, {"FD", "", "0"});
    EXPECT_EQ(c.error, RIL_E_GENERIC_FAILURE);
    EXPECT_FALSE(c.has_response);

    modem.answer("AT+CLCK=\"AO\",2", {"+CME ERROR: 3"});
    c = strings_request(RIL_REQUEST_QUERY_FACILITY_LOCK, {"AO", "", "0"});
    EXPECT_EQ(c.error, RIL_E_GENERIC_FAILURE);
}

} // namespace

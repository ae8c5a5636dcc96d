/* The SIM card's codes and its phonebook through rilc, rild, the library and the simulated modem. */
#include "stack.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

using json = nlohmann::json;

// Only the text before the first newline is parsed; with no newline, find gives npos and substr
// keeps the whole output. Parsing does not throw: output that is not JSON becomes null, so a
// comparison with an expected object fails and prints it. Callers that go on to use value() need
// an object, as nlohmann throws on null there.
json parsed(const RunResult &r)
{
    json j = json::parse(r.out.substr(0, r.out.find('\n')), nullptr, false);
    return j.is_discarded() ? json(nullptr) : j;
}

// The PIN counter is followed through the whole test: one wrong PIN takes it from 3 to 2, the
// right one puts it back to 3. The wrong try must come first, or the reset would not be seen.
TEST(SimTask, PinLockedSimUnlockedAfterAWrongPinShowsTheCounter)
{
    StackOptions o;
    o.sim = "pin";
    Stack s(o);
    ASSERT_TRUE(s.start());
    // This radio state does not tell a locked card from a missing one, so the `sim` output below
    // has to show both that the card is present and that it wants the PIN.
    ASSERT_TRUE(s.wait_radio_state("RADIO_STATE_SIM_LOCKED_OR_ABSENT"));

    RunResult locked = s.rilc({"sim"});
    ASSERT_EQ(locked.exit_code, 0) << locked.err;
    EXPECT_NE(locked.out.find("1 (PRESENT)"), std::string::npos) << locked.out;
    EXPECT_NE(locked.out.find("2 (PIN)"), std::string::npos) << locked.out;

    RunResult wrong = s.rilc({"--json", "pin", "1111"});
    EXPECT_EQ(wrong.exit_code, 1) << wrong.out;
    EXPECT_NE(wrong.err.find("RIL_E_PASSWORD_INCORRECT"), std::string::npos) << wrong.err;
    // A refused PIN still prints its JSON on stdout although the exit code is 1. The whole object
    // is compared, so an extra key fails as well; the PUK counter must stay at 10.
    EXPECT_EQ(parsed(wrong), (json{{"result", "refused"}, {"pin_retries", 2}, {"puk_retries", 10}})) << wrong.out;
    EXPECT_EQ(wrong.out.find("1111"), std::string::npos) << "the PIN is not echoed";

    // The right PIN from standard input ("-"), as a script keeps it out of the process list.
    RunResult right = run_program("/bin/sh", {"-c", "printf '1234\\n' | \"$0\" pin -", RILC_BIN});
    // A shell pipe returns the status of its last command, so this is rilc's own exit code and not
    // printf's.
    ASSERT_EQ(right.exit_code, 0) << right.err;
    EXPECT_NE(right.out.find("PIN accepted"), std::string::npos) << right.out;
    EXPECT_NE(right.out.find("PIN tries left:  3"), std::string::npos) << right.out;
    ASSERT_TRUE(s.wait_radio_state("RADIO_STATE_SIM_READY"));
    ASSERT_TRUE(wait_sim_ready_steps(s));

    json sim = parsed(s.rilc({"--json", "sim"}));
    EXPECT_EQ(sim.value("app_state", -1), 5) << sim;

    /* No PIN in any process's log line (its message: times and ids may hold any digits). */
    for (const LogLine &l : s.log().lines()) {
        EXPECT_EQ(l.message.find("1111"), std::string::npos) << l.raw;
        EXPECT_EQ(l.message.find("CPIN=1234"), std::string::npos) << l.raw;
    }
    expect_no_violations(s);
}

TEST(SimTask, PhonebookOf250EntriesReadOneWrittenAndErasedAndAStalledReadNotShownFree)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));
    ASSERT_EQ(s.modemctl({"phonebook", "fill", "250"}).exit_code, 0);

    // Reading 250 entries gets a limit of its own, 120 s.
    RunResult all = s.rilc({"--json", "phonebook"}, 120s);
    ASSERT_EQ(all.exit_code, 0) << all.err;
    json entries = parsed(all);
    ASSERT_TRUE(entries.is_array()) << all.out;
    ASSERT_EQ(entries.size(), 250u);
    // The first and the last entry are checked because a read off by one shows there: entry 1 ends
    // in 0001, and entry 250, at array position 249, ends in 0250.
    EXPECT_EQ(entries[0], (json{{"index", 1}, {"name", "Contact 1"}, {"number", "+493012340001"}}));
    EXPECT_EQ(entries[249], (json{{"index", 250}, {"name", "Contact 250"}, {"number", "+493012340250"}}));

    // The filled entries are cleared so that the modem's list can be compared as a whole with the
    // two entries written next.
    ASSERT_EQ(s.modemctl({"phonebook", "clear"}).exit_code, 0);
    RunResult write = s.rilc({"phonebook", "write", "7", "Zo\xC3\xAB", "*100#"});
    ASSERT_EQ(write.exit_code, 0) << write.err;
    RunResult ascii = s.rilc({"phonebook", "write", "8", "Bob", "+4915112345678"});
    ASSERT_EQ(ascii.exit_code, 0) << ascii.err;
    json listed = json::parse(s.modemctl({"--json", "phonebook"}).out, nullptr, false);
    // Read from the modem itself, not through rilc, to see what was really stored. The type of
    // number follows from the leading plus: 145 (international) with it, 129 without, and the plus
    // stays in the number.
    EXPECT_EQ(listed.value("phonebook", json()),
              (json{{{"index", 7}, {"number", "*100#"}, {"type", 129}, {"name", "Zo\xC3\xAB"}},
                    {{"index", 8}, {"number", "+4915112345678"}, {"type", 145}, {"name", "Bob"}}}))
        << listed;

    RunResult erase = s.rilc({"phonebook", "erase", "7"});
    ASSERT_EQ(erase.exit_code, 0) << erase.err;
    json after = parsed(s.rilc({"--json", "phonebook"}, 120s));
    // The erased location 7 is left out of the list instead of appearing as an empty entry, and
    // location 8 is untouched.
    EXPECT_EQ(after, (json{{{"index", 8}, {"name", "Bob"}, {"number", "+4915112345678"}}})) << after;

    /* A read the modem never answers is a failure, not a free location the platform could fill. */
    ASSERT_EQ(s.modemctl({"silent"}).exit_code, 0);
    json stalled = s.rilc_json({"SIM_IO", "{\"command\":178,\"fileid\":28474,\"p1\":8,\"p2\":4,\"p3\":28}"});
    // The modem has to answer again before the test goes on, so this comes ahead of the check of
    // the stalled result.
    ASSERT_EQ(s.modemctl({"speak"}).exit_code, 0);
    EXPECT_EQ(stalled.value("error", ""), "RIL_E_GENERIC_FAILURE") << stalled;
    expect_no_violations(s);
}

// The card's state as the modem holds it, asked past rilc, rild and the library, so a test can
// compare their answers with it. Null if the output is not JSON or its status has no sim_card.
json sim_card_status(Stack &s)
{
    json j = json::parse(s.modemctl({"--json", "status"}).out, nullptr, false);
    return j.is_discarded() ? json(nullptr) : j["status"].value("sim_card", json(nullptr));
}

/* The modem's character set applies to every later text parameter (27.007 §5.5): the phonebook
 * leaves the set in use behind, so the service centre, the operator's name and USSD strings read
 * and go out as before. */
TEST(SimTask, PhonebookLeavesTheCharacterSetOfTheOtherServices)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));
    ASSERT_EQ(s.modemctl({"phonebook", "size", "3"}).exit_code, 0);
    ASSERT_EQ(s.modemctl({"phonebook", "add", "1", "+4930123", "Anna"}).exit_code, 0);

    json read = parsed(s.rilc({"--json", "phonebook"}));
    EXPECT_EQ(read, (json{{{"index", 1}, {"name", "Anna"}, {"number", "+4930123"}}})) << read;
    EXPECT_EQ(s.rilc({"phonebook", "write", "2", "Zo\xC3\xAB", "123"}).exit_code, 0);
    EXPECT_EQ(s.rilc({"phonebook", "write", "3", "Bob", "456"}).exit_code, 0);
    // Checked after a read, a write with a letter outside ASCII and a plain one, as each could
    // leave another set selected.
    EXPECT_EQ(sim_card_status(s).value("cscs", ""), "IRA");

    json smsc = parsed(s.rilc({"--json", "smsc"}));
    EXPECT_EQ(smsc, (json{{"smsc", "+31624000000"}})) << smsc;
    json network = parsed(s.rilc({"--json", "network"}));
    EXPECT_EQ(network.value("operator", ""), "Ombrix Telecom") << network;
    RunResult balance = s.rilc({"ussd", "*100#"});
    ASSERT_EQ(balance.exit_code, 0) << balance.err;
    // The bytes are the euro sign in UTF-8, so the match needs the network's text converted
    // correctly and not just its ASCII part.
    EXPECT_NE(balance.out.find("Balance: 12,50 \xE2\x82\xAC"), std::string::npos) << balance.out;
    expect_no_violations(s);
}

/* The lock's mode as typed, and a PUK of fewer than 8 digits never reaches the card, where it
 * would spend one of its ten tries. */
TEST(SimTask, LockOnAndOffReachTheCardAndAShortPukIsRefused)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));
    // The test needs the lock on at the start, or switching it off would prove nothing. Here and
    // below the default is the opposite of the wanted value, so a missing "SC" fails too.
    ASSERT_EQ(sim_card_status(s)["locks"].value("SC", false), true);

    RunResult off = s.rilc({"--json", "lock", "SC", "off", "1234"});
    ASSERT_EQ(off.exit_code, 0) << off.err;
    EXPECT_EQ(parsed(off).value("status", -1), 0) << off.out;
    EXPECT_EQ(sim_card_status(s)["locks"].value("SC", true), false);

    RunResult on = s.rilc({"--json", "lock", "SC", "on", "1234"});
    ASSERT_EQ(on.exit_code, 0) << on.err;
    EXPECT_EQ(parsed(on).value("status", -1), 1) << on.out;
    EXPECT_EQ(sim_card_status(s)["locks"].value("SC", false), true);

    // Seven digits is the longest PUK that is still too short. Exit code 2 marks wrong usage,
    // unlike the 1 that a PIN refused by the card gives.
    for (const char *puk : {"1234567", "1234"}) {
        RunResult shortPuk = s.rilc({"puk", puk, "4321"});
        EXPECT_EQ(shortPuk.exit_code, 2) << shortPuk.out;
        EXPECT_NE(shortPuk.err.find("a PUK is 8 digits"), std::string::npos) << shortPuk.err;
    }
    // Two proofs that the card was not asked: the counter still holds its ten tries, and the modem
    // received no command carrying a code. The opening quote in the searched text leaves the query
    // form, AT+CPIN?, allowed.
    EXPECT_EQ(sim_card_status(s).value("puk_retries", -1), 10);
    for (const std::string &line : s.modem().received()) EXPECT_EQ(line.find("AT+CPIN=\""), std::string::npos) << line;
    expect_no_violations(s);
}

TEST(SimTask, IdentityReadableAndAsJson)
{
    Stack s;
    ASSERT_TRUE(start_to_sim_ready(s));
    RunResult id = s.rilc({"identity"});
    ASSERT_EQ(id.exit_code, 0) << id.err;
    EXPECT_NE(id.out.find("BD_W_A1V2.3.1B07"), std::string::npos) << id.out;
    // The whole object is compared, so a field missing, added or renamed in the JSON fails here.
    EXPECT_EQ(parsed(s.rilc({"--json", "identity"})),
              (json{{"imei", "356938035643809"}, {"imeisv", "09"}, {"imsi", "001010123456789"},
                    {"baseband", "BD_W_A1V2.3.1B07"}}));
    expect_no_violations(s);
}

} // namespace
} // namespace e2e

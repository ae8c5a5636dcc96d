// modemctl as a person types it: readable lists without --json, and a help that lists every
// command the simulator takes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim_process.h"

using simtest::PortClient;
using simtest::SimProcess;

namespace {

// Entries come in through modemctl and, for the sent message, through the AT port; whole outputs
// are compared, so a stray heading or changed spacing fails.
TEST(Modemctl, ListsPrintOneEntryALineWithoutJson)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ready());
    ASSERT_EQ(sim.ctl({"phonebook", "add", "3", "+4930123", "Jo Doe"}).exit_status, 0);
    // No number type was typed; 145, the international type, goes with the leading plus.
    EXPECT_EQ(sim.ctl({"phonebook", "list"}).out, "3  +4930123  145  Jo Doe\n");

    PortClient at(sim.path("dev/ttyUSB2"));
    ASSERT_TRUE(at.is_open());
    ASSERT_EQ(at.exchange("ATE0"), "ATE0\r\r\nOK\r\n");
    // The length leaves out the leading 00, an empty service centre field: 48 hex digits are 24
    // octets, so 23.
    at.send_line("AT+CMGS=23");
    ASSERT_EQ(at.read_bytes(4), "\r\n> ");
    const std::string pdu = "0011000B916407281553F80000AA0AE8329BFD4697D9EC37";
    // Ctrl-Z ends the PDU; the port sends no result before it.
    at.send_raw(pdu + "\x1a");
    ASSERT_EQ(at.read_until_final(), "\r\n+CMGS: 0\r\n\r\nOK\r\n");
    EXPECT_EQ(sim.ctl({"sms", "sent"}).out, "0  " + pdu + "\n");

    ASSERT_EQ(sim.ctl({"sms", "store", pdu}).exit_status, 0);
    EXPECT_EQ(sim.ctl({"sms", "list"}).out, "0  0  " + pdu + "\n");

    ASSERT_EQ(sim.ctl({"answer", "--always", "ATD*", "@50 BUSY"}).exit_status, 0);
    EXPECT_EQ(sim.ctl({"answer", "--list"}).out, "ATD*  always  used 0  @50 BUSY\n");
}

// Takes the simulator's own command list as the reference and looks up each entry as a substring
// of the usage text.
TEST(Modemctl, HelpListsEveryControlCommand)
{
    SimProcess sim;
    ASSERT_TRUE(sim.ready());
    nlohmann::json help = nlohmann::json::parse(sim.ctl({"--json", "help"}).out, nullptr, false);
    ASSERT_TRUE(help["commands"].is_array());
    const std::string usage = simtest::run_program(OMBRIX_MODEMCTL_PATH, {"--help"}).out;
    for (const nlohmann::json &line : help["commands"])
        EXPECT_NE(usage.find(line.get<std::string>()), std::string::npos) << line;
}

}  // namespace

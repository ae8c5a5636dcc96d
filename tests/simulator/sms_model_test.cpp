// The simulator's message store, sending through the prompt, and its message control commands.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim_process.h"

using namespace simtest;

namespace {

// "How are you?" from +31641600986, with its service centre field.
const std::string kDeliver = "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07";
// SMS-SUBMIT to +46708251358, "hellohello", default centre: 24 octets after the "00".
const std::string kSubmit = "000011000B916407281553F80000AA0AE8329BFD4697D9EC37";

// Each test gets its own simulator and port, so locations and message references start at 0 every
// time.
class SimSms : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.ready());
        ASSERT_TRUE(at.is_open());
        // Echo off and verbose results on, so that the expected strings hold the answer alone.
        at.exchange("ATE0Q0V1");
        // Errors come as numbers, such as "+CMS ERROR: 304".
        at.exchange("AT+CMEE=1");
        // Stored messages are announced with +CMTI and status reports with +CDSI; the third value,
        // 0, keeps broadcasts silent until a test changes it.
        at.exchange("AT+CNMI=3,1,0,2,0");
    }
    nlohmann::json ctl(const std::vector<std::string> &args)
    {
        // The tool receives --root and its value first, then --json, then the test's words.
        std::vector<std::string> full = {"--json"};
        full.insert(full.end(), args.begin(), args.end());
        CommandResult r = sim.ctl(full);
        // With exceptions off, output that is not JSON gives a discarded value instead of a throw.
        return nlohmann::json::parse(r.out, nullptr, false);
    }

    // The order of these two matters: the port's node exists only once the simulator is up, and in
    // the reverse order of destruction the port is closed before the simulator is stopped.
    SimProcess sim;  // b205: AT on ttyUSB2
    PortClient at{sim.path("dev/ttyUSB2")};
};

TEST_F(SimSms, SendTakesThePduAtThePromptCountsReferencesAndStopsAtEscape)
{
    // The length leaves out the service centre field: kSubmit has 50 hex digits, so 25 octets,
    // less the one octet "00" makes 24. Ctrl-Z (0x1a) submits the text, and each accepted message
    // takes the next reference.
    for (int reference : {0, 1}) {
        at.send_line("AT+CMGS=24");
        EXPECT_EQ(at.read_bytes(4), "\r\n> ");
        at.send_raw(kSubmit + "\x1a");
        EXPECT_EQ(at.read_until_final(), "\r\n+CMGS: " + std::to_string(reference) + "\r\n\r\nOK\r\n");
    }
    at.send_line("AT+CMGS=24");
    EXPECT_EQ(at.read_bytes(4), "\r\n> ");
    // Escape (0x1b) drops the text: the answer is a bare OK with no +CMGS line.
    at.send_raw(kSubmit + "\x1b");
    EXPECT_EQ(at.read_until_final(), "\r\nOK\r\n");
    at.send_line("AT+CMGS=23");  /* a length that does not fit the PDU */
    EXPECT_EQ(at.read_bytes(4), "\r\n> ");
    at.send_raw(kSubmit + "\x1a");
    EXPECT_EQ(at.read_until_final(), "\r\n+CMS ERROR: 304\r\n");
    // Only the two accepted messages are recorded, not the cancelled or the refused one.
    nlohmann::json sent = ctl({"sms", "sent"});
    ASSERT_EQ(sent["sent"].size(), 2u);
    EXPECT_EQ(sent["sent"][1]["reference"], 1);
    EXPECT_EQ(sent["sent"][1]["pdu"], kSubmit);

    // Places an unsolicited line ahead of the next prompt. The send after it must still work, and
    // it gets reference 2 because the cancelled and refused attempts used none up.
    EXPECT_TRUE(ctl({"sms", "prompt-unsol", "+CDSI:", "\"SR\",4"})["ok"].get<bool>());
    at.send_line("AT+CMGS=24");
    EXPECT_EQ(at.read_bytes(22), "\r\n+CDSI: \"SR\",4\r\n\r\n> ");
    at.send_raw(kSubmit + "\x1a");
    EXPECT_EQ(at.read_until_final(), "\r\n+CMGS: 2\r\n\r\nOK\r\n");
}

TEST_F(SimSms, DeliveredMessageIsAnnouncedReadMarkedReadAndDeleted)
{
    nlohmann::json r = ctl({"sms", "deliver", kDeliver});
    EXPECT_EQ(r["index"], 0);
    // 17 bytes are the 13 characters of the announcement and a CR LF on each side. Reading them
    // here keeps them out of the next answer.
    EXPECT_EQ(at.read_bytes(17), "\r\n+CMTI: \"ME\",0\r\n");
    // The first read reports status 0, unread, and marks the message read, so the second shows 1.
    // The 30 is the PDU's 38 octets less the 8 of its centre field.
    EXPECT_EQ(at.exchange("AT+CMGR=0"), "\r\n+CMGR: 0,,30\r\n\r\n" + kDeliver + "\r\n\r\nOK\r\n");
    EXPECT_EQ(at.exchange("AT+CMGR=0"), "\r\n+CMGR: 1,,30\r\n\r\n" + kDeliver + "\r\n\r\nOK\r\n");
    // Lists unread messages only, and this one has just been read.
    EXPECT_EQ(at.exchange("AT+CMGL=0"), "\r\nOK\r\n");
    EXPECT_EQ(at.exchange("AT+CMGD=0"), "\r\nOK\r\n");
    EXPECT_EQ(at.exchange("AT+CMGR=0"), "\r\nOK\r\n");  /* empty location */
    // Locations run from 0 to 49 by default, so 50 is an invalid index, unlike the empty location
    // 0 above.
    EXPECT_EQ(at.exchange("AT+CMGR=50"), "\r\n+CMS ERROR: 321\r\n");

    ctl({"sms", "deliver", kDeliver});
    at.read_bytes(17);
    // Makes one read fail; the message must still be in the store afterwards.
    ctl({"sms", "fail-reads", "1"});
    EXPECT_EQ(at.exchange("AT+CMGR=0"), "\r\n+CMS ERROR: 500\r\n");
    EXPECT_EQ(ctl({"sms", "list"})["messages"].size(), 1u);
    // G is no hex digit, so the tool refuses the PDU.
    EXPECT_FALSE(ctl({"sms", "deliver", "0G"})["ok"].get<bool>());
}

TEST_F(SimSms, StoredUnreadMessagesAreListedInPairsOnce)
{
    nlohmann::json r = ctl({"sms", "store", kDeliver, kDeliver});
    EXPECT_EQ(r["indices"], nlohmann::json::array({0, 1}));
    EXPECT_EQ(at.read_for(200), "");  /* stored without an announcement */
    // The % stands for the location and is replaced for each message below.
    const std::string pair = "\r\n+CMGL: %,0,,30\r\n\r\n" + kDeliver + "\r\n";
    std::string expected;
    for (char i : {'0', '1'}) {
        std::string p = pair;
        p[p.find('%')] = i;
        expected += p;
    }
    EXPECT_EQ(at.exchange("AT+CMGL=0"), expected + "\r\nOK\r\n");
    // Listing marked both messages read, so they are not listed again, yet they still count as 2
    // of 50 used.
    EXPECT_EQ(at.exchange("AT+CMGL=0"), "\r\nOK\r\n");
    EXPECT_EQ(at.exchange("AT+CPMS?"), "\r\n+CPMS: \"ME\",2,50,\"ME\",2,50,\"ME\",2,50\r\n\r\nOK\r\n");
}

// The modem's memory holds as many messages as the scenario's model: up to 255, never shrunk
// under a stored message; the other stores keep theirs.
TEST_F(SimSms, MemoryCapacityIsTheScenariosUpTo255AndNeverDropsAStoredMessage)
{
    // The limits are 1 to 255; a value that is no number is refused as well.
    EXPECT_FALSE(ctl({"sms", "capacity", "256"})["ok"].get<bool>());
    EXPECT_FALSE(ctl({"sms", "capacity", "0"})["ok"].get<bool>());
    EXPECT_FALSE(ctl({"sms", "capacity", "x"})["ok"].get<bool>());
    ASSERT_TRUE(ctl({"sms", "capacity", "255"})["ok"].get<bool>());
    std::vector<std::string> store = {"sms", "store"};
    // One command fills every location, 0 to 254.
    store.insert(store.end(), 255, kDeliver);
    nlohmann::json r = ctl(store);
    ASSERT_EQ(r["indices"].size(), 255u) << r;
    EXPECT_EQ(r["indices"][254], 254);
    EXPECT_FALSE(ctl({"sms", "store", kDeliver})["ok"].get<bool>());  /* full */
    EXPECT_EQ(at.exchange("AT+CPMS?"), "\r\n+CPMS: \"ME\",255,255,\"ME\",255,255,\"ME\",255,255\r\n\r\nOK\r\n");
    // The range of valid locations follows the capacity: 255 gives 0-254.
    EXPECT_EQ(at.exchange("AT+CMGD=?"), "\r\n+CMGD: (0-254),(0-4)\r\n\r\nOK\r\n");
    EXPECT_EQ(at.exchange("AT+CMGR=254"), "\r\n+CMGR: 0,,30\r\n\r\n" + kDeliver + "\r\n\r\nOK\r\n");
    // Only the first memory changes to "SR", which keeps its own size of 50; the other two stay on
    // "ME".
    EXPECT_EQ(at.exchange("AT+CPMS=\"SR\""), "\r\n+CPMS: 0,50,255,255,255,255\r\n\r\nOK\r\n");
    // Back to "ME", because the reads and deletions below act on the first memory.
    EXPECT_EQ(at.exchange("AT+CPMS=\"ME\""), "\r\n+CPMS: 255,255,255,255,255,255\r\n\r\nOK\r\n");

    /* A message at location 100 keeps the memory from shrinking below 101; nothing changes. */
    EXPECT_FALSE(ctl({"sms", "capacity", "100"})["ok"].get<bool>());
    EXPECT_EQ(ctl({"sms", "list"})["messages"].size(), 255u);
    // Empties locations 100 to 254, which leaves 99 as the highest one in use, so a capacity of
    // 100 now fits.
    for (int i = 100; i < 255; ++i) at.exchange("AT+CMGD=" + std::to_string(i));
    ASSERT_TRUE(ctl({"sms", "capacity", "100"})["ok"].get<bool>());
    EXPECT_EQ(at.exchange("AT+CPMS?"), "\r\n+CPMS: \"ME\",100,100,\"ME\",100,100,\"ME\",100,100\r\n\r\nOK\r\n");
    // Location 100 is now out of range, which gives an error and not the bare OK of an empty
    // location.
    EXPECT_EQ(at.exchange("AT+CMGR=100"), "\r\n+CMS ERROR: 321\r\n");
}

TEST_F(SimSms, ReportsAndBroadcastsAreAnnouncedFromTheirStores)
{
    ctl({"sms", "status-report", "0006"});
    EXPECT_EQ(at.read_bytes(17), "\r\n+CDSI: \"SR\",0\r\n");
    // This broadcast is not stored either: the next one gets index 0, and "ME" then counts 1
    // message.
    EXPECT_EQ(ctl({"cb", "00"})["announced"], false);  /* no broadcast indications yet */
    EXPECT_EQ(at.exchange("AT+CNMI=,,2,,"), "\r\nOK\r\n");
    ctl({"cb", "00"});
    EXPECT_EQ(at.read_bytes(17), "\r\n+CBMI: \"ME\",0\r\n");
    EXPECT_EQ(at.exchange("AT+CPMS=\"SR\",\"ME\",\"ME\""), "\r\n+CPMS: 1,50,1,50,1,50\r\n\r\nOK\r\n");
    // The first memory is now "SR", so location 0 is the report. Its length is 1: "0006" is two
    // octets, and the first is an empty centre field.
    EXPECT_EQ(at.exchange("AT+CMGR=0"), "\r\n+CMGR: 0,,1\r\n\r\n0006\r\n\r\nOK\r\n");
    // "SR" is refused as the second memory, the one for writing and sending.
    EXPECT_EQ(at.exchange("AT+CPMS=\"ME\",\"SR\""), "\r\n+CMS ERROR: 304\r\n");
}

TEST_F(SimSms, ServiceCentreAndBroadcastLists)
{
    EXPECT_EQ(at.exchange("AT+CSCA=\"+8613800100500\",145"), "\r\nOK\r\n");
    EXPECT_EQ(at.exchange("AT+CSCA?"), "\r\n+CSCA: \"+8613800100500\",145\r\n\r\nOK\r\n");
    EXPECT_EQ(at.exchange("AT+CSCB=0,\"1,5,10-20\",\"0-3\""), "\r\nOK\r\n");
    EXPECT_EQ(at.exchange("AT+CSCB?"), "\r\n+CSCB: 0,\"1,5,10-20\",\"0-3\"\r\n\r\nOK\r\n");
    // Message identifiers have 16 bits, so 70000 is above the largest, 65535.
    EXPECT_EQ(at.exchange("AT+CSCB=0,\"70000\",\"\""), "\r\n+CMS ERROR: 304\r\n");
    EXPECT_EQ(at.exchange("AT+CSCB=1"), "\r\nOK\r\n");
    // Mode 1 given without lists has cleared both of the lists set above.
    EXPECT_EQ(at.exchange("AT+CSCB?"), "\r\n+CSCB: 1,\"\",\"\"\r\n\r\nOK\r\n");
    // Accepted although no message is waiting for an acknowledgement.
    EXPECT_EQ(at.exchange("AT+CNMA"), "\r\nOK\r\n");
}

}  // namespace

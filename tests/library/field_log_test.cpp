/*
 * What a field engineer reads: the normal course of a start, a message's read-out, a sweep, a
 * deletion on the SIM and a phonebook with empty locations on a model without the maker's
 * phonebook command logs nothing at ERROR, and a real failure still does.
 */
#include "bringup_fixture.h"
#include "sim.h"
#include "sms_fixture_pdus.h"

#include <android/log.h>

#include <platform/host_testing.h>

#include <functional>

namespace {

constexpr int kGetResponse = 192;
constexpr int kReadRecord = 178;
const std::string kEmptyRecord(56, 'F');
const std::string kMe = "AT+CPMS=\"ME\",\"ME\",\"ME\"";

class FieldLog : public BringUp {
  protected:
    void SetUp() override
    {
        BringUp::SetUp();
        hostplatform::clock_set_scale(0.005, 1.0);
        /* A modem as it comes from power-up: it echoes the command line until echo is off. */
        modem.answer("ATE0Q0V1", {"ATE0Q0V1", "OK"});
        /* 27.005 §3.2.2: a storage selection answers with the use of each storage. */
        modem.answer(kMe, {"+CPMS: 0,50,0,50,0,50", "OK"});
        modem.answer("AT+CPMS=\"SR\",\"ME\",\"ME\"", {"+CPMS: 1,50,1,50,1,50", "OK"});
        modem.answer("AT+CPMS=\"SM\"", {"+CPMS: 1,20,0,50,0,50", "OK"});
        modem.answer("AT+CPMS=\"ME\"", {"+CPMS: 0,50,0,50,0,50", "OK"});
        modem.answer("AT+CGACT?", {"+CGACT: 1,0", "OK"});
        modem.answer("AT+CSCS?", {"+CSCS: \"IRA\"", "OK"});
        modem.answer("AT+CPBR=?", {"+CPBR: (1-250),40,14", "OK"});
        /* A model without the maker's phonebook command. */
        modem.answer("AT+JCPBR=?", {"ERROR"});
    }

    /* The ERROR lines logged from `from` on. */
    static std::vector<std::string> errorsSince(size_t from)
    {
        std::vector<std::string> errors;
        const auto lines = hostplatform::log_captured();
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].prio >= ANDROID_LOG_ERROR) errors.push_back(lines[i].tag + ": " + lines[i].msg);
        return errors;
    }

    /* A SIM IO of EF_ADN; the record read, if any, in *record. */
    RIL_Errno phonebookIo(int command, int location, int length, std::string *record = nullptr)
    {
        RIL_SIM_IO io{};
        io.command = command;
        io.fileid = EF_ADN_FILE_ID;
        io.path = const_cast<char *>("3F007F10");
        io.p1 = location;
        io.p2 = 4;
        io.p3 = length;
        return daemon
            .request(RIL_REQUEST_SIM_IO, &io, sizeof io, false,
                     [&](void *r, size_t len) {
                         if (record != nullptr && r != nullptr && len == sizeof(RIL_SIM_IO_Response) &&
                             static_cast<RIL_SIM_IO_Response *>(r)->simResponse != nullptr)
                             *record = static_cast<RIL_SIM_IO_Response *>(r)->simResponse;
                     })
            .error;
    }
};

TEST_F(FieldLog, NormalWorkLogsNoErrorAndARealFailureDoes)
{
    const struct {
        const char *name;
        std::function<void()> run; /* does the work and checks that it was done */
    } kCases[] = {
        {"start with the modem's echo on, up to the sweep at SIM ready",
         [&] {
             start_to_sim_ready();
             ASSERT_TRUE(modem.wait_for("AT+CMGL=0"));
             daemon.drain();
         }},
        {"a message and a status report read out",
         [&] {
             modem.answer("AT+CMGR=5", {"+CMGR: 0,,39", kDeliverPdu, "OK"});
             modem.answer("AT+CMGR=2", {"+CMGR: 0,,25", kReportPdu, "OK"});
             modem.send_line("+CMTI: \"ME\",5");
             modem.send_line("+CDSI: \"SR\",2");
             ASSERT_TRUE(modem.wait_for("AT+CMGD=2"));
             daemon.drain();
             EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS), 1u);
             EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS_STATUS_REPORT), 1u);
         }},
        {"the sweep at screen on",
         [&] {
             modem.answer("AT+CMGL=0", {"+CMGL: 4,0,,39", kDeliverPdu, "OK"});
             EXPECT_EQ(daemon.request_ints(RIL_REQUEST_SCREEN_STATE, {1}).error, RIL_E_SUCCESS);
             EXPECT_EQ(daemon.count_unsolicited(RIL_UNSOL_RESPONSE_NEW_SMS), 2u);
         }},
        {"a message deleted on the SIM",
         [&] {
             EXPECT_EQ(daemon.request_ints(RIL_REQUEST_DELETE_SMS_ON_SIM, {3}).error, RIL_E_SUCCESS);
             EXPECT_EQ(modem.count("AT+CMGD=2"), 2u);
         }},
        /* 27.007 §8.12: an empty location is answered OK without a line by one modem and
         * "+CME ERROR: 22" (not found) by another. */
        {"a phonebook with empty locations",
         [&] {
             modem.answer("AT+CPBR=1,25", {"+CPBR: 2,\"12345\",129,\"0041\"", "OK"});
             modem.answer("AT+CPBR=26,50", {"+CME ERROR: 22"});
             ASSERT_EQ(phonebookIo(kGetResponse, 0, 15), RIL_E_SUCCESS);
             for (int location : {1, 3, 26}) {
                 std::string record;
                 EXPECT_EQ(phonebookIo(kReadRecord, location, 28, &record), RIL_E_SUCCESS) << location;
                 EXPECT_EQ(record, kEmptyRecord) << location;
             }
             std::string filled;
             EXPECT_EQ(phonebookIo(kReadRecord, 2, 28, &filled), RIL_E_SUCCESS);
             EXPECT_NE(filled, kEmptyRecord);
         }},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        const size_t from = hostplatform::log_captured().size();
        c.run();
        EXPECT_EQ(errorsSince(from), std::vector<std::string>{});
    }

    /* A location the modem fails to read is a fault, and says so. */
    modem.answer("AT+CPBR=51,75", {"ERROR"});
    const size_t from = hostplatform::log_captured().size();
    std::string record;
    EXPECT_EQ(phonebookIo(kReadRecord, 51, 28, &record), RIL_E_GENERIC_FAILURE);
    EXPECT_EQ(errorsSince(from), std::vector<std::string>{"RIL: CPBR failed"});
    EXPECT_EQ(daemon.violations(), 0u);
}

} // namespace

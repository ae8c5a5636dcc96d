/* What the system hands the platform, read back by an independent decoder. */
#include "pdu_decoder.h"
#include "sms.h"
#include "sms_fixture_pdus.h"

#include <gtest/gtest.h>

namespace {

// statusReportForPlatform replaces only the centre field and the first octet. The centre therefore
// turns from the stored +31624000000 into the fixed number, while sender and reference must
// survive from the copied tail.
TEST(IndependentDecoder, RebuiltStatusReportNamesTheFixedCentreAndKeepsTheReport)
{
    const DecodedPdu modem = decodePdu(kReportPdu, true);
    ASSERT_TRUE(modem.ok);
    const DecodedPdu rebuilt = decodePdu(statusReportForPlatform(kReportPdu), true);
    ASSERT_TRUE(rebuilt.ok);
    EXPECT_EQ(rebuilt.type, "status-report");
    EXPECT_EQ(rebuilt.smsc, "+8612345678912");
    EXPECT_EQ(rebuilt.number, modem.number);
    EXPECT_EQ(rebuilt.number, "+46708251358");
    EXPECT_EQ(rebuilt.reference, 12);
}

TEST(IndependentDecoder, StoredMessageOfTheTestsIsWhatTheyClaim)
{
    // Other tests compare this hex only as an opaque string, so its meaning is pinned here.
    const DecodedPdu d = decodePdu(kDeliverPdu, true);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.type, "deliver");
    EXPECT_EQ(d.number, "+31641600986");
    EXPECT_EQ(d.text, "How are you?");
}

} // namespace

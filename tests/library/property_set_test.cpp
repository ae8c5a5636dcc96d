/*
 * Drives ril_property_set() against an in-process property store whose next writes can be made to
 * fail, and checks its retries, waits and logging. SetUp() starts the log and clock recordings
 * before each test, and ril_lines() and sleeps() filter them afterwards. A test arms the failures
 * first, then makes the call, then compares result, stored value, log lines and waits.
 */
#include "ril_common.h"

#include <platform/host_testing.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class PropertySet : public ::testing::Test {
  protected:
    void SetUp() override
    {
        hostplatform::props_use_in_process();
        // Capture still sees the debug lines at this setting; the tests below depend on that.
        hostplatform::log_set_min_priority(ANDROID_LOG_SILENT);
        hostplatform::log_capture_start();
        hostplatform::clock_set_scale(0, 0);
        hostplatform::clock_record_requests();
    }

    static std::vector<std::string> ril_lines()
    {
        std::vector<std::string> out;
        for (const auto &l : hostplatform::log_captured())
            if (l.tag == "RIL" && l.prio == ANDROID_LOG_DEBUG) out.push_back(l.msg);
        return out;
    }

    // Gives the requested durations in order, leaving out clock requests of other kinds.
    static std::vector<std::uint64_t> sleeps()
    {
        std::vector<std::uint64_t> out;
        for (const auto &r : hostplatform::clock_requests())
            if (r.kind == hostplatform::ClockKind::Sleep) out.push_back(r.us);
        return out;
    }
};

// With two failures armed, tries 1 and 2 each log -1 and are followed by a wait of 300000; the
// third succeeds, logs the value without a try number and waits no more.
TEST_F(PropertySet, TwoFailuresThenSuccessWaitsTwiceAndLogsEachTry)
{
    hostplatform::props_fail_next_writes(2);
    EXPECT_EQ(ril_property_set("ril.reset.modem", "1"), 0);
    EXPECT_EQ(hostplatform::props_get("ril.reset.modem"), "1");
    EXPECT_EQ(ril_lines(), (std::vector<std::string>{
                               "try 1 times property_set ril.reset.modem, ret -1, FAILED",
                               "try 2 times property_set ril.reset.modem, ret -1, FAILED",
                               "property_set ril.reset.modem success , value = 1",
                           }));
    EXPECT_EQ(sleeps(), (std::vector<std::uint64_t>{300000, 300000}));
}

// Five is the limit: the call uses up all five armed failures and returns the negative result with
// nothing stored.
TEST_F(PropertySet, FiveFailuresGiveUpWithTheNegativeResult)
{
    hostplatform::props_fail_next_writes(5);
    EXPECT_LT(ril_property_set("ril.reset.rild", "1"), 0);
    EXPECT_EQ(hostplatform::props_get("ril.reset.rild"), "");
    auto lines = ril_lines();
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines.back(), "try 5 times property_set ril.reset.rild, ret -1, FAILED");
    // Five waits for five tries: the last failure is followed by a wait too, so giving up takes as
    // long as five full waits.
    EXPECT_EQ(sleeps(), (std::vector<std::uint64_t>(5, 300000)));
    /* A later write is tried afresh. */
    EXPECT_EQ(ril_property_set("ril.reset.rild", "0"), 0);
}

// The success line is still written for this key, but only its start is compared, leaving open
// what stands in place of the value. The last loop searches the captured lines of every tag and
// priority, not just the RIL debug ones.
TEST_F(PropertySet, PasswordIsStoredButNeverLogged)
{
    EXPECT_EQ(ril_property_set("ril.private.password", "s3cr3t-pw"), 0);
    EXPECT_EQ(hostplatform::props_get("ril.private.password"), "s3cr3t-pw");
    auto lines = ril_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("property_set ril.private.password success , value = ", 0), 0u);
    for (const auto &l : hostplatform::log_captured()) EXPECT_EQ(l.msg.find("s3cr3t"), std::string::npos) << l.msg;
}

// The counterpart to the password case: a neighbouring ril.private key is logged in full, so
// hiding does not apply to the whole prefix.
TEST_F(PropertySet, OtherKeysShowTheirValue)
{
    EXPECT_EQ(ril_property_set("ril.private.username", "alice"), 0);
    EXPECT_EQ(ril_lines(), std::vector<std::string>{"property_set ril.private.username success , value = alice"});
}

} // namespace

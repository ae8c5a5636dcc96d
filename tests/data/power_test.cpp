/* The power module over a sysfs tree of a temporary device root: which file set it opens, what
 * it writes, and what it returns when the files are missing. Each case runs in its own process,
 * so the module's one opening attempt is fresh each time. */
#include "fake_daemon.h"

#include <hardware_legacy/power.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

class Power : public ::testing::Test {
  protected:
    void lay(const char *const (&paths)[3])
    {
        for (const char *p : paths) root.write_file(p, "");
    }

    std::string content(const std::string &device_path) const
    {
        std::ifstream f(root.at(device_path), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    static constexpr const char *kNew[3] = {"/sys/power/wake_lock", "/sys/power/wake_unlock", "/sys/power/state"};
    static constexpr const char *kOld[3] = {"/sys/android_power/acquire_partial_wake_lock",
                                            "/sys/android_power/release_wake_lock",
                                            "/sys/android_power/request_state"};
    TempDeviceRoot root;
};

TEST_F(Power, CurrentFilesTakeAndReleaseByName)
{
    lay(kNew);
    EXPECT_EQ(acquire_wake_lock(PARTIAL_WAKE_LOCK, "ril_command"), 11);
    EXPECT_EQ(content("/sys/power/wake_lock"), "ril_command"); /* no terminator, no newline */
    EXPECT_EQ(release_wake_lock("ril_command"), 1);
    EXPECT_EQ(content("/sys/power/wake_unlock"), "ril_command");
    EXPECT_EQ(set_screen_state(1), 0);
    EXPECT_EQ(content("/sys/power/state"), "on");
    EXPECT_EQ(set_screen_state(0), 0);
    EXPECT_EQ(content("/sys/power/state"), "onmem");
}

TEST_F(Power, OnlyOlderFilesSwitchTheStateWords)
{
    lay(kOld);
    EXPECT_EQ(acquire_wake_lock(PARTIAL_WAKE_LOCK, "ril_command"), 11);
    EXPECT_EQ(content("/sys/android_power/acquire_partial_wake_lock"), "ril_command");
    EXPECT_EQ(release_wake_lock("ril_command"), 1);
    EXPECT_EQ(content("/sys/android_power/release_wake_lock"), "ril_command");
    EXPECT_EQ(set_screen_state(1), 0);
    EXPECT_EQ(set_screen_state(0), 0);
    EXPECT_EQ(content("/sys/android_power/request_state"), "wakestandby");
}

TEST_F(Power, OtherLockTypeWritesNothing)
{
    lay(kNew);
    EXPECT_EQ(acquire_wake_lock(FULL_WAKE_LOCK, "ril_command"), 22);
    EXPECT_EQ(content("/sys/power/wake_lock"), "");
}

TEST_F(Power, WithoutFilesEveryCallReturnsTheStoredError)
{
    /* Only part of the current set: the older set is tried, and fails too. */
    root.write_file(kNew[0], "");
    testing::internal::CaptureStderr();
    const int error = acquire_wake_lock(PARTIAL_WAKE_LOCK, "ril_command");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(error, ENOENT);
    EXPECT_NE(err.find("fatal error opening \"/sys/power/wake_unlock\"\n"), std::string::npos) << err;
    EXPECT_NE(err.find("fatal error opening \"/sys/android_power/acquire_partial_wake_lock\"\n"), std::string::npos);
    EXPECT_EQ(release_wake_lock("ril_command"), ENOENT); /* never 0 or 1 */
    EXPECT_EQ(set_screen_state(1), ENOENT);
    /* The files appearing later change nothing: the opening is attempted once. */
    lay(kNew);
    EXPECT_EQ(acquire_wake_lock(PARTIAL_WAKE_LOCK, "ril_command"), ENOENT);
    EXPECT_EQ(content("/sys/power/wake_lock"), "");
}

/* A daemon's stderr may be full or closed: the print of the failure then fails too, and the
 * stored error is still the open's. */
TEST_F(Power, StoredErrorIsTheOpensWhateverStderrDoes)
{
    for (const char *sink : {"/dev/full", "/dev/null"}) {
        SCOPED_TRACE(sink);
        /* Read-only /dev/null: every write to stderr fails with EBADF. */
        const int fd = open(sink, std::string(sink) == "/dev/full" ? O_WRONLY : O_RDONLY);
        ASSERT_GE(fd, 0);
        std::fflush(stderr);
        const int saved = dup(STDERR_FILENO);
        ASSERT_GE(saved, 0);
        ASSERT_EQ(dup2(fd, STDERR_FILENO), STDERR_FILENO);
        close(fd);
        const int error = release_wake_lock("ril_command");
        std::clearerr(stderr);
        ASSERT_EQ(dup2(saved, STDERR_FILENO), STDERR_FILENO);
        close(saved);
        EXPECT_EQ(error, ENOENT);
        EXPECT_EQ(acquire_wake_lock(PARTIAL_WAKE_LOCK, "ril_command"), ENOENT);
    }
}

TEST_F(Power, UserActivityTimeoutStandsAlone)
{
    EXPECT_EQ(set_last_user_activity_timeout(30000), ENOENT);
    root.write_file("/sys/android_power/auto_off_timeout", "");
    EXPECT_EQ(set_last_user_activity_timeout(30000), 0);
    EXPECT_EQ(content("/sys/android_power/auto_off_timeout"), "30000");
    /* Only the low 32 bits are written. */
    EXPECT_EQ(set_last_user_activity_timeout((int64_t{1} << 32) + 5), 0);
    EXPECT_EQ(content("/sys/android_power/auto_off_timeout"), "50000");
}

} // namespace

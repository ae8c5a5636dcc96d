/* The log appends whole records from any number of threads and processes; the clock keeps what
 * was asked for only while a test records it. */
#include <android/log.h>
#include <platform/clock.h>
#include <platform/host_testing.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A path that cannot be opened gives an empty vector, just as an empty file does, so an emptiness
// check alone does not prove that the file exists.
std::vector<std::string> readLines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class LogFile : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // mkstemp replaces the X's in place, so this must be a writable array. It also creates the
        // file; the descriptor is closed because the log is given the name, not the descriptor.
        char tmpl[] = "/tmp/ombrix-log-test-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
        /* Read once, at the first record of this process (each test runs in its own). */
        setenv("OMBRIX_LOG_FILE", tmpl, 1);
        setenv("OMBRIX_LOG_LEVEL", "I", 1);
    }
    void TearDown() override { unlink(path_.c_str()); }
    std::string path_;
};

TEST_F(LogFile, ThreadsAndAForkedChildAppendWholeRecordsWithTheirOwnIds)
{
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::thread> ts;
    std::vector<int> tids(kThreads);
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([t, &tids] {
            // Each thread writes only its own slot, and the slots are read after the joins, so no
            // lock is needed.
            tids[t] = static_cast<int>(syscall(SYS_gettid));
            for (int i = 0; i < kEach; ++i) __android_log_print(ANDROID_LOG_INFO, "T", "thread %d record %d\n", t, i);
            // If this reached the file, the check below would fail, as its text does not fit
            // "thread %d record %d".
            __android_log_print(ANDROID_LOG_DEBUG, "T", "below the level");
        });
    for (auto &t : ts) t.join();
    pid_t child = fork();
    if (child == 0) {
        __android_log_print(ANDROID_LOG_WARN, "C", "from the child");
        // _exit keeps the child from running the rest of the test and the exit handlers it
        // inherited from the parent.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    // The groups are process id, thread id, level, tag and message. Two records mixed in one line,
    // or one cut short, would break the match or the checks after it.
    const std::regex record(R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d\d\d +(\d+) +(\d+) ([IW]) ([TC]): (.*)$)");
    std::vector<int> seen(kThreads, 0);
    int fromChild = 0;
    for (const std::string &l : readLines(path_)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, record)) << l;
        if (m[4] == "C") {
            EXPECT_EQ(std::stoi(m[1]), child);
            // The forked child has a single thread, whose id on Linux equals its process id.
            EXPECT_EQ(std::stoi(m[2]), child);
            ++fromChild;
            continue;
        }
        EXPECT_EQ(std::stoi(m[1]), getpid());
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(m[5].str().c_str(), "thread %d record %d", &t, &i), 2) << l;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(std::stoi(m[2]), tids[t]);
        // seen[t] is the next index expected from thread t, so a lost, repeated or swapped record
        // shows up here.
        EXPECT_EQ(i, seen[t]++) << "records of one thread in order";
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], kEach);
    EXPECT_EQ(fromChild, 1);
}

TEST_F(LogFile, CaptureKeepsRecordsBelowTheLevelThatTheFileLeavesOut)
{
    EXPECT_EQ(__android_log_is_loggable(ANDROID_LOG_DEBUG, "T", ANDROID_LOG_DEBUG), 0);
    hostplatform::log_capture_start();
    EXPECT_EQ(__android_log_is_loggable(ANDROID_LOG_DEBUG, "T", ANDROID_LOG_DEBUG), 1);
    // The carriage return and the newline each become one space, hence the two spaces expected
    // below.
    __android_log_print(ANDROID_LOG_DEBUG, "T", "kept\r\nin one line\n");
    EXPECT_TRUE(hostplatform::log_contains("T", "kept  in one line"));
    EXPECT_TRUE(readLines(path_).empty());
}

TEST(Clock, KeepsNothingUntilATestRecords)
{
    hostplatform::clock_set_scale(0, 0);
    platform_sleep_us(1000);
    (void)platform_timeout(2000);
    EXPECT_TRUE(hostplatform::clock_requests().empty());
    hostplatform::clock_record_requests();
    platform_sleep_us(3000);
    // The scale set above turns the returned timeout into 0, while the recorded request further
    // down still holds the full 10000000.
    EXPECT_EQ(platform_timeout(10000000).count(), 0);
    const auto r = hostplatform::clock_requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].kind, hostplatform::ClockKind::Sleep);
    EXPECT_EQ(r[0].us, 3000u);
    EXPECT_EQ(r[1].kind, hostplatform::ClockKind::Timeout);
    EXPECT_EQ(r[1].us, 10000000u);
}

} // namespace

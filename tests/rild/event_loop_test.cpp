#include "ril_event_loop.h"

#include <android/log.h>
#include <platform/host_testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <mutex>
#include <sys/time.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Collects the order in which tasks ran; waits for a given count.
class Recorder {
  public:
    void add(int v)
    {
        std::lock_guard<std::mutex> g(lock_);
        seen_.push_back(v);
        cv_.notify_all();
    }
    std::vector<int> wait_for(size_t n)
    {
        std::unique_lock<std::mutex> g(lock_);
        cv_.wait_for(g, 30s, [&] { return seen_.size() >= n; });
        return seen_;
    }

  private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<int> seen_;
};

// A one-shot gate that tasks wait at until the test opens it.
class Latch {
  public:
    void open() { promise_.set_value(); }
    void wait() const { opened_.wait(); }

  private:
    std::promise<void> promise_;
    std::shared_future<void> opened_ = promise_.get_future().share();
};

// Holds the event thread in a task until `gate` opens, so that what is posted meanwhile queues.
void hold_event_thread(RilEventLoop &loop, const Latch &gate)
{
    std::promise<void> holding;
    loop.post([&gate, &holding] {
        holding.set_value();
        gate.wait();
    });
    holding.get_future().wait();
}

// A poller whose "descriptors" are events the test fires; it checks that only one thread at a
// time polls it and tells which thread handled each event.
class FakePoller : public RilEventLoop::Poller {
  public:
    void poll_once(const std::chrono::nanoseconds *timeout) override
    {
        if (polling_.fetch_add(1) != 0) ++overlaps_;
        std::vector<std::function<void()>> ready;
        {
            std::unique_lock<std::mutex> g(lock_);
            write_held_locked(); // as the daemon's sockets do before they wait
            auto woken = [&] { return woken_ || !events_.empty(); };
            if (timeout != nullptr) cv_.wait_for(g, *timeout, woken);
            else cv_.wait(g, woken);
            woken_ = false;
            ready.swap(events_);
        }
        for (auto &e : ready) e();
        polling_.fetch_sub(1);
    }
    void wake() override
    {
        std::lock_guard<std::mutex> g(lock_);
        woken_ = true;
        cv_.notify_all();
    }
    // Queues an event for the next round and returns whether it was handled on the event
    // thread (false when it was not handled within 30 s: the result is then checked apart).
    bool handled_on_event_thread(RilEventLoop &loop, bool *handled)
    {
        auto done = std::make_shared<std::promise<bool>>();
        std::future<bool> f = done->get_future();
        {
            std::lock_guard<std::mutex> g(lock_);
            events_.push_back([&loop, done] { done->set_value(loop.on_event_thread()); });
            cv_.notify_all();
        }
        *handled = f.wait_for(30s) == std::future_status::ready;
        return *handled && f.get();
    }
    void fire(std::function<void()> e)
    {
        std::lock_guard<std::mutex> g(lock_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    int overlaps() const { return overlaps_.load(); }

    void flush() override
    {
        if (polling_.load() != 0) ++overlaps_; // only the thread that polls next may write
        std::lock_guard<std::mutex> g(lock_);
        write_held_locked();
    }
    // Output `v` held for the next round by a task (false: the loop refused to hold it).
    bool hold(RilEventLoop &loop, int v)
    {
        return loop.hold([&] {
            std::lock_guard<std::mutex> g(lock_);
            held_.push_back(v);
        });
    }
    std::vector<int> written()
    {
        std::lock_guard<std::mutex> g(lock_);
        return written_;
    }
    // Waits until `n` held outputs are written, up to 30 s; what is written by then.
    std::vector<int> wait_written(size_t n)
    {
        std::unique_lock<std::mutex> g(lock_);
        written_cv_.wait_for(g, 30s, [&] { return written_.size() >= n; });
        return written_;
    }

  private:
    void write_held_locked()
    {
        written_.insert(written_.end(), held_.begin(), held_.end());
        held_.clear();
        written_cv_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable cv_;
    bool woken_ = false;
    std::vector<std::function<void()>> events_;
    std::vector<int> held_, written_;
    std::condition_variable written_cv_;
    std::atomic<int> polling_{0};
    std::atomic<int> overlaps_{0};
};

} // namespace

TEST(RilEventLoop, RunsDelayedTasksInDueOrderWithTiesInPostingOrder)
{
    RilEventLoop loop;
    Recorder r;
    // Hold the thread so that every task below is queued before any runs.
    Latch gate;
    hold_event_thread(loop, gate);
    loop.post_delayed([&] { r.add(30); }, 30ms);
    loop.post_delayed([&] { r.add(10); }, 10ms);
    loop.post_delayed([&] { r.add(20); }, 20ms);
    loop.post_delayed([&] { r.add(11); }, 10ms); // posted later with the same delay: after 10
    loop.post([&] { r.add(0); });                 // due now: before all delayed ones
    loop.post_delayed([&] { r.add(1); }, -5ms);   // negative delay counts as none
    EXPECT_EQ(loop.pending(), 6u);
    gate.open();
    EXPECT_EQ(r.wait_for(6), (std::vector<int>{0, 1, 10, 11, 20, 30}));
}

TEST(RilEventLoop, ADelayedTaskThatFellDueRunsBeforeTasksPostedAfterItsDueTime)
{
    RilEventLoop loop;
    Recorder r;
    Latch gate;
    hold_event_thread(loop, gate);
    loop.post([&] { r.add(0); });
    loop.post_delayed([&] { r.add(5); }, 5ms);
    // Its due time passes while the thread is held; what is posted from now on is due later.
    std::this_thread::sleep_for(30ms);
    loop.post([&] { r.add(30); });
    loop.post_delayed([&] { r.add(31); }, 0ms);
    loop.post([&] { r.add(32); });
    gate.open();
    EXPECT_EQ(r.wait_for(5), (std::vector<int>{0, 5, 30, 31, 32}));
}

TEST(RilEventLoop, NeverRunsTwoTasksAtOnceWhenManyThreadsPost)
{
    RilEventLoop loop;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> done{0};
    constexpr int kThreads = 8, kEach = 200;
    auto task = [&] {
        if (running.fetch_add(1) != 0) ++overlaps;
        EXPECT_TRUE(loop.on_event_thread());
        std::this_thread::yield();
        running.fetch_sub(1);
        ++done;
    };
    std::vector<std::thread> posters;
    for (int i = 0; i < kThreads; ++i)
        posters.emplace_back([&, i] {
            for (int j = 0; j < kEach; ++j) {
                if ((i + j) % 3 == 0)
                    loop.post_delayed(task, std::chrono::microseconds(j % 7 * 100));
                else
                    loop.post(task);
            }
        });
    for (auto &t : posters) t.join();
    loop.run_sync([] {});
    // Delayed tasks may still be waiting; wait for them on a condition, not a clock.
    for (int i = 0; i < 3000 && done.load() < kThreads * kEach; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done.load(), kThreads * kEach);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_FALSE(loop.on_event_thread());
}

TEST(RilEventLoop, PostsFromOneThreadKeepTheirOrder)
{
    RilEventLoop loop;
    Recorder r;
    for (int i = 0; i < 500; ++i) loop.post([&r, i] { r.add(i); });
    auto seen = r.wait_for(500);
    ASSERT_EQ(seen.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
}

TEST(RilEventLoop, RunSyncWaitsForTheTaskAndRunsInlineOnTheEventThread)
{
    RilEventLoop loop;
    int value = 0;
    loop.run_sync([&] { value = 1; });
    EXPECT_EQ(value, 1);
    bool nested = false;
    loop.run_sync([&] { loop.run_sync([&] { nested = loop.on_event_thread(); }); });
    EXPECT_TRUE(nested);
    EXPECT_EQ(loop.pending(), 0u);
}

TEST(RilEventLoop, DestructionDropsPendingTasksAndReleasesWaiters)
{
    std::atomic<bool> ran{false};
    std::atomic<bool> released{false};
    std::promise<void> started;
    std::promise<void> finish;
    std::shared_future<void> finish_f = finish.get_future().share();
    std::thread waiter;
    std::thread finisher;
    {
        RilEventLoop loop;
        loop.post_delayed([&] { ran = true; }, 1h);
        loop.post([&started, finish_f] {
            started.set_value();
            finish_f.wait();
        });
        started.get_future().wait();
        waiter = std::thread([&] {
            loop.run_sync([&] { ran = true; });
            released = true;
        });
        // The waiter's task queues (beside the one of an hour) behind the running one, which
        // ends only while the loop is already being destroyed.
        while (loop.pending() < 2) std::this_thread::sleep_for(1ms);
        finisher = std::thread([&] {
            std::this_thread::sleep_for(20ms);
            finish.set_value();
        });
    }
    waiter.join();
    finisher.join();
    EXPECT_TRUE(released.load());
    EXPECT_FALSE(ran.load()) << "tasks still queued at destruction never run";
}

TEST(RilEventLoop, ATaskThatThrowsDoesNotStopTheLoop)
{
    RilEventLoop loop;
    loop.post([] { throw std::runtime_error("boom"); });
    int v = 0;
    loop.run_sync([&] { v = 7; });
    EXPECT_EQ(v, 7);
}

TEST(RilEventLoop, ServesThePollerBetweenTasksAndRunsWhatItPostsOnTheEventThread)
{
    FakePoller poller;
    Recorder r;
    {
        RilEventLoop loop;
        loop.serve(poller, 50ms);
        bool handled = false;
        EXPECT_TRUE(poller.handled_on_event_thread(loop, &handled));
        EXPECT_TRUE(handled);
        // What the poller's handlers post runs once the round is over, in order.
        std::atomic<bool> in_task{false};
        poller.fire([&] {
            loop.post([&] {
                in_task = loop.on_event_thread();
                r.add(1);
            });
            loop.post([&] { r.add(2); });
        });
        r.wait_for(2);
        // Tasks from other threads, due now and later, wake the polling thread.
        loop.post([&] { r.add(3); });
        loop.post_delayed([&] { r.add(4); }, 20ms);
        EXPECT_EQ(r.wait_for(4), (std::vector<int>{1, 2, 3, 4}));
        EXPECT_TRUE(in_task.load());
        int v = 0;
        loop.run_sync([&] { v = 5; });
        EXPECT_EQ(v, 5);
    }
    EXPECT_EQ(poller.overlaps(), 0);
}

TEST(RilEventLoop, ALongTaskLetsAHelperServeThePollerUntilTheEventThreadIsFree)
{
    FakePoller poller;
    Latch release;
    RilEventLoop loop;
    loop.serve(poller, 5ms);
    std::promise<void> started;
    loop.post([&started, &release] {
        started.set_value();
        release.wait();
    });
    started.get_future().wait();
    bool handled = false;
    EXPECT_FALSE(poller.handled_on_event_thread(loop, &handled)) << "served by the helper";
    EXPECT_TRUE(handled) << "served at all while the event thread was busy";
    // What the helper's handlers post waits for the event thread, which then serves again.
    std::promise<bool> ran;
    poller.fire([&] { loop.post([&] { ran.set_value(loop.on_event_thread()); }); });
    release.open();
    EXPECT_TRUE(ran.get_future().get());
    // The helper gives the poller back once the event thread asks and the helper's round is
    // over; events may still reach the helper until then (for long only on a loaded machine).
    bool back = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!back && std::chrono::steady_clock::now() < deadline) {
        back = poller.handled_on_event_thread(loop, &handled);
        ASSERT_TRUE(handled);
        if (!back) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(back);
    EXPECT_EQ(poller.overlaps(), 0);
}

TEST(RilEventLoop, OutputHeldByBriefTasksIsWrittenBeforeATaskThatMayWaitAndBeforeThePollerWaits)
{
    FakePoller poller;
    Latch gate;
    RilEventLoop loop;
    loop.serve(poller, 10s);
    EXPECT_FALSE(poller.hold(loop, 0)) << "held only in a task on the event thread";
    std::promise<void> holding;
    loop.post([&gate, &holding] {
        holding.set_value();
        gate.wait();
    });
    holding.get_future().wait();
    std::promise<std::vector<int>> before_waiting_task;
    std::atomic<int> refused{0};
    for (int v : {1, 2})
        loop.post([&, v] { refused += poller.hold(loop, v) ? 0 : 1; }, true);
    loop.post([&] { before_waiting_task.set_value(poller.written()); }); // not brief
    loop.post([&] { refused += poller.hold(loop, 3) ? 0 : 1; }, true);
    gate.open();
    EXPECT_EQ(before_waiting_task.get_future().get(), (std::vector<int>{1, 2}));
    EXPECT_EQ(poller.wait_written(3), (std::vector<int>{1, 2, 3})) << "written before the poller waits";
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(poller.overlaps(), 0);
}

TEST(RilEventLoop, OutputHeldBeforeABriefTaskThatRunsLongIsWrittenWhileItRuns)
{
    FakePoller poller;
    Latch gate, release;
    std::promise<bool> held_while_helper_serves;
    RilEventLoop loop;
    loop.serve(poller, 5ms);
    // Both tasks are queued before either runs, so that they run one right after the other.
    loop.post([&gate] { gate.wait(); });
    loop.post([&] { EXPECT_TRUE(poller.hold(loop, 1)); }, true);
    loop.post(
        [&] {
            release.wait();
            held_while_helper_serves.set_value(poller.hold(loop, 2));
        },
        true);
    gate.open();
    EXPECT_EQ(poller.wait_written(1), (std::vector<int>{1})) << "written while the long task still runs";
    bool handled = false;
    EXPECT_FALSE(poller.handled_on_event_thread(loop, &handled)) << "served by the helper";
    EXPECT_TRUE(handled);
    release.open();
    EXPECT_FALSE(held_while_helper_serves.get_future().get()) << "nothing is held while the helper polls";
    EXPECT_EQ(poller.overlaps(), 0);
}

TEST(TokenTracker, CountsEveryCompletionThatIsNotExactlyOnceOnTheEventThread)
{
    hostplatform::log_capture_start();
    TokenTracker tracker;
    RIL_Token a = tracker.issue(10, 1);
    RIL_Token b = tracker.issue(23, 2);
    RIL_Token c = tracker.issue(38, 3);
    EXPECT_NE(a, b);
    EXPECT_EQ(tracker.outstanding(), 3u);

    int req = 0;
    std::uint64_t client = 0;
    EXPECT_TRUE(tracker.complete(a, true, &req, &client));
    EXPECT_EQ(req, 10);
    EXPECT_EQ(client, 1u);
    EXPECT_EQ(tracker.violations(), 0u);

    EXPECT_FALSE(tracker.complete(a, true)); // twice
    EXPECT_EQ(tracker.violations(), 1u);
    EXPECT_EQ(tracker.duplicates(), 1u);

    req = 0;
    EXPECT_FALSE(tracker.complete(b, false, &req, &client)); // off the event thread
    EXPECT_EQ(req, 23);                                      // still retired and reported
    EXPECT_EQ(tracker.violations(), 2u);
    EXPECT_EQ(tracker.duplicates(), 1u); // a first completion, if on the wrong thread
    EXPECT_FALSE(tracker.complete(b, true)); // and then again
    EXPECT_EQ(tracker.violations(), 3u);

    EXPECT_FALSE(tracker.complete(reinterpret_cast<RIL_Token>(0x7fff0000), true)); // never issued
    EXPECT_FALSE(tracker.complete(nullptr, true));
    EXPECT_EQ(tracker.violations(), 5u);
    EXPECT_EQ(tracker.duplicates(), 4u);

    EXPECT_EQ(tracker.outstanding(), 1u);
    EXPECT_TRUE(tracker.complete(c, true));
    EXPECT_EQ(tracker.outstanding(), 0u);
    EXPECT_EQ(tracker.violations(), 5u);
    EXPECT_EQ(tracker.duplicates(), 4u);
    EXPECT_EQ(tracker.completed(), 3u);

    int errors = 0;
    for (const auto &l : hostplatform::log_captured())
        if (l.tag == "rild" && l.prio == ANDROID_LOG_ERROR) ++errors;
    EXPECT_EQ(errors, 5);
}

TEST(TimedCallbackDelay, UsesTheRelativeTimeScaledByTheClockScale)
{
    unsetenv("OMBRIX_CLOCK_SCALE");
    EXPECT_EQ(rild_timed_callback_delay(nullptr), 0us);
    timeval tv{1, 500000};
    EXPECT_EQ(rild_timed_callback_delay(&tv), 1500000us);
    timeval neg{-1, 0};
    EXPECT_EQ(rild_timed_callback_delay(&neg), 0us);
    setenv("OMBRIX_CLOCK_SCALE", "0.01", 1);
    EXPECT_EQ(rild_timed_callback_delay(&tv), 15000us);
    setenv("OMBRIX_CLOCK_SCALE", "nonsense", 1);
    EXPECT_EQ(rild_timed_callback_delay(&tv), 1500000us);
    unsetenv("OMBRIX_CLOCK_SCALE");
}

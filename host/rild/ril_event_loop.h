/*
 * The radio daemon's event thread and its exactly-once bookkeeping of request tokens.
 * Every onRequest and every timed callback of the library runs on this one thread, so the
 * library's request handlers and timed callbacks never run at the same time. Between tasks the
 * same thread serves the clients' sockets, so that a request read there runs at once, without
 * a hand-off to another thread.
 */
#ifndef RILD_RIL_EVENT_LOOP_H
#define RILD_RIL_EVENT_LOOP_H

#include <telephony/ril.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

// One event thread that runs posted tasks and timed callbacks, as the platform's daemon does.
// The thread sleeps on a condition variable until the next task is due or a new one arrives;
// once it serves a Poller, it sleeps in the poller instead.
class RilEventLoop {
  public:
    // Descriptors the event thread watches while no task is due (the daemon's sockets).
    class Poller {
      public:
        virtual ~Poller() = default;
        // Waits until a descriptor is ready, wake() is called or the time-out (null: none)
        // has passed, then handles what is ready. Called by one thread at a time.
        virtual void poll_once(const std::chrono::nanoseconds *timeout) = 0;
        // Makes the wait of the current or the next poll_once end soon; any thread.
        virtual void wake() = 0;
        // Writes what was held for the next round (see hold) now; by the thread that polls next.
        virtual void flush() = 0;
    };

    RilEventLoop();  // starts the event thread
    ~RilEventLoop(); // stops its threads and joins them (pending tasks are dropped)
    RilEventLoop(const RilEventLoop &) = delete;
    RilEventLoop &operator=(const RilEventLoop &) = delete;

    // From now on the event thread serves `poller` whenever no task is due. A task that runs
    // longer than `takeover` (a request handler waiting for the modem) hands the poller to a
    // helper thread until the event thread is free again, so that the poller's clients are
    // still served meanwhile. Called once; the poller must outlive the loop.
    void serve(Poller &poller, std::chrono::milliseconds takeover);

    // Runs fn on the event thread, FIFO with other tasks that are due. `brief`: fn is expected
    // to return within microseconds (a request the library answered at once the last time), so
    // output that earlier tasks held for the poller's next round may wait until it has run.
    void post(std::function<void()> fn, bool brief = false);
    // Each task runs once, in order of due time (ties in posting order), never while another
    // task runs. A negative delay counts as zero.
    void post_delayed(std::function<void()> fn, std::chrono::microseconds delay);
    // Posts fn and blocks until it has run. Called on the event thread itself it runs fn at
    // once (waiting for itself would never end). Returns without running fn when the loop is
    // being destroyed.
    void run_sync(std::function<void()> fn);
    bool on_event_thread() const;
    // In a task on the event thread while the event thread serves the poller itself: runs
    // `leave` (which leaves output to the poller's next round, as the answers of one round of
    // requests go out together) and returns true; elsewhere returns false and does nothing.
    // The held output is written before a task not posted as brief, when held for kHoldLimit,
    // when the tasks due have run and the poller is served again, or by the helper as soon as
    // it takes over from a task that runs long: a wrong guess of brief costs one takeover time.
    template <class Leave> bool hold(Leave &&leave)
    {
        std::lock_guard<std::mutex> g(lock_);
        if (state_ != State::Running || std::this_thread::get_id() != thread_id_ || poller_ == nullptr ||
            helper_serves_)
            return false;
        // Under the lock: the helper cannot take the poller over (and flush) in between.
        leave();
        return true;
    }
    size_t pending() const; // tasks not yet run

  private:
    using Clock = std::chrono::steady_clock;
    using Key = std::pair<Clock::time_point, std::uint64_t>; // due time, posting sequence
    // What the event thread is doing, so that a poster wakes it the way it sleeps.
    enum class State { Busy, Waiting, Polling, Running };
    struct Task {
        std::function<void()> fn;
        bool brief = false;
    };
    // The longest output is held for a stream of brief tasks.
    static constexpr std::chrono::microseconds kHoldLimit{200};
    void run();
    void run_helper();
    void arm_takeover(Clock::duration after);
    void enqueue(std::function<void()> fn, Clock::duration delay, bool brief);
    // Under lock_: the task that runs next (tasks_ or now_), or null when there is none.
    const Key *next_key() const;

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::map<Key, Task> tasks_; // posted with a delay
    // Posted without one, in posting order: their keys ascend, so no sorting is needed for the
    // stream of requests; next_key picks between the two.
    std::deque<std::pair<Key, Task>> now_;
    std::uint64_t seq_ = 0;
    bool stopping_ = false;
    State state_ = State::Busy;
    // Serving a poller: who polls it now (only one thread at a time), and whether the event
    // thread has asked the helper to give it back.
    Poller *poller_ = nullptr;
    bool helper_serves_ = false;
    bool give_back_ = false;
    Clock::time_point task_started_{};
    Clock::time_point flushed_{}; // when held output was last written by the event thread
    std::chrono::milliseconds takeover_{0};
    int takeover_fd_ = -1;        // timer that wakes the helper when a task runs long
    bool takeover_armed_ = false; // the timer is pending
    std::thread helper_;
    std::thread thread_;
    std::thread::id thread_id_;
};

// Exactly-once bookkeeping for request tokens. Tokens are handed out in increasing order, so a
// token below the next one that is no longer outstanding is known to be completed already.
class TokenTracker {
  public:
    // A unique token for one request of one client.
    RIL_Token issue(int request, std::uint64_t client_id);
    // Records a completion. Returns false (logs an ERROR line with tag "rild" and counts a
    // violation) when the token is unknown, already completed, or completed off the event
    // thread. A token that was outstanding is retired either way and request_out / client_out
    // are filled, so the caller can still deliver a response that came off the event thread.
    bool complete(RIL_Token t, bool on_event_thread, int *request_out = nullptr,
                  std::uint64_t *client_out = nullptr);
    // Retires a token whose request never reached the library (its client left first):
    // neither a completion nor a violation.
    void withdraw(RIL_Token t);
    // Counts a violation found elsewhere (e.g. a completion with a malformed record).
    void note_violation(const char *what);
    std::uint64_t violations() const;
    size_t outstanding() const;
    std::uint64_t completed() const;
    // Completions of a token that was not outstanding (completed before, or never issued):
    // the part of the violations that breaks "exactly once".
    std::uint64_t duplicates() const;

  private:
    struct Entry {
        int request;
        std::uint64_t client;
    };
    mutable std::mutex lock_;
    std::uintptr_t next_ = 1;
    std::unordered_map<std::uintptr_t, Entry> outstanding_;
    std::uint64_t violations_ = 0;
    std::uint64_t completed_ = 0;
    std::uint64_t duplicates_ = 0;
};

// The real delay of a RequestTimedCallback: the relative time (null: none), multiplied by
// OMBRIX_CLOCK_SCALE when that is set, so end-to-end runs can be sped up with the library's
// own clock.
std::chrono::microseconds rild_timed_callback_delay(const struct timeval *relative);

#endif

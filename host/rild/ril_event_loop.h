/*
 * The radio daemon's event thread and its exactly-once bookkeeping of request tokens.
 * Every onRequest and every timed callback of the library runs on this one thread, so the
 * library's request handlers and timed callbacks never run at the same time.
 */
#ifndef RILD_RIL_EVENT_LOOP_H
#define RILD_RIL_EVENT_LOOP_H

#include <telephony/ril.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

// One event thread that runs posted tasks and timed callbacks, as the platform's daemon does.
// The thread sleeps on a condition variable until the next task is due or a new one arrives.
class RilEventLoop {
  public:
    RilEventLoop();  // starts the event thread
    ~RilEventLoop(); // stops it and joins (pending tasks are dropped)
    RilEventLoop(const RilEventLoop &) = delete;
    RilEventLoop &operator=(const RilEventLoop &) = delete;

    // Runs fn on the event thread, FIFO with other tasks that are due.
    void post(std::function<void()> fn);
    // Each task runs once, in order of due time (ties in posting order), never while another
    // task runs. A negative delay counts as zero.
    void post_delayed(std::function<void()> fn, std::chrono::microseconds delay);
    // Posts fn and blocks until it has run. Called on the event thread itself it runs fn at
    // once (waiting for itself would never end). Returns without running fn when the loop is
    // being destroyed.
    void run_sync(std::function<void()> fn);
    bool on_event_thread() const;
    size_t pending() const; // tasks not yet run

  private:
    using Clock = std::chrono::steady_clock;
    using Key = std::pair<Clock::time_point, std::uint64_t>; // due time, posting sequence
    void run();
    void enqueue(std::function<void()> fn, Clock::duration delay);

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::map<Key, std::function<void()>> tasks_;
    std::uint64_t seq_ = 0;
    bool stopping_ = false;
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

#include "ril_event_loop.h"

#include <android/log.h>
#include <platform/ril_names.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <poll.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {
constexpr const char *kTag = "rild";
} // namespace

RilEventLoop::RilEventLoop()
{
    std::unique_lock<std::mutex> g(lock_);
    thread_ = std::thread([this] { run(); });
    thread_id_ = thread_.get_id();
}

RilEventLoop::~RilEventLoop()
{
    std::map<Key, Task> dropped;
    std::deque<std::pair<Key, Task>> dropped_now;
    Poller *poller;
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
        poller = poller_;
    }
    wake_.notify_all();
    if (poller != nullptr) {
        poller->wake();
        // The helper sleeps on its timer; an expiry now ends it.
        itimerspec now{};
        now.it_value.tv_nsec = 1;
        ::timerfd_settime(takeover_fd_, 0, &now, nullptr);
    }
    if (helper_.joinable()) helper_.join();
    if (thread_.joinable()) thread_.join();
    if (takeover_fd_ >= 0) ::close(takeover_fd_);
    {
        std::lock_guard<std::mutex> g(lock_);
        dropped.swap(tasks_);
        dropped_now.swap(now_);
    }
    // The dropped tasks are destroyed here, outside the lock: a run_sync caller waiting on one
    // of them is released by its broken promise.
}

void RilEventLoop::serve(Poller &poller, std::chrono::milliseconds takeover)
{
    int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "timerfd_create: %s", std::strerror(errno));
        std::abort();
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        takeover_fd_ = fd;
        takeover_ = takeover;
        poller_ = &poller;
        helper_ = std::thread([this] { run_helper(); });
    }
    // A waiting event thread starts polling at once.
    wake_.notify_one();
}

void RilEventLoop::enqueue(std::function<void()> fn, Clock::duration delay, bool brief)
{
    if (!fn) return;
    if (delay < Clock::duration::zero()) delay = Clock::duration::zero();
    std::lock_guard<std::mutex> g(lock_);
    if (stopping_) return;
    // The time is read under the lock so that tasks posted without delay keep their order
    // across threads; the wake-up is made under it so that a poster never touches the
    // condition after the destructor has passed the lock.
    if (delay == Clock::duration::zero()) now_.emplace_back(Key{Clock::now(), seq_++}, Task{std::move(fn), brief});
    else tasks_.emplace(Key{Clock::now() + delay, seq_++}, Task{std::move(fn), brief});
    switch (state_) {
    case State::Waiting:
        wake_.notify_one();
        break;
    case State::Polling:
        // A task posted by the poller's own handlers is seen as soon as poll_once returns.
        if (std::this_thread::get_id() != thread_id_) poller_->wake();
        break;
    case State::Busy:
    case State::Running:
        break; // the event thread looks at the queue before it sleeps again
    }
}

void RilEventLoop::post(std::function<void()> fn, bool brief)
{
    enqueue(std::move(fn), Clock::duration::zero(), brief);
}

void RilEventLoop::post_delayed(std::function<void()> fn, std::chrono::microseconds delay)
{
    enqueue(std::move(fn), delay, false);
}

void RilEventLoop::run_sync(std::function<void()> fn)
{
    if (!fn) return;
    if (on_event_thread()) {
        fn();
        return;
    }
    // Only the task owns the promise: when the task is dropped unrun, the future is broken.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    post([done = std::move(done), fn = std::move(fn)] {
        fn();
        done->set_value();
    });
    try {
        f.get();
    } catch (const std::exception &) {
        // Broken promise: the loop was stopped before the task ran.
    }
}

bool RilEventLoop::on_event_thread() const { return std::this_thread::get_id() == thread_id_; }

size_t RilEventLoop::pending() const
{
    std::lock_guard<std::mutex> g(lock_);
    return tasks_.size() + now_.size();
}

const RilEventLoop::Key *RilEventLoop::next_key() const
{
    const Key *a = now_.empty() ? nullptr : &now_.front().first;
    const Key *b = tasks_.empty() ? nullptr : &tasks_.begin()->first;
    if (a == nullptr) return b;
    if (b == nullptr) return a;
    return *b < *a ? b : a;
}

void RilEventLoop::arm_takeover(Clock::duration after)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ns > 0 ? ns / 1000000000 : 0);
    when.it_value.tv_nsec = static_cast<long>(ns > 0 ? ns % 1000000000 : 0);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    ::timerfd_settime(takeover_fd_, 0, &when, nullptr);
}

void RilEventLoop::run()
{
    // Taking the lock first also waits until the constructor has stored the thread id.
    std::unique_lock<std::mutex> g(lock_);
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        const Key *next = next_key();
        if (next != nullptr && next->first <= now) {
            std::function<void()> fn;
            bool brief;
            if (!now_.empty() && next == &now_.front().first) {
                fn = std::move(now_.front().second.fn);
                brief = now_.front().second.brief;
                now_.pop_front();
            } else {
                auto first = tasks_.begin();
                fn = std::move(first->second.fn);
                brief = first->second.brief;
                tasks_.erase(first);
            }
            if (poller_ != nullptr && !helper_serves_ && (!brief || now - flushed_ >= kHoldLimit)) {
                // Busy, not Running: the helper does not take the poller over meanwhile.
                flushed_ = now;
                g.unlock();
                poller_->flush();
                g.lock();
            }
            state_ = State::Running;
            task_started_ = now;
            // The helper's timer need only be pending while a task runs: when it fires during a
            // later task than the one that armed it, the helper arms it again for the rest of
            // that task's time. So a stream of short tasks costs one timer a takeover time.
            const bool arm = poller_ != nullptr && !helper_serves_ && !takeover_armed_;
            if (arm) takeover_armed_ = true;
            g.unlock();
            if (arm) arm_takeover(takeover_);
            try {
                fn();
            } catch (const std::exception &e) {
                __android_log_print(ANDROID_LOG_ERROR, kTag, "event task threw: %s", e.what());
            } catch (...) {
                __android_log_print(ANDROID_LOG_ERROR, kTag, "event task threw");
            }
            fn = nullptr; // destroyed before the lock is taken again
            g.lock();
            state_ = State::Busy;
            continue;
        }
        // Nothing is due, so every task left is a delayed one.
        std::chrono::nanoseconds timeout{0};
        const bool timed = !tasks_.empty();
        if (timed) timeout = tasks_.begin()->first.first - Clock::now();
        if (poller_ != nullptr && !helper_serves_) {
            state_ = State::Polling;
            flushed_ = Clock::now(); // poll_once writes the held output first
            g.unlock();
            poller_->poll_once(timed ? &timeout : nullptr);
            g.lock();
            state_ = State::Busy;
            continue;
        }
        if (poller_ != nullptr && !give_back_) {
            // The helper served the poller while a task ran long; the event thread takes it
            // back and waits until the helper has left it.
            give_back_ = true;
            poller_->wake();
        }
        state_ = State::Waiting;
        if (timed) wake_.wait_until(g, tasks_.begin()->first.first);
        else wake_.wait(g);
        state_ = State::Busy;
    }
}

void RilEventLoop::run_helper()
{
    for (;;) {
        pollfd p{takeover_fd_, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "poll: %s", std::strerror(errno));
            return;
        }
        std::uint64_t expirations;
        ssize_t n = ::read(takeover_fd_, &expirations, sizeof expirations);
        (void)n; // an expiry read by nobody else; a failed read is only a spurious round
        std::unique_lock<std::mutex> g(lock_);
        if (stopping_) return;
        takeover_armed_ = false;
        // The timer may have been armed for a task that has ended since: the helper serves
        // only while one task has run for the whole time.
        if (state_ != State::Running) continue;
        const Clock::duration ran = Clock::now() - task_started_;
        if (ran < takeover_) {
            takeover_armed_ = true;
            arm_takeover(takeover_ - ran); // armed by an earlier task; this one began later
            continue;
        }
        helper_serves_ = true;
        while (!stopping_ && !give_back_) {
            g.unlock();
            poller_->poll_once(nullptr);
            g.lock();
        }
        helper_serves_ = false;
        give_back_ = false;
        if (state_ == State::Waiting) wake_.notify_one();
        if (stopping_) return;
    }
}

RIL_Token TokenTracker::issue(int request, std::uint64_t client_id)
{
    std::lock_guard<std::mutex> g(lock_);
    std::uintptr_t t = next_++;
    outstanding_.emplace(t, Entry{request, client_id});
    return reinterpret_cast<RIL_Token>(t);
}

bool TokenTracker::complete(RIL_Token t, bool on_event_thread, int *request_out, std::uint64_t *client_out)
{
    auto key = reinterpret_cast<std::uintptr_t>(t);
    std::lock_guard<std::mutex> g(lock_);
    auto it = outstanding_.find(key);
    if (it == outstanding_.end()) {
        ++violations_;
        ++duplicates_;
        if (key != 0 && key < next_)
            __android_log_print(ANDROID_LOG_ERROR, kTag, "token %p completed again (violation %llu)", t,
                                static_cast<unsigned long long>(violations_));
        else
            __android_log_print(ANDROID_LOG_ERROR, kTag, "unknown token %p completed (violation %llu)", t,
                                static_cast<unsigned long long>(violations_));
        return false;
    }
    Entry e = it->second;
    outstanding_.erase(it);
    ++completed_;
    if (request_out != nullptr) *request_out = e.request;
    if (client_out != nullptr) *client_out = e.client;
    if (!on_event_thread) {
        ++violations_;
        __android_log_print(ANDROID_LOG_ERROR, kTag, "token %p (%s) completed off the event thread (violation %llu)",
                            t, ril_request_name(e.request), static_cast<unsigned long long>(violations_));
        return false;
    }
    return true;
}

void TokenTracker::withdraw(RIL_Token t)
{
    std::lock_guard<std::mutex> g(lock_);
    outstanding_.erase(reinterpret_cast<std::uintptr_t>(t));
}

void TokenTracker::note_violation(const char *what)
{
    std::lock_guard<std::mutex> g(lock_);
    ++violations_;
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s (violation %llu)", what,
                        static_cast<unsigned long long>(violations_));
}

std::uint64_t TokenTracker::violations() const
{
    std::lock_guard<std::mutex> g(lock_);
    return violations_;
}

size_t TokenTracker::outstanding() const
{
    std::lock_guard<std::mutex> g(lock_);
    return outstanding_.size();
}

std::uint64_t TokenTracker::completed() const
{
    std::lock_guard<std::mutex> g(lock_);
    return completed_;
}

std::uint64_t TokenTracker::duplicates() const
{
    std::lock_guard<std::mutex> g(lock_);
    return duplicates_;
}

std::chrono::microseconds rild_timed_callback_delay(const struct timeval *relative)
{
    if (relative == nullptr) return std::chrono::microseconds(0);
    long long us = static_cast<long long>(relative->tv_sec) * 1000000 + static_cast<long long>(relative->tv_usec);
    if (us <= 0) return std::chrono::microseconds(0);
    double scale = 1.0;
    if (const char *v = std::getenv("OMBRIX_CLOCK_SCALE"); v != nullptr && *v != '\0') {
        char *end = nullptr;
        double d = std::strtod(v, &end);
        if (end != v && d >= 0) scale = d;
    }
    return std::chrono::microseconds(static_cast<long long>(static_cast<double>(us) * scale));
}

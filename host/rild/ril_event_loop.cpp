#include "ril_event_loop.h"

#include <android/log.h>
#include <platform/ril_names.h>

#include <cstdlib>
#include <exception>
#include <future>
#include <sys/time.h>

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
    std::map<Key, std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard<std::mutex> g(lock_);
        dropped.swap(tasks_);
    }
    // The dropped tasks are destroyed here, outside the lock: a run_sync caller waiting on one
    // of them is released by its broken promise.
}

void RilEventLoop::enqueue(std::function<void()> fn, Clock::duration delay)
{
    if (!fn) return;
    if (delay < Clock::duration::zero()) delay = Clock::duration::zero();
    std::lock_guard<std::mutex> g(lock_);
    if (stopping_) return;
    // The time is read under the lock so that tasks posted without delay keep their order
    // across threads; the notification is made under it so that a poster never touches the
    // condition after the destructor has passed the lock.
    tasks_.emplace(Key{Clock::now() + delay, seq_++}, std::move(fn));
    wake_.notify_one();
}

void RilEventLoop::post(std::function<void()> fn) { enqueue(std::move(fn), Clock::duration::zero()); }

void RilEventLoop::post_delayed(std::function<void()> fn, std::chrono::microseconds delay)
{
    enqueue(std::move(fn), delay);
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
    return tasks_.size();
}

void RilEventLoop::run()
{
    // Taking the lock first also waits until the constructor has stored the thread id.
    std::unique_lock<std::mutex> g(lock_);
    while (!stopping_) {
        if (tasks_.empty()) {
            wake_.wait(g);
            continue;
        }
        auto first = tasks_.begin();
        if (first->first.first > Clock::now()) {
            wake_.wait_until(g, first->first.first);
            continue;
        }
        std::function<void()> fn = std::move(first->second);
        tasks_.erase(first);
        g.unlock();
        try {
            fn();
        } catch (const std::exception &e) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "event task threw: %s", e.what());
        } catch (...) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "event task threw");
        }
        fn = nullptr; // destroyed before the lock is taken again
        g.lock();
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

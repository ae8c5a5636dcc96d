/*
 * Plays the host side of a RIL library: it gives RIL_Init a table of three static callbacks and
 * records what arrives through them. Those callbacks carry no object pointer, so they find the
 * current state through g_daemon, and drop the call once the destructor has cleared it. request()
 * registers a token, runs the library's handler on the event loop and returns what
 * onRequestComplete stored; init() must come first, as the handler is called through the table it
 * saves. Records and counters are guarded by lock_, and changed_ wakes waiters. TempDeviceRoot
 * separately builds a throwaway directory tree for device files.
 */
#include "fake_daemon.h"

#include "ril_event_loop.h"

#include <android/log.h>

#include <platform/host_testing.h>
#include <platform/ril_names.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

extern "C" const char *requestToString(int request) { return ril_request_name(request); }

namespace {
// The address of an entry is the RIL_Token of its request. Entries stay in pending_ after the
// request ends, so a late second completion still finds its own entry and is counted.
struct Pending {
    int request;
    bool decode_strings;
    std::function<void(void *, size_t)> inspect;
    int completions = 0;
    Completion result;
};
} // namespace

struct FakeDaemon::Impl {
    /* Set when RIL_Init returns, while the library's threads may already report. */
    std::atomic<const RIL_RadioFunctions *> funcs_{nullptr};
    // Not deleted with the FakeDaemon, so a callback that read g_daemon just before it was cleared
    // still has a loop to post to.
    RilEventLoop *loop_ = new RilEventLoop;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Unsolicited> unsols_;
    std::vector<std::unique_ptr<Pending>> pending_;
    std::uint64_t violations_ = 0;
    double timed_scale_ = 1.0;
    std::vector<std::chrono::microseconds> timed_delays_;
    bool hold_delayed_ = false;
    std::vector<std::function<void()>> held_; /* each posts its callback */
};

namespace {
std::atomic<FakeDaemon::Impl *> g_daemon{nullptr};
// Static storage keeps the pointer given to RIL_Init valid after a FakeDaemon is gone; successive
// instances share it.
RIL_Env s_env;
} // namespace

FakeDaemon::FakeDaemon() : impl_(new Impl)
{
    g_daemon = impl_;
    hostplatform::props_use_in_process();
    hostplatform::log_capture_start();
    // Silent is the highest priority, so it mutes the log; setting the variable to any value, even
    // an empty one, leaves the log on.
    if (std::getenv("OMBRIX_TEST_LOG") == nullptr) hostplatform::log_set_min_priority(ANDROID_LOG_SILENT);
    s_env.OnRequestComplete = &FakeDaemon::onRequestComplete;
    s_env.OnUnsolicitedResponse = &FakeDaemon::onUnsolicitedResponse;
    s_env.RequestTimedCallback = &FakeDaemon::requestTimedCallback;
}

FakeDaemon::~FakeDaemon()
{
    /* Later callbacks of the library's threads are dropped; the state itself stays, kept
     * reachable for the leak checker. */
    g_daemon = nullptr;
    static auto *retired = new std::vector<Impl *>;
    retired->push_back(impl_);
}

const RIL_RadioFunctions *FakeDaemon::functions() const { return impl_->funcs_; }

const RIL_Env *FakeDaemon::env() { return &s_env; }

const RIL_RadioFunctions *FakeDaemon::init()
{
    const RIL_RadioFunctions *funcs = RIL_Init(&s_env, 0, nullptr);
    // A radio state report that arrives before this store finds no table and is recorded with
    // radio_state -1.
    impl_->funcs_ = funcs;
    return funcs;
}

void FakeDaemon::onRequestComplete(RIL_Token t, RIL_Errno e, void *response, size_t len)
{
    Impl *d = g_daemon;
    if (d == nullptr) return;
    bool on_thread = d->loop_->on_event_thread();
    auto *p = static_cast<Pending *>(t);
    std::lock_guard<std::mutex> g(d->lock_);
    bool known = false;
    // The token is only compared by address here. In the check below, !known comes first, so
    // p->completions is not read through a pointer that matched no entry.
    for (auto &q : d->pending_)
        if (q.get() == p) known = true;
    if (!known || !on_thread || p->completions > 0) {
        ++d->violations_;
        ADD_FAILURE() << "token completed " << (known ? "again" : "unknown")
                      << (on_thread ? "" : " off the event thread");
        // An unknown token has no entry to fill. A known one completed on the wrong thread is
        // counted as a violation, yet its result is still stored.
        if (!known) return;
    }
    ++p->completions;
    // The first completion's data wins; a second one only raises the count.
    if (p->completions > 1) return;
    Completion &c = p->result;
    c.error = e;
    c.length = len;
    c.has_response = response != nullptr;
    if (response != nullptr && len > 0) {
        auto *b = static_cast<std::uint8_t *>(response);
        // Pointers inside the response are copied as addresses and may dangle after this call, so
        // strings are decoded now. With 8-byte pointers, a len of 16 gives two strings; a null
        // pointer becomes "(null)".
        c.bytes.assign(b, b + len);
        if (p->decode_strings) {
            auto **s = static_cast<char **>(response);
            for (size_t i = 0; i < len / sizeof(char *); ++i) c.strings.emplace_back(s[i] ? s[i] : "(null)");
        }
    }
    // Runs with lock_ held, so inspect must not call FakeDaemon methods that take the lock. It
    // also runs for a null response.
    if (p->inspect) p->inspect(response, len);
    d->changed_.notify_all();
}

void FakeDaemon::onUnsolicitedResponse(int code, const void *data, size_t len)
{
    Impl *d = g_daemon;
    if (d == nullptr) return;
    Unsolicited u{code, {}, len, {}};
    if (data != nullptr && len > 0) {
        auto *b = static_cast<const std::uint8_t *>(data);
        u.bytes.assign(b, b + len);
        // The first group carries one text of len bytes, copied by length so no terminator is
        // needed; USSD carries an array of text pointers. Other codes keep their raw bytes only.
        switch (code) {
        case RIL_UNSOL_NITZ_TIME_RECEIVED:
        case RIL_UNSOL_STK_PROACTIVE_COMMAND:
        case RIL_UNSOL_STK_EVENT_NOTIFY:
        case RIL_UNSOL_RESPONSE_NEW_SMS:
        case RIL_UNSOL_RESPONSE_NEW_SMS_STATUS_REPORT:
            u.strings.emplace_back(static_cast<const char *>(data), len);
            break;
        case RIL_UNSOL_ON_USSD: {
            auto *const *s = static_cast<char *const *>(data);
            for (size_t i = 0; i < len / sizeof(char *); ++i) u.strings.emplace_back(s[i] ? s[i] : "(null)");
            break;
        }
        default:
            break;
        }
    }
    /* As the platform's daemon does, the new state is asked for while the report is handled. */
    const RIL_RadioFunctions *funcs = d->funcs_.load();
    // Called before lock_ is taken, so the library may call back into the daemon from its state
    // handler without deadlock.
    if (code == RIL_UNSOL_RESPONSE_RADIO_STATE_CHANGED && funcs != nullptr) u.radio_state = funcs->onStateRequest();
    std::lock_guard<std::mutex> g(d->lock_);
    d->unsols_.push_back(std::move(u));
    d->changed_.notify_all();
}

void FakeDaemon::requestTimedCallback(RIL_TimedCallback cb, void *param, const struct timeval *rel)
{
    Impl *d = g_daemon;
    if (d == nullptr) return;
    double scale;
    // A null or negative time counts as no delay. For 1 s and 500000 us this gives 1500000, which
    // a scale of 0.1 turns into 150000 us when posted.
    long long us = rel ? static_cast<long long>(rel->tv_sec) * 1000000 + rel->tv_usec : 0;
    if (us < 0) us = 0;
    auto post = [d, cb, param, us](double s) {
        auto delay = std::chrono::microseconds(static_cast<long long>(static_cast<double>(us) * s));
        d->loop_->post_delayed(
            [d, cb, param] {
                // Runs without lock_, as the callback may itself complete requests or send
                // reports. Notifying afterwards lets waiters see its effects.
                cb(param);
                std::lock_guard<std::mutex> g(d->lock_);
                d->changed_.notify_all();
            },
            delay);
    };
    {
        std::lock_guard<std::mutex> g(d->lock_);
        scale = d->timed_scale_;
        d->timed_delays_.emplace_back(us);
        if (d->hold_delayed_ && us > 0) {
            // The scale is fixed at the time of asking, so changing it later does not affect
            // callbacks already held.
            d->held_.push_back([post, scale] { post(scale); });
            return;
        }
    }
    post(scale);
}

Completion FakeDaemon::request(int code, void *data, size_t datalen, bool decode_strings,
                               std::function<void(void *, size_t)> inspect)
{
    Pending *p;
    {
        std::lock_guard<std::mutex> g(impl_->lock_);
        // The unique_ptr keeps the entry's address stable when the vector grows, which the token
        // depends on.
        impl_->pending_.push_back(std::make_unique<Pending>());
        p = impl_->pending_.back().get();
        p->request = code;
        p->decode_strings = decode_strings;
        p->inspect = std::move(inspect);
    }
    impl_->loop_->run_sync([this, code, data, datalen, p] { impl_->funcs_.load()->onRequest(code, data, datalen, p); });
    std::lock_guard<std::mutex> g(impl_->lock_);
    // Completion is expected before onRequest returns, so zero completions is a violation too; the
    // result then keeps its default, RIL_E_GENERIC_FAILURE.
    if (p->completions != 1) {
        ++impl_->violations_;
        ADD_FAILURE() << "request " << ril_request_name(code) << " completed " << p->completions
                      << " times before its handler returned";
    }
    return p->result;
}

Completion FakeDaemon::request_ints(int code, std::vector<int> ints)
{
    // The length is in bytes: three 4-byte ints give 12. The by-value vector keeps the buffer
    // alive until request() returns.
    return request(code, ints.data(), ints.size() * sizeof(int));
}

void FakeDaemon::on_event_thread(std::function<void()> fn) { impl_->loop_->run_sync(std::move(fn)); }

void FakeDaemon::drain(std::chrono::milliseconds horizon)
{
    // Sleeping first lets timed callbacks fall due; the empty task then waits for the event thread
    // to get past them.
    if (horizon.count() > 0) std::this_thread::sleep_for(horizon);
    impl_->loop_->run_sync([] {});
}

std::vector<Unsolicited> FakeDaemon::unsolicited() const
{
    std::lock_guard<std::mutex> g(impl_->lock_);
    return impl_->unsols_;
}

size_t FakeDaemon::count_unsolicited(int code) const
{
    std::lock_guard<std::mutex> g(impl_->lock_);
    size_t n = 0;
    for (const auto &u : impl_->unsols_)
        if (u.code == code) ++n;
    return n;
}

bool FakeDaemon::wait_unsolicited(int code, size_t n, std::chrono::milliseconds timeout)
{
    return wait_until([this, code, n] { return count_unsolicited(code) >= n; }, timeout);
}

// pred is called without lock_, so it may use the locking accessors, as wait_unsolicited does. It
// is checked at least once, even with a zero timeout.
bool FakeDaemon::wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        // A notification sent between pred() and this lock is missed; the 20 ms bound limits that
        // delay. A 50 ms timeout with no notifications wakes at about 20, 40 and 50 ms.
        std::unique_lock<std::mutex> g(impl_->lock_);
        /* Reports and event-thread tasks notify; the short bound also covers state that
         * changes on other threads without a notification. */
        if (impl_->changed_.wait_until(g, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            g.unlock();
            // One last check catches a change made during the final wait.
            return pred();
        }
    }
}

std::uint64_t FakeDaemon::violations() const
{
    std::lock_guard<std::mutex> g(impl_->lock_);
    return impl_->violations_;
}

void FakeDaemon::set_timed_callback_scale(double s)
{
    std::lock_guard<std::mutex> g(impl_->lock_);
    impl_->timed_scale_ = s;
}

std::vector<std::chrono::microseconds> FakeDaemon::timed_callback_delays() const
{
    std::lock_guard<std::mutex> g(impl_->lock_);
    return impl_->timed_delays_;
}

void FakeDaemon::hold_delayed_callbacks()
{
    std::lock_guard<std::mutex> g(impl_->lock_);
    // Affects only later requests with a delay above zero; callbacks already posted to the loop
    // still run.
    impl_->hold_delayed_ = true;
}

void FakeDaemon::release_delayed_callbacks()
{
    std::vector<std::function<void()>> held;
    {
        std::lock_guard<std::mutex> g(impl_->lock_);
        impl_->hold_delayed_ = false;
        held.swap(impl_->held_);
    }
    // Posted after lock_ is released, from a list swapped out together with clearing the flag, so
    // no callback can be added to held_ and left behind.
    for (auto &post : held) post();
}

/* ------------------------------------------------------------------ TempDeviceRoot */

TempDeviceRoot::TempDeviceRoot()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "ombrix-root-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = buf.data();
    setenv("OMBRIX_DEVICE_ROOT", root_.c_str(), 1);
    make_dir("/sys/bus/usb/devices");
    make_dir("/dev");
}

TempDeviceRoot::~TempDeviceRoot()
{
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

void TempDeviceRoot::write_file(const std::string &device_path, const std::string &content) const
{
    std::filesystem::create_directories(std::filesystem::path(at(device_path)).parent_path());
    std::ofstream f(at(device_path), std::ios::binary | std::ios::trunc);
    f << content;
}

void TempDeviceRoot::make_dir(const std::string &device_path) const
{
    std::filesystem::create_directories(at(device_path));
}

void TempDeviceRoot::symlink(const std::string &target, const std::string &device_path) const
{
    std::filesystem::create_directories(std::filesystem::path(at(device_path)).parent_path());
    std::error_code ec;
    // create_symlink fails if the name exists, so an old entry is removed first. Removing a link
    // leaves its target alone, and a missing entry is no error.
    std::filesystem::remove(at(device_path), ec);
    std::filesystem::create_symlink(target, at(device_path));
}

void TempDeviceRoot::remove(const std::string &device_path) const
{
    std::error_code ec;
    std::filesystem::remove_all(at(device_path), ec);
}

void TempDeviceRoot::add_usb_device(const std::string &entry, const std::string &vid, const std::string &pid,
                                    const std::string &config, const std::string &num_if) const
{
    const std::string dev = "/sys/bus/usb/devices/" + entry;
    // Values are written as given, so callers supply the line end themselves, as the defaults
    // "1\n" and "5\n" do.
    write_file(dev + "/idVendor", vid);
    write_file(dev + "/idProduct", pid);
    write_file(dev + "/bConfigurationValue", config);
    write_file(dev + "/bNumInterfaces", num_if);
}

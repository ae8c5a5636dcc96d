/*
 * Drives the library in-process as the radio daemon does: RIL_Init on the calling thread,
 * every request and timed callback on one event thread, every token checked to be completed
 * exactly once and on that thread.
 */
#ifndef TESTS_FAKE_DAEMON_H
#define TESTS_FAKE_DAEMON_H

#include <telephony/ril.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RilEventLoop;

struct Completion {
    RIL_Errno error = RIL_E_GENERIC_FAILURE;
    std::vector<std::uint8_t> bytes; /* shallow copy of the response */
    size_t length = 0;
    bool has_response = false;
    std::vector<std::string> strings; /* filled when the request asked for a string array */
};

struct Unsolicited {
    int code;
    std::vector<std::uint8_t> bytes;
    size_t length;
    std::vector<std::string> strings; /* string arrays and strings, decoded */
    int radio_state = -1;             /* for radio state changes: the state asked for at once */
};

class FakeDaemon {
  public:
    /* Switches the process to the in-process property store and starts log capture. */
    FakeDaemon();
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon &) = delete;
    FakeDaemon &operator=(const FakeDaemon &) = delete;

    /* Calls RIL_Init on the calling thread. */
    const RIL_RadioFunctions *init();
    const RIL_RadioFunctions *functions() const;
    /* For tests that call RIL_Init themselves (e.g. on another thread). */
    static const RIL_Env *env();

    /* Runs onRequest on the event thread and returns its completion (waits for it).
     * `decode_strings` decodes the response as an array of text pointers. `inspect`, when
     * given, sees the response while it is still valid. */
    Completion request(int code, void *data = nullptr, size_t datalen = 0, bool decode_strings = false,
                       std::function<void(void *, size_t)> inspect = {});
    Completion request_ints(int code, std::vector<int> ints);

    /* Runs fn on the event thread and waits for it. */
    void on_event_thread(std::function<void()> fn);
    /* Waits until the event thread has run everything due within `horizon`. */
    void drain(std::chrono::milliseconds horizon = std::chrono::milliseconds(0));

    std::vector<Unsolicited> unsolicited() const;
    size_t count_unsolicited(int code) const;
    /* Waits (generously) until at least n reports of that code have arrived. */
    bool wait_unsolicited(int code, size_t n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /* Waits until pred() holds, re-checked after every report and every event-thread task. */
    bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    std::uint64_t violations() const;
    /* Scale applied to RequestTimedCallback delays (0: run at once, in order). */
    void set_timed_callback_scale(double s);
    /* The delays (as asked for, before scaling) of every RequestTimedCallback so far. */
    std::vector<std::chrono::microseconds> timed_callback_delays() const;
    /* While held, timed callbacks asked for with a delay wait, as on a stopped clock; release
     * starts their delays, in the order they were asked for. Those without a delay run as
     * usual. */
    void hold_delayed_callbacks();
    void release_delayed_callbacks();

  private:
    static void onRequestComplete(RIL_Token t, RIL_Errno e, void *response, size_t len);
    static void onUnsolicitedResponse(int code, const void *data, size_t len);
    static void requestTimedCallback(RIL_TimedCallback cb, void *param, const struct timeval *rel);

  public:
    /* The daemon's state outlives this object: the library's detached threads may still call
     * back while a test ends. */
    struct Impl;

  private:
    Impl *impl_;
};

/* A temporary directory used as the device root (OMBRIX_DEVICE_ROOT) of one test. */
class TempDeviceRoot {
  public:
    TempDeviceRoot();
    ~TempDeviceRoot();
    const std::string &path() const { return root_; }
    /* Absolute host path of a device path ("/sys/..." -> "<root>/sys/..."). */
    std::string at(const std::string &device_path) const { return root_ + device_path; }
    void write_file(const std::string &device_path, const std::string &content) const;
    void make_dir(const std::string &device_path) const;
    void symlink(const std::string &target, const std::string &device_path) const;
    void remove(const std::string &device_path) const;
    /* A USB device entry of sys/bus/usb/devices with its attribute files. */
    void add_usb_device(const std::string &entry, const std::string &vid, const std::string &pid,
                        const std::string &config = "1\n", const std::string &num_if = "5\n") const;

  private:
    std::string root_;
};

#endif

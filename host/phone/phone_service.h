// What a device's phone service does with the radio daemon's reports, on one thread: every
// received message, status report and broadcast goes into the store and is acknowledged only
// once committed; the call log follows the call list; the last known radio, SIM, registration,
// operator, signal and data call state is kept; a radio found off after a start is turned on.
// It also answers the service's own clients (list, read, delete and mark messages, the call
// log, the state). Transport and timers are the caller's (phone_main.cpp, or a test).
#ifndef PHONE_PHONE_SERVICE_H
#define PHONE_PHONE_SERVICE_H

#include "phone_store.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

namespace phone {

using json = nlohmann::ordered_json;

class PhoneService {
  public:
    struct Env {
        // One JSON line to the daemon; false when it is not connected.
        std::function<bool(const std::string &line)> send_to_rild;
        // Runs fn once on the service's thread after the delay.
        std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> after;
        std::function<std::int64_t()> now_ms;
    };
    struct Config {
        std::string db_path;
        PhoneStore::Options store;
        // How long after a failed write (or open) of the store it is tried again.
        std::chrono::milliseconds retry{2000};
    };

    PhoneService(Config config, Env env);
    PhoneService(const PhoneService &) = delete;
    PhoneService &operator=(const PhoneService &) = delete;

    // Opens the store; when that fails the error is logged and it is tried again on the timer.
    void start();

    // The daemon's side. After a connection every report not acknowledged before comes again
    // from the daemon, so what was waiting for the store is forgotten at a disconnection.
    void rild_connected();
    void rild_disconnected();
    void rild_line(const std::string &line);

    // A client's request line; returns the answer line.
    std::string client_line(const std::string &line);

    PhoneStore &store() { return store_; }
    // Reports waiting to be stored (and, for messages, acknowledged).
    size_t waiting() const { return inbox_.size(); }

  private:
    struct Report {
        std::string unsol;
        std::string pdu;
        bool acknowledge;
        std::int64_t received_ms;
    };
    struct KnownCall {
        std::int64_t id = 0;  // its row in the log; 0 when it could not be written
        std::string number;
        bool incoming = false;
        bool answered = false;
    };
    using Answer = std::function<void(const json &answer)>;

    // False when the daemon is not connected (on_answer is then never called).
    bool request(const std::string &name, const json &data, Answer on_answer);
    void on_unsol(const json &j);
    bool ensure_store();
    void drain();
    void schedule_retry();
    void radio_state(const std::string &name);
    void refresh_network();
    void refresh_all();
    void fetch_calls();
    void on_calls(const json &calls);
    void call_gone(const KnownCall &c);
    void set_state(const std::string &key, const json &value);

    json answer_request(const json &req);

    Config config_;
    Env env_;
    PhoneStore store_;
    std::deque<Report> inbox_;
    bool retry_pending_ = false;
    bool store_failing_ = false;
    bool connected_ = false;
    bool radio_on_armed_ = false;  // after a connection, until the radio is seen on or turned on
    std::string radio_;
    int network_queries_ = 0;    // registration and operator queries not yet answered
    bool network_again_ = false; // the network state changed again meanwhile
    std::int64_t next_id_ = 1;
    std::map<std::int64_t, Answer> pending_;
    std::map<int, KnownCall> calls_;  // by the call list's index
    json state_ = json::object();
};

}  // namespace phone

#endif

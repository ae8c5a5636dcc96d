/*
 * The services of init and the outside supervisor of the radio daemon. Single-threaded: every
 * method runs on init's poll loop, child exits arrive as reap() calls, and time-driven work
 * (restart back-off, the SIGKILL after a stop's grace period) runs from on_timer().
 */
#ifndef OMBRIX_INIT_SERVICE_SUPERVISOR_H
#define OMBRIX_INIT_SERVICE_SUPERVISOR_H

#include "init_config.h"
#include "property_store.h"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ombrix_init {

class ServiceSupervisor {
  public:
    using Clock = std::chrono::steady_clock;

    /* Services inherit init's environment (which carries the device root and the property
     * socket) plus the "setenv" lines of their configuration. */
    ServiceSupervisor(InitConfig config, PropertyStore &store);

    /* Starts every service that is not disabled. */
    void boot();
    /* The property service's SET handler: control keys act, everything else is stored. */
    std::string on_property_set(const std::string &key, const std::string &value);
    /* Reaps every exited child. */
    void reap();
    void on_timer();
    int next_timeout_ms() const;

    /* Stops everything; finished() turns true once no child is left after that. */
    void shutdown();
    bool finished() const;
    std::string started_summary() const;

  private:
    enum class State { Stopped, Running, Stopping, RestartPending };
    struct Service {
        ServiceConfig cfg;
        State state = State::Stopped;
        pid_t pid = 0;
        bool restart_after_stop = false;
        bool killed = false;
        int backoff_ms = 0;
        Clock::time_point started_at{}, due{}; /* due: restart time or SIGKILL time */
    };

    Service *find(const std::string &name);
    void start(Service &s);
    void stop(Service &s);
    void restart(Service &s);
    void exited(Service &s, int status);
    void set_state(Service &s, State st);
    pid_t spawn(const std::vector<std::string> &argv,
                const std::vector<std::pair<std::string, std::string>> &extra_env);
    void reset_modem();

    std::vector<Service> services_;
    std::vector<std::string> modem_hook_;
    PropertyStore &store_;
    bool shutting_down_ = false;
    bool rild_reset_pending_ = false; /* "ril.reset.rild" goes back to "0" when rild starts again */
    pid_t hook_pid_ = 0;
    bool hook_again_ = false;
};

} // namespace ombrix_init

#endif

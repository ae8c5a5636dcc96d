/*
 * The service configuration of the device init, a small init.rc-like text file:
 *
 *   # comment
 *   service <name> <program> [args...]   a service, started at boot unless "disabled"
 *       disabled                          started only by "ctl.start"
 *       oneshot                           not restarted when it exits
 *       restart_delay <ms>                first restart delay (doubles while it keeps crashing)
 *       stop_timeout <ms>                 SIGTERM grace period before SIGKILL
 *       setenv <NAME> <value>             extra environment of this service
 *   on modem_reset <program> [args...]    command run when "ril.reset.modem" is set to "1"
 *   setprop <key> <value>                 a property set at boot, before any service starts (as
 *                                         a device's boot configuration presets them)
 *
 * Words are split on white space; double quotes group a word; ${NAME} expands from the
 * environment of init. Option lines belong to the service line above them.
 */
#ifndef OMBRIX_INIT_CONFIG_H
#define OMBRIX_INIT_CONFIG_H

#include <string>
#include <utility>
#include <vector>

namespace ombrix_init {

struct ServiceConfig {
    std::string name;
    std::vector<std::string> argv;
    bool disabled = false;
    bool oneshot = false;
    int restart_delay_ms = 200;
    int stop_timeout_ms = 3000;
    std::vector<std::pair<std::string, std::string>> env;
};

struct InitConfig {
    std::vector<ServiceConfig> services;
    std::vector<std::string> modem_reset_hook; /* empty: none configured */
    std::vector<std::pair<std::string, std::string>> boot_properties; /* in file order */
};

/* Parses the text of a configuration; false with a message naming the line on error. */
bool parse_config(const std::string &text, const std::string &origin, InitConfig &out,
                  std::string &error);
bool load_config(const std::string &path, InitConfig &out, std::string &error);

} // namespace ombrix_init

#endif

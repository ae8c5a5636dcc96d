// rilc radio: the radio's state, and switching it on and off.
#include "tasks.h"

namespace rilc {

namespace {

const Field kRadioFields[] = {
    {"radio_state", "radio"},
    {"ready", "library ready"},
    {"version", "library version"},
};

// With an argument, the switch is requested first and STATUS asked afterwards, so the printed
// state is the daemon's own report and not an echo of the argument. If RADIO_POWER fails, its
// status is returned at once and no state is printed.
int run_radio(TaskContext &ctx, const std::vector<std::string> &args)
{
    if (args.size() > 1 || (args.size() == 1 && args[0] != "on" && args[0] != "off"))
        return fail(exits::kUsage, "usage: rilc radio [on|off]");
    if (args.size() == 1) {
        if (int rc = ctx.request("RADIO_POWER", json::array({args[0] == "on" ? 1 : 0})); rc != exits::kOk) return rc;
    }
    json status;
    if (int rc = ctx.request("STATUS", nullptr, status); rc != exits::kOk) return rc;
    ctx.print(kRadioFields, status);
    return exits::kOk;
}

const TaskCommand kRadioTasks[] = {
    {"radio", "radio [on|off]", "the radio state; switch the radio on or off", run_radio},
};

}  // namespace

std::span<const TaskCommand> radio_tasks() { return kRadioTasks; }

}  // namespace rilc

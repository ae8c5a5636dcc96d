// ombrix-modem-sim: plays one USB 3G modem of the OMBRIX family under a device root.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "models.h"
#include "sim_log.h"
#include "simulator.h"

namespace {

// The caller picks the stream: stdout for --help, stderr when the command line is wrong.
void usage(FILE *out)
{
    std::fprintf(out,
                 "usage: ombrix-modem-sim --root <device root> [--product <pid>] [--sim ready|pin|puk|phnet|absent]\n"
                 "                        [--control <socket>] [--log <file>] [--usb-foreign <n>] [--uevents]\n"
                 "  --product   b201 .. b209 (default b205)\n"
                 "  --control   control socket (default <root>/run/modem-sim.sock); see modemctl\n"
                 "  --log       append the log to this file (default: OMBRIX_LOG_FILE, else stderr)\n"
                 "  --usb-foreign  lay out n USB devices of other vendors beside the modem (0..100)\n"
                 "  --uevents  send the kernel's device events on plug, unplug, replug and model change;\n"
                 "             only in a network namespace of its own (unshare -n), never the host's\n");
}

}  // namespace

// Parses the options, takes the root from the environment if none was given, then starts and runs
// the simulator. Exit status 2 means a bad command line, 1 a failed start; otherwise it is what
// run() returns. --help ends with 0.
int main(int argc, char **argv)
{
    modemsim::Options options;
    // Preset, so that options.model is set without --product and the ready line can dereference
    // it.
    options.model = modemsim::find_model("b205");
    std::string log_file;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Hands back the argument after the option and moves i past it, so the loop does not read
        // the value as an option. It takes the next word whatever it looks like: "--root --log"
        // makes "--log" the root. An option that comes last has no value, and the program exits
        // with 2.
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "ombrix-modem-sim: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--root") {
            options.root = value("--root");
        } else if (a == "--product") {
            const char *pid = value("--product");
            options.model = modemsim::find_model(pid);
            if (options.model == nullptr) {
                std::fprintf(stderr, "ombrix-modem-sim: unknown product %s (b201 .. b209)\n", pid);
                return 2;
            }
        } else if (a == "--sim") {
            const char *s = value("--sim");
            std::optional<modemsim::SimState> st = modemsim::parse_sim_state(s);
            if (!st) {
                std::fprintf(stderr, "ombrix-modem-sim: unknown SIM state %s\n", s);
                return 2;
            }
            options.sim = *st;
        } else if (a == "--control") {
            options.control = value("--control");
        } else if (a == "--usb-foreign") {
            const char *n = value("--usb-foreign");
            char *end = nullptr;
            long count = std::strtol(n, &end, 10);
            // end == n means no digits and a leftover character means trailing text, so "x", "5x"
            // and "101" are all refused. A number too big for long is clamped by strtol and then
            // fails the range check.
            if (end == n || *end != '\0' || count < 0 || count > 100) {
                std::fprintf(stderr, "ombrix-modem-sim: --usb-foreign takes 0..100\n");
                return 2;
            }
            options.foreign_usb = static_cast<int>(count);
        } else if (a == "--uevents") {
            options.kernel_events = true;
        } else if (a == "--log") {
            log_file = value("--log");
        } else if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "ombrix-modem-sim: unknown argument %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    // --root wins over OMBRIX_DEVICE_ROOT; an empty variable counts as unset.
    if (options.root.empty()) {
        const char *env = std::getenv("OMBRIX_DEVICE_ROOT");
        if (env == nullptr || *env == '\0') {
            usage(stderr);
            return 2;
        }
        options.root = env;
    }
    // The platform log reads its destination once, at the first line.
    if (!log_file.empty()) setenv("OMBRIX_LOG_FILE", log_file.c_str(), 1);

    modemsim::Simulator sim(options);
    std::string error;
    if (!sim.start(error)) {
        // The message goes to the log and to stderr, so it is visible even when the log is a file.
        modemsim::log_error(error);
        std::fprintf(stderr, "ombrix-modem-sim: %s\n", error.c_str());
        return 1;
    }
    // One line on stdout once everything is in place: scripts and tests wait for it.
    std::printf("ombrix-modem-sim ready: product %s, AT %s, data %s, control %s\n",
                std::string(options.model->product).c_str(), sim.at_port_node().c_str(),
                sim.data_port_node().c_str(), sim.control_path().c_str());
    // Into a pipe stdout is block-buffered, so without the flush a waiting script would not see
    // the line while run() goes on.
    std::fflush(stdout);
    return sim.run();
}

// ombrix-modem-sim: plays one USB 3G modem of the OMBRIX family under a device root.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "models.h"
#include "sim_log.h"
#include "simulator.h"

#include <platform/version.h>

namespace {

void usage(FILE *out)
{
    std::fprintf(out,
                 "usage: ombrix-modem-sim --root <device root> [--product <pid>] [--sim ready|pin|puk|phnet|absent]\n"
                 "                        [--control <socket>] [--log <file>] [--usb-foreign <n>] [--uevents]\n"
                 "                        [--replay <log> [--replay-speed <x>] [--replay-divergence error|stop]]\n"
                 "  --product   b201 .. b209 (default b205)\n"
                 "  --control   control socket (default <root>/run/modem-sim.sock); see modemctl\n"
                 "  --log       append the log to this file (default: OMBRIX_LOG_FILE, else stderr)\n"
                 "  --usb-foreign  lay out n USB devices of other vendors beside the modem (0..100)\n"
                 "  --uevents  send the kernel's device events on plug, unplug, replug and model change;\n"
                 "             only in a network namespace of its own (unshare -n), never the host's\n"
                 "  --replay   play the modem of a log in the library's logcat format (its \"AT>\" / \"AT<\" lines):\n"
                 "             each command is answered with the lines recorded after it; the product comes\n"
                 "             from the log when it names one\n"
                 "  --replay-speed       recorded gaps are divided by x (default 1; 10 plays ten times as fast)\n"
                 "  --replay-divergence  a command other than the recorded one is answered ERROR (error, the\n"
                 "                       default) or ends the simulator with status 3 (stop)\n");
}

}  // namespace

int main(int argc, char **argv)
{
    if (ombrix_print_version(argc, argv, "ombrix-modem-sim")) return 0;
    modemsim::Options options;
    options.model = modemsim::find_model("b205");
    std::string log_file;
    double replay_speed = 1.0;
    bool stop_on_divergence = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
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
            if (end == n || *end != '\0' || count < 0 || count > 100) {
                std::fprintf(stderr, "ombrix-modem-sim: --usb-foreign takes 0..100\n");
                return 2;
            }
            options.foreign_usb = static_cast<int>(count);
        } else if (a == "--uevents") {
            options.kernel_events = true;
        } else if (a == "--replay") {
            if (!options.replay) options.replay.emplace();
            options.replay->log = value("--replay");
        } else if (a == "--replay-speed") {
            const char *v = value("--replay-speed");
            char *end = nullptr;
            const double speed = std::strtod(v, &end);
            if (end == v || *end != '\0' || !(speed >= 0.001 && speed <= 1000000)) {
                std::fprintf(stderr, "ombrix-modem-sim: --replay-speed takes a number from 0.001 to 1000000\n");
                return 2;
            }
            replay_speed = speed;
        } else if (a == "--replay-divergence") {
            const std::string v = value("--replay-divergence");
            if (v != "error" && v != "stop") {
                std::fprintf(stderr, "ombrix-modem-sim: --replay-divergence takes error or stop\n");
                return 2;
            }
            stop_on_divergence = v == "stop";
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
    if (options.replay) {
        options.replay->speed = replay_speed;
        options.replay->stop_on_divergence = stop_on_divergence;
        std::string error;
        std::optional<modemsim::RecordingSummary> summary = modemsim::summarise_recording(options.replay->log, error);
        if (!summary) {
            std::fprintf(stderr, "ombrix-modem-sim: %s\n", error.c_str());
            return 2;
        }
        options.recording = *summary;
        // The log's product wins: the library found that one on the bus.
        if (!summary->product.empty()) {
            if (const modemsim::ModelInfo *m = modemsim::find_model(summary->product)) options.model = m;
            else
                std::fprintf(stderr, "ombrix-modem-sim: the log's product %s is none of b201 .. b209; playing %s\n",
                             summary->product.c_str(), std::string(options.model->product).c_str());
        }
    } else if (replay_speed != 1.0 || stop_on_divergence) {
        std::fprintf(stderr, "ombrix-modem-sim: --replay-speed and --replay-divergence go with --replay\n");
        return 2;
    }

    modemsim::Simulator sim(options);
    std::string error;
    if (!sim.start(error)) {
        modemsim::log_error(error);
        std::fprintf(stderr, "ombrix-modem-sim: %s\n", error.c_str());
        return 1;
    }
    // One line on stdout once everything is in place: scripts and tests wait for it.
    std::printf("ombrix-modem-sim ready: product %s, AT %s, data %s, control %s\n",
                std::string(options.model->product).c_str(), sim.at_port_node().c_str(),
                sim.data_port_node().c_str(), sim.control_path().c_str());
    std::fflush(stdout);
    return sim.run();
}

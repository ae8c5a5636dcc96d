/*
 * A small service for the device init tests. It appends what it does to a record file and then
 * carries out its actions in order:
 *   init_test_service <record> [action...]
 *     env:NAME          record "env NAME=<value>"
 *     getprop:KEY       record "prop KEY=<value>" (through property_get)
 *     setprop:KEY=VAL   property_set, recording "set KEY=<result>"
 *     exit:N            exit with status N
 *     ignore-term       ignore SIGTERM from here on
 * With no exit action it waits for SIGTERM, records "term <pid>" and exits 0.
 * Every run begins with the line "start <pid>"; SIGTERM is blocked from before that line.
 */
#include <cutils/properties.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

FILE *g_record = nullptr;

void record(const std::string &line)
{
    std::fprintf(g_record, "%s\n", line.c_str());
    std::fflush(g_record);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) return 2;
    /* Blocked before the first record, so a test that saw "start" never races the handler. */
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    g_record = std::fopen(argv[1], "a");
    if (g_record == nullptr) return 2;
    std::string pid = std::to_string(getpid());
    record("start " + pid);

    bool ignore_term = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("env:", 0) == 0) {
            const char *v = std::getenv(a.c_str() + 4);
            record("env " + a.substr(4) + "=" + (v ? v : "(unset)"));
        } else if (a.rfind("getprop:", 0) == 0) {
            char value[PROPERTY_VALUE_MAX];
            property_get(a.c_str() + 8, value, "");
            record("prop " + a.substr(8) + "=" + value);
        } else if (a.rfind("setprop:", 0) == 0) {
            std::string kv = a.substr(8);
            size_t eq = kv.find('=');
            if (eq == std::string::npos) return 2;
            int r = property_set(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
            record("set " + kv.substr(0, eq) + "=" + std::to_string(r));
        } else if (a.rfind("exit:", 0) == 0) {
            return std::atoi(a.c_str() + 5);
        } else if (a == "ignore-term") {
            std::signal(SIGTERM, SIG_IGN);
            ignore_term = true;
        } else {
            return 2;
        }
    }
    if (ignore_term) {
        for (;;) pause(); /* until SIGKILL */
    }
    int sig = 0;
    sigwait(&term, &sig);
    record("term " + pid);
    return 0;
}

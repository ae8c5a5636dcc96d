/*
 * The channel's reader and sorting fed an arbitrary byte stream over a socket pair, with no
 * command pending or with one command of each type (the last choice a message send with its
 * PDU) waiting for its answer. Input: one byte choosing the case, then the modem's output.
 * Each run opens a fresh channel and ends it by the end of input, so the reopening path and
 * the end-of-input report are exercised on every run.
 */
#include "atchannel.h"
#include "fuzz_host.h"

#include <platform/host_testing.h>

#include <android/log.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

/* What the channel shows only to its tests: the reader threads still running. */
int at_test_running_readers();

namespace {

std::mutex g_lock;
std::condition_variable g_cond;
int g_closedReports = 0;

void onUnsolicited(const char *line, const char *pdu)
{
    if (line == nullptr) std::abort();
    (void)std::strlen(line);
    if (pdu != nullptr) (void)std::strlen(pdu);
}

void onReaderClosed()
{
    std::lock_guard<std::mutex> g(g_lock);
    ++g_closedReports;
    g_cond.notify_all();
}

void checkResponse(const ATResponse *r)
{
    if (r == nullptr) return;
    if (r->success != 0 && r->success != 1) std::abort();
    for (const ATLine *l = r->p_intermediates; l != nullptr; l = l->p_next)
        if (l->line == nullptr || std::strpbrk(l->line, "\r\n") != nullptr) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hostplatform::log_set_min_priority(ANDROID_LOG_SILENT);
    at_set_on_reader_closed(onReaderClosed);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) return 0;
    const int choice = data[0] % 8; /* 0-6: a command of that type pending; 7: none */
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    const int reportsBefore = g_closedReports;
    if (at_open(sv[0], onUnsolicited) != 0) std::abort();

    std::thread sender;
    int result = 0;
    ATResponse *response = nullptr;
    if (choice < 7) {
        const bool sms = choice == NO_RESPONSE; /* type 5 is covered by the no-command case */
        const ATCommandType type = sms ? SINGLELINE : static_cast<ATCommandType>(choice);
        sender = std::thread([&result, &response, sms, type] {
            /* The NO_RESULT case is a dial, which NO CARRIER may end. */
            const char *command = sms ? "AT+CMGS=20" : type == NO_RESULT ? "ATD123;" : "AT+CSQ";
            result = at_send_command_full(command, type, "+CSQ:",
                                          sms ? "0011000B916407281553F80000AA0AE8329BFD4697D9EC37" : nullptr,
                                          0, &response);
        });
        readCommand(sv[1]);
    }
    writeAll(sv[1], data + 1, size - 1);
    ::shutdown(sv[1], SHUT_WR);
    {
        std::unique_lock<std::mutex> g(g_lock);
        g_cond.wait(g, [&] { return g_closedReports > reportsBefore; });
        if (g_closedReports != reportsBefore + 1) std::abort();
    }
    if (sender.joinable()) {
        sender.join();
        if (result != 0 && result != AT_ERROR_CHANNEL_CLOSED) std::abort();
        checkResponse(response);
        at_response_free(response);
    }
    at_close();
    ::close(sv[1]);
    /* The reader thread is detached: let it finish so that no run overlaps the next one (and
     * its channel record is freed before a leak check looks for it). */
    while (at_test_running_readers() != 0) ::usleep(20);
    return 0;
}

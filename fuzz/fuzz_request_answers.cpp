/*
 * The request handlers reading the modem's answers: one handler of the modules' tables runs as
 * the daemon would call it for a request without data (the queries: SIM status, registration,
 * operator, signal, call list, identities, message centre, broadcast settings, ...), and a
 * modem on the far side of a socket pair answers each command it reads with the next piece of
 * the input, then hangs up. The handler must complete its request exactly once before it
 * returns, with a response whose bytes (and strings, for the string responses) are readable.
 * Input: one byte choosing the handler, then the answers, separated by 0xFF bytes.
 */
#include "atchannel.h"
#include "fuzz_host.h"
#include "ril_common.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

/* What the channel shows only to its tests: the reader threads still running. */
int at_test_running_readers();

namespace {

void require(bool ok)
{
    if (!ok) std::abort();
}

int g_completions = 0;
RIL_Token g_token = nullptr;
int g_request = 0;

/* The requests whose response is one string or an array of strings. */
bool isStringResponse(int request)
{
    switch (request) {
    case RIL_REQUEST_GET_IMSI:
    case RIL_REQUEST_GET_IMEI:
    case RIL_REQUEST_GET_IMEISV:
    case RIL_REQUEST_BASEBAND_VERSION:
    case RIL_REQUEST_GET_SMSC_ADDRESS: return true;
    default: return false;
    }
}

bool isStringsResponse(int request)
{
    switch (request) {
    case RIL_REQUEST_REGISTRATION_STATE:
    case RIL_REQUEST_GPRS_REGISTRATION_STATE:
    case RIL_REQUEST_OPERATOR:
    case RIL_REQUEST_QUERY_AVAILABLE_NETWORKS:
    case RIL_REQUEST_OEM_HOOK_STRINGS: return true;
    default: return false;
    }
}

void onRequestComplete(RIL_Token t, RIL_Errno, void *response, size_t responselen)
{
    require(t == g_token);
    ++g_completions;
    if (response == nullptr) {
        require(responselen == 0);
        return;
    }
    const auto *bytes = static_cast<const unsigned char *>(response);
    std::vector<unsigned char> copy(bytes, bytes + responselen);
    if (isStringResponse(g_request)) {
        (void)std::strlen(static_cast<const char *>(response));
    } else if (isStringsResponse(g_request)) {
        require(responselen % sizeof(char *) == 0);
        const char *const *strings = static_cast<const char *const *>(response);
        for (size_t i = 0; i < responselen / sizeof(char *); ++i)
            if (strings[i] != nullptr) (void)std::strlen(strings[i]);
    }
}

void onUnsolicitedResponse(int, const void *data, size_t datalen)
{
    if (datalen != 0) {
        require(data != nullptr);
        const auto *bytes = static_cast<const unsigned char *>(data);
        std::vector<unsigned char> copy(bytes, bytes + datalen);
    }
}

/* Timed callbacks are not run: they are later work of their own, not part of the request. */
void requestTimedCallback(RIL_TimedCallback, void *, const struct timeval *) {}

const RIL_Env kEnv = {onRequestComplete, onUnsolicitedResponse, requestTimedCallback};

void onUnsolicited(const char *line, const char *pdu)
{
    require(line != nullptr);
    (void)std::strlen(line);
    if (pdu != nullptr) (void)std::strlen(pdu);
}

std::vector<const RequestRow *> g_rows;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* A command whose answer never comes ends after 20 ms. */
    fuzzQuietHost(0.002);
    s_rilenv = &kEnv;
    for (const RilModule *module : rilModules())
        for (const RequestRow &row : module->requests) g_rows.push_back(&row);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0 || g_rows.empty()) return 0;
    const RequestRow &row = *g_rows[data[0] % g_rows.size()];
    std::vector<std::pair<const std::uint8_t *, std::size_t>> answers;
    for (std::size_t start = 1; start <= size;) {
        const void *sep = std::memchr(data + start, 0xFF, size - start);
        const std::size_t end = sep != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t *>(sep) - data) : size;
        answers.emplace_back(data + start, end - start);
        start = end + 1;
    }

    int sv[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    require(at_open(sv[0], onUnsolicited) == 0);
    std::thread modem([&answers, fd = sv[1]] {
        for (const auto &answer : answers) {
            if (!readCommand(fd)) break;
            writeAll(fd, answer.first, answer.second);
        }
        ::shutdown(fd, SHUT_WR);
    });

    sState.store(RADIO_STATE_SIM_READY);
    int token = 0;
    g_token = &token;
    g_request = row.request;
    g_completions = 0;
    if (row.codedHandler != nullptr)
        row.codedHandler(row.request, nullptr, 0, &token);
    else
        row.handler(nullptr, 0, &token);
    require(g_completions == 1);

    at_close();
    ::shutdown(sv[1], SHUT_RDWR); /* a modem still waiting for a command reads the end */
    modem.join();
    ::close(sv[1]);
    /* The reader thread is detached: let it finish so that no run overlaps the next one. */
    while (at_test_running_readers() != 0) ::usleep(20);
    return 0;
}

/*
 * The request handlers and the event thread's other work reading the modem's answers: one
 * handler of the modules' tables runs as the daemon would call it for a request without data
 * (the queries: SIM status, registration, operator, signal, call list, identities, message
 * centre, broadcast settings, ...), or one of a few requests with fixed data (call waiting and
 * forwarding queries, a facility lock query, SIM IO of a plain file and of the phonebook), or
 * one of the steps and timed callbacks that read answers (the unread message sweep, a message
 * read-out, the PIN and PUK counters, the SIM state, the phonebook's capability, the data call
 * list, the restricted state, the SIM-ready steps). A modem on the far side of a socket pair
 * answers each command it reads with the next piece of the input, then hangs up; unsolicited
 * lines among the answers go to the modules' routes. A request must be completed exactly once
 * before its handler returns, with a response whose bytes (and strings, for the string
 * responses) are readable. Input: one byte choosing the work, then the answers, separated by
 * 0xFF bytes.
 */
#include "atchannel.h"
#include "fuzz_host.h"
#include "network.h"
#include "network_data.h"
#include "ril_common.h"
#include "sim.h"
#include "sms.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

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

const RIL_Env kEnv = {onRequestComplete, onUnsolicitedResponse, fuzzNoTimedCallback};

std::vector<const RequestRow *> g_rows;

const RequestRow *rowOf(int request)
{
    for (const RequestRow *row : g_rows)
        if (row->request == request) return row;
    std::abort();
}

void call(int request, void *data, size_t datalen, RIL_Token t)
{
    const RequestRow *row = rowOf(request);
    g_request = request;
    if (row->codedHandler != nullptr)
        row->codedHandler(request, data, datalen, t);
    else
        row->handler(data, datalen, t);
}

void simIo(int command, int fileid, int p1, int p3, RIL_Token t)
{
    char path[] = "3F007F10";
    RIL_SIM_IO io{command, fileid, path, p1, 4, p3, nullptr, nullptr};
    call(RIL_REQUEST_SIM_IO, &io, sizeof io, t);
}

/* Work besides the requests without data; `completes` when it completes its token. */
struct Work {
    void (*run)(RIL_Token t);
    bool completes;
};

const Work kWork[] = {
    {[](RIL_Token t) {
         int serviceClass = 1;
         call(RIL_REQUEST_QUERY_CALL_WAITING, &serviceClass, sizeof serviceClass, t);
     },
     true},
    {[](RIL_Token t) {
         char number[] = "";
         RIL_CallForwardInfo info{2, 0, 1, 129, number, 0};
         call(RIL_REQUEST_QUERY_CALL_FORWARD_STATUS, &info, sizeof info, t);
     },
     true},
    {[](RIL_Token t) {
         char facility[] = "SC", password[] = "", serviceClass[] = "7";
         char *strings[] = {facility, password, serviceClass};
         call(RIL_REQUEST_QUERY_FACILITY_LOCK, strings, sizeof strings, t);
     },
     true},
    {[](RIL_Token t) { simIo(0xB0, 0x6FAD, 0, 4, t); }, true},  /* READ BINARY of EF_AD */
    {[](RIL_Token t) { simIo(0xC0, 0x6F3A, 0, 15, t); }, true}, /* GET RESPONSE of EF_ADN */
    {[](RIL_Token t) { simIo(0xB2, 0x6F3A, 1, 28, t); }, true}, /* READ RECORD 1 of EF_ADN */
    {[](RIL_Token t) { (void)getPbInfoWithCpbr(t); }, true},
    {[](RIL_Token t) { (void)readPbWithCpbr(1, t); }, true},
    {[](RIL_Token) { (void)GetUnreadSms(); }, false},
    {[](RIL_Token) {
         /* The announcement queues the read; the timed callback it asks for runs here. */
         onNewSmsNotification("+CMTI: \"ME\",3");
         receiveSMS(nullptr);
     },
     false},
    {[](RIL_Token) {
         int puk = 0, pin = 0;
         (void)GetPinPukRetryNumbers(&puk, &pin);
     },
     false},
    {[](RIL_Token) { (void)getSIMStatus(); }, false},
    {[](RIL_Token) { (void)isRadioOn(); }, false},
    {[](RIL_Token) { (void)judgeSupportJcpbr(); }, false},
    {[](RIL_Token) { onDataCallListChanged(nullptr); }, false},
    {[](RIL_Token) { unsolRestrictedStateChanged(); }, false},
    {[](RIL_Token) { setSMSInit(); }, false},
    {[](RIL_Token) { setSTKInit(); }, false},
};
constexpr size_t kWorkCount = sizeof kWork / sizeof kWork[0];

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
    /* The requests without data first, then the other work; larger values wrap to a request. */
    const size_t choice = data[0];
    const Work *work = choice >= g_rows.size() && choice - g_rows.size() < kWorkCount ? &kWork[choice - g_rows.size()]
                                                                                      : nullptr;
    const RequestRow &row = *g_rows[choice % g_rows.size()];
    const FuzzAnswers answers = splitAnswers(data + 1, data + size);
    const FuzzModemPair pair([&answers](int fd) {
        for (const auto &answer : answers) {
            if (!readCommand(fd)) break;
            writeAll(fd, answer.first, answer.second);
        }
        ::shutdown(fd, SHUT_WR);
    });

    sState.store(RADIO_STATE_SIM_READY);
    int token = 0;
    g_token = &token;
    g_completions = 0;
    if (work != nullptr) {
        work->run(&token);
        require(g_completions == (work->completes ? 1 : 0));
    } else {
        call(row.request, nullptr, 0, &token);
        require(g_completions == 1);
    }
    return 0;
}

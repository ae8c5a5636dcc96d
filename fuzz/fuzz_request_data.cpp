/*
 * Every request handler with arbitrary data of its request's shape, built from JSON the way the
 * radio daemon builds it for its clients, against a modem on a socket pair that answers each
 * command with the next piece of the input and then hangs up. Whatever the data:
 *  - the request is completed exactly once before the handler returns;
 *  - the response, and every unsolicited report meanwhile, fits the shape the daemon decodes it
 *    by (the daemon's own reading finds no fault in it);
 *  - every command line the library writes is one AT command (or, after a prompt, a PDU) with no
 *    control character in it: no request text can add a line or a command.
 * Input: one byte choosing the request, the JSON of its data up to a 0xFF byte, then the
 * answers, separated by 0xFF bytes.
 */
#include "atchannel.h"
#include "fuzz_host.h"
#include "ril_common.h"
#include "ril_marshal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using rilmarshal::Json;

void require(bool ok)
{
    if (!ok) std::abort();
}

int g_completions = 0;
RIL_Token g_token = nullptr;
const rilmarshal::RequestShape *g_shape = nullptr;

void onRequestComplete(RIL_Token t, RIL_Errno, void *response, size_t responselen)
{
    require(t == g_token);
    ++g_completions;
    require(rilmarshal::decode(g_shape->response, response, responselen).problem.empty());
}

void onUnsolicitedResponse(int code, const void *data, size_t datalen)
{
    rilmarshal::Shape shape = rilmarshal::Shape::Raw;
    require(rilmarshal::find_unsol(code, &shape));
    require(rilmarshal::decode(shape, data, datalen).problem.empty());
}

const RIL_Env kEnv = {onRequestComplete, onUnsolicitedResponse, fuzzNoTimedCallback};

std::vector<const RequestRow *> g_rows;

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/* One command as the library wrote it, without its terminator: "AT" and printable text, or a
 * PDU in hex after a prompt. */
void checkCommand(const std::string &command, bool pdu)
{
    if (pdu) {
        for (char c : command) require(isHex(c));
        return;
    }
    require(command.compare(0, 2, "AT") == 0);
    for (unsigned char c : command) require(c >= 0x20 && c != 0x7f);
}

/* Reads commands until the channel ends; answers the first ones with the input's answers. */
void playModem(int fd, const FuzzAnswers &answers)
{
    if (answers.empty()) ::shutdown(fd, SHUT_WR);
    std::string command;
    std::size_t next = 0;
    char c;
    while (::read(fd, &c, 1) == 1) {
        if (c != '\r' && c != 0x1a) {
            command += c;
            continue;
        }
        checkCommand(command, c == 0x1a);
        command.clear();
        if (next < answers.size()) {
            writeAll(fd, answers[next].first, answers[next].second);
            if (++next == answers.size()) ::shutdown(fd, SHUT_WR);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* A command whose answer never comes ends after 20 ms. */
    fuzzQuietHost(0.002);
    s_rilenv = &kEnv;
    for (const RilModule *module : rilModules())
        for (const RequestRow &row : module->requests)
            if (rilmarshal::find_request(row.request) != nullptr) g_rows.push_back(&row);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0 || g_rows.empty()) return 0;
    const RequestRow &row = *g_rows[data[0] % g_rows.size()];
    const rilmarshal::RequestShape &shape = *rilmarshal::find_request(row.request);

    const auto *end = data + size;
    const auto *jsonEnd = static_cast<const std::uint8_t *>(std::memchr(data + 1, 0xFF, size - 1));
    if (jsonEnd == nullptr) jsonEnd = end;
    const Json json = Json::parse(data + 1, jsonEnd, nullptr, false);
    if (json.is_discarded()) return 0;
    std::string error;
    const std::unique_ptr<rilmarshal::NativeRequest> request = rilmarshal::encode_request(shape, json, error);
    if (request == nullptr) return 0;

    const FuzzAnswers answers = jsonEnd == end ? FuzzAnswers{} : splitAnswers(jsonEnd + 1, end);
    const FuzzModemPair pair([&answers](int fd) { playModem(fd, answers); });

    sState.store(RADIO_STATE_SIM_READY);
    int token = 0;
    g_token = &token;
    g_shape = &shape;
    g_completions = 0;
    if (row.codedHandler != nullptr)
        row.codedHandler(row.request, request->data(), request->length(), &token);
    else
        row.handler(request->data(), request->length(), &token);
    require(g_completions == 1);
    return 0;
}

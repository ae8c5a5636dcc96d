/*
 * The library's face towards the radio daemon: the entry point, the four small callbacks, the
 * request dispatcher with its radio-state gate, the start-up product probe, the modem
 * connection loop, the initialisation sequence, the radio and SIM state, and the router for
 * unsolicited lines.
 */
#include "at_secrets.h"
#include "atchannel.h"
#include "ril_common.h"
#include "runtime.h"
#include "sim.h"
#include "sms.h"

#include <platform/clock.h>
#include <platform/device_root.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

/* ------------------------------------------------------------------ shared state */

const struct RIL_Env *s_rilenv = nullptr;

const struct timeval TIMEVAL_SIMPOLL = {1, 0};
const struct timeval TIMEVAL_STK_DELAY = {1, 0};
const struct timeval TIMEVAL_CALLSTATEPOLL = {0, 500000};
struct timeval TIMEVAL_DELAYINIT = {15, 0};

std::atomic<RIL_RadioState> sState{RADIO_STATE_UNAVAILABLE};

char s_device_path[PROPERTY_VALUE_MAX];
char s_data_device_path[PROPERTY_VALUE_MAX];

/* Never destroyed: the connection loop, a detached thread, may still wait on them while the
 * process exits, and destroying a condition variable with a waiter blocks for ever. */
std::mutex &s_state_mutex = *new std::mutex;
std::condition_variable &s_state_cond = *new std::condition_variable;
/* 0 from the opening of a channel until the time-out path closes it. Written before the
 * broadcast under s_state_mutex that makes it visible to waitForClose. */
std::atomic<int> s_closed{0};

namespace {

constexpr const char *kVersion = "RIL_OMBRIX_W_A1V2.3.1B07_20121109";
constexpr const char *kVendorId = "3d41";
constexpr const char *kUsbDevicesDir = "/sys/bus/usb/devices";
/* Pause between two rounds of the start-up probe while no modem of the maker is attached:
 * short enough that the daemon continues promptly once one appears, long enough that waiting
 * for an absent modem costs next to no CPU. */
constexpr std::uint64_t kNoModemPauseUs = 200000;
/* Time a modem reset takes to remove and bring back the device after a time-out close. */
constexpr std::uint64_t kResetSettlePauseUs = 10000000;
/* Pause before trying again a port that could be opened but not set up. */
constexpr std::uint64_t kReopenPauseUs = 1000000;

} // namespace

/* ------------------------------------------------------------------ start-up probe */

int my_readfile(const char *pathname, char *buffer)
{
    if (buffer == nullptr) {
        RLOGW("malloc err");
        return 0;
    }
    if (pathname == nullptr) return 0;
    int fd = open(pathname, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        RLOGD("open %s err\n", pathname);
        return 0;
    }
    ssize_t n;
    do {
        n = read(fd, buffer, 6);
    } while (n < 0 && errno == EINTR);
    close(fd);
    return 1;
}

DIR *my_opendir(const char *mydir)
{
    DIR *d = opendir(mydir);
    if (d == nullptr) RLOGE("open dir err\n");
    return d;
}

namespace {

/* d_type is not filled in by every file system; fall back to lstat then. */
unsigned char entry_type(const std::string &dir, const dirent *e)
{
    if (e->d_type != DT_UNKNOWN) return e->d_type;
    struct stat st{};
    if (lstat((dir + "/" + e->d_name).c_str(), &st) != 0) return DT_UNKNOWN;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISLNK(st.st_mode)) return DT_LNK;
    return DT_REG;
}

/* A property value read as a decimal number, like atoi but without overflow: a value that is
 * not a number gives 0, one out of range the nearest int. */
int decimalValue(const char *text)
{
    const long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

} // namespace

/* Writes the idProduct of the last device of vendor `vid` under `dir` into `pid` (as read:
 * four hex digits and a newline, not terminated); leaves `pid` untouched when there is none,
 * and when a listing failed part way (the round is then lost, not "no modem"). */
int get_pid(const char *dir, const char *vid, char *pid)
{
    /* RIL_Init repeats the probe while no modem of the maker is attached: entries of other
     * vendors and interfaces are remembered (UsbEntryCache), so a round costs one listing of
     * the directory however many devices the bus holds. */
    static std::mutex &probeLock = *new std::mutex;
    static UsbEntryCache &passedOver = *new UsbEntryCache;
    std::lock_guard<std::mutex> probe(probeLock);
    char vendor[6];
    char product[6];
    std::memcpy(product, pid, sizeof product); /* what is left when no device matches */
    int listError = 0;
    DirHandle top(my_opendir(dir));
    if (!top) return 1;
    /* What is remembered depends on the vendor looked for as well. */
    passedOver.beginRound((std::string(dir) + '\n' + std::string(vid, strnlen(vid, 4))).c_str(), top.get());
    while (dirent *e = nextEntry(top.get(), listError)) {
        if (isDotEntry(e->d_name)) continue;
        unsigned char type = entry_type(dir, e);
        if (type != DT_DIR && type != DT_LNK) continue;
        if (passedOver.find(e) != nullptr) continue;
        /* Each device's vendor is its own: one whose file cannot be read must not pass for
         * the device before it. */
        std::memset(vendor, 0, sizeof vendor);
        std::string device = std::string(dir) + "/" + e->d_name;
        DirHandle dev(my_opendir(device.c_str()));
        if (!dev) continue;
        bool vendorRead = false, matched = false;
        while (dirent *f = nextEntry(dev.get(), listError)) {
            if (std::strcmp(f->d_name, "idVendor") != 0) continue;
            unsigned char ftype = entry_type(device, f);
            if (ftype == DT_DIR || ftype == DT_LNK) continue;
            vendorRead = my_readfile((device + "/idVendor").c_str(), vendor) == 1;
            matched = std::strncmp(vendor, vid, 4) == 0;
            if (matched) my_readfile((device + "/idProduct").c_str(), product);
        }
        if (listError != 0) break;
        /* Only what cannot change while the entry exists: an interface never gets ID files, a
         * device's vendor stays; a device still being added is read again next round. */
        if (!vendorRead && isUsbInterfaceEntry(e->d_name)) passedOver.store(e, "");
        if (vendorRead && !matched) passedOver.store(e, std::string(vendor, sizeof vendor));
    }
    if (listError != 0) {
        RLOGE("[init] listing %s failed: %s", dir, std::strerror(listError));
        return -1;
    }
    passedOver.endRound();
    std::memcpy(pid, product, sizeof product);
    return 1;
}

/* ------------------------------------------------------------------ radio state and SIM status */

namespace {

/* Card application rows, indexed by SIM_Status. */
const RIL_AppStatus app_status_array[] = {
    /* SIM_ABSENT */
    {RIL_APPTYPE_UNKNOWN, RIL_APPSTATE_UNKNOWN, RIL_PERSOSUBSTATE_UNKNOWN, nullptr, nullptr, 0,
     RIL_PINSTATE_UNKNOWN, RIL_PINSTATE_UNKNOWN},
    /* SIM_NOT_READY */
    {RIL_APPTYPE_SIM, RIL_APPSTATE_DETECTED, RIL_PERSOSUBSTATE_UNKNOWN, nullptr, nullptr, 0, RIL_PINSTATE_UNKNOWN,
     RIL_PINSTATE_UNKNOWN},
    /* SIM_READY */
    {RIL_APPTYPE_SIM, RIL_APPSTATE_READY, RIL_PERSOSUBSTATE_READY, nullptr, nullptr, 0, RIL_PINSTATE_UNKNOWN,
     RIL_PINSTATE_UNKNOWN},
    /* SIM_PIN */
    {RIL_APPTYPE_SIM, RIL_APPSTATE_PIN, RIL_PERSOSUBSTATE_UNKNOWN, nullptr, nullptr, 0,
     RIL_PINSTATE_ENABLED_NOT_VERIFIED, RIL_PINSTATE_UNKNOWN},
    /* SIM_PUK */
    {RIL_APPTYPE_SIM, RIL_APPSTATE_PUK, RIL_PERSOSUBSTATE_UNKNOWN, nullptr, nullptr, 0, RIL_PINSTATE_ENABLED_BLOCKED,
     RIL_PINSTATE_UNKNOWN},
    /* SIM_NETWORK_PERSONALIZATION */
    {RIL_APPTYPE_SIM, RIL_APPSTATE_SUBSCRIPTION_PERSO, RIL_PERSOSUBSTATE_SIM_NETWORK, nullptr, nullptr, 0,
     RIL_PINSTATE_ENABLED_NOT_VERIFIED, RIL_PINSTATE_UNKNOWN},
};

/* One attempt and this many more for switching the radio off. */
constexpr int set_power_retry_times = 3;

void onSIMReady();
void pollSIMState(void *param);

void onRadioPowerOn()
{
    RLOGD("******** Enter onRadioPowerOn() ********");
    pollSIMState(nullptr);
}

} // namespace

void setRadioState(RIL_RadioState newState)
{
    RLOGD("[init] Enter setRadioState() ");
    RIL_RadioState oldState;
    RIL_RadioState stored;
    {
        std::lock_guard<std::mutex> lock(s_state_mutex);
        oldState = sState.load();
        const bool closed = s_closed.load() != 0;
        if (closed) newState = RADIO_STATE_UNAVAILABLE;
        /* While closed the broadcast is what wakes the connection loop, even without a change. */
        if (newState != oldState || closed) {
            sState.store(newState);
            s_state_cond.notify_all();
        }
        stored = sState.load();
    }
    if (stored == oldState) return;
    dropPbReadAhead(true); /* the card, or its phonebook, may have changed */
    RIL_onUnsolicitedResponse(RIL_UNSOL_RESPONSE_RADIO_STATE_CHANGED, nullptr, 0);
    if (stored == RADIO_STATE_SIM_READY)
        onSIMReady();
    else if (stored == RADIO_STATE_SIM_NOT_READY)
        onRadioPowerOn();
}

SIM_Status getSIMStatus(bool *unanswered)
{
    RLOGD("[init] Enter getSIMStatus()");
    if (unanswered != nullptr) *unanswered = false;
    const RIL_RadioState state = sState.load();
    if (state == RADIO_STATE_OFF || state == RADIO_STATE_UNAVAILABLE) return SIM_NOT_READY;

    ATResponseHandle resp;
    const int err = at_send_command_singleline("AT+CPIN?", "+CPIN:", resp.out());
    if (err != 0) {
        if (unanswered != nullptr) *unanswered = at_unanswered(err);
        return SIM_NOT_READY;
    }
    if (!resp.ok()) {
        /* 27.007 §9.2: 10 SIM not inserted (13, SIM failure, is decoded as 10 too). */
        return at_get_cme_error(resp.get()) == CME_SIM_NOT_INSERTED ? SIM_ABSENT : SIM_NOT_READY;
    }
    char *line = resp->p_intermediates->line;
    char *cpinResult = nullptr;
    if (at_tok_start(&line) < 0 || at_tok_nextstr(&line, &cpinResult) < 0) return SIM_NOT_READY;

    struct CpinRow {
        const char *code;
        SIM_Status status;
    };
    static const CpinRow kCpinTable[] = {
        {"SIM PIN", SIM_PIN},
        {"SIM PUK", SIM_PUK},
        {"PH-NET PIN", SIM_NETWORK_PERSONALIZATION},
        {"READY", SIM_READY},
    };
    for (const CpinRow &row : kCpinTable)
        if (std::strcmp(cpinResult, row.code) == 0) return row.status;
    /* Lock types the library does not handle count as absent. */
    return SIM_ABSENT;
}

namespace {

void pollSIMState(void *)
{
    RLOGD("[init] Enter pollSIMState()");
    if (sState.load() != RADIO_STATE_SIM_NOT_READY) return;
    switch (getSIMStatus()) {
    case SIM_NOT_READY:
        RIL_requestTimedCallback(pollSIMState, nullptr, &TIMEVAL_SIMPOLL);
        return;
    case SIM_READY:
        setRadioState(RADIO_STATE_SIM_READY);
        return;
    default:
        setRadioState(RADIO_STATE_SIM_LOCKED_OR_ABSENT);
        return;
    }
}

/* -1 when the modem left the card's state unanswered: the daemon is not shown a card that
 * nobody asked. */
int getCardStatus(RIL_CardStatus **pp_card_status)
{
    RLOGD("[init] Enter getCardStatus()");
    bool unanswered = false;
    const SIM_Status sim_status = getSIMStatus(&unanswered);
    if (unanswered) return -1;
    auto *p_card_status = new RIL_CardStatus{};
    const bool absent = sim_status == SIM_ABSENT;
    p_card_status->card_state = absent ? RIL_CARDSTATE_ABSENT : RIL_CARDSTATE_PRESENT;
    p_card_status->universal_pin_state = RIL_PINSTATE_UNKNOWN;
    p_card_status->gsm_umts_subscription_app_index = RIL_CARD_MAX_APPS;
    p_card_status->cdma_subscription_app_index = RIL_CARD_MAX_APPS;
    p_card_status->num_applications = 0;
    RLOGD("query sim type in fuction queryCardType() = %d, is sim ", 0);
    for (RIL_AppStatus &app : p_card_status->applications) app = app_status_array[SIM_ABSENT];
    if (!absent) {
        p_card_status->num_applications = 1;
        p_card_status->gsm_umts_subscription_app_index = 0;
        p_card_status->applications[0] = app_status_array[sim_status];
    }
    *pp_card_status = p_card_status;
    return 0;
}

void freeCardStatus(RIL_CardStatus *p_card_status)
{
    RLOGD("[init] Enter freeCardStatus()");
    delete p_card_status;
}

void requestGetSimStatus(void *, size_t, RIL_Token t)
{
    RIL_CardStatus *p_card_status = nullptr;
    if (getCardStatus(&p_card_status) < 0) {
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    RLOGD("[init] Enter requestGetSimStatus()");
    RIL_onRequestComplete(t, RIL_E_SUCCESS, p_card_status, sizeof(*p_card_status));
    freeCardStatus(p_card_status);
}

} // namespace

int isRadioOn()
{
    RLOGD("[init] Enter isRadioOn()");
    ATResponseHandle resp;
    if (at_send_command_singleline("AT+CFUN?", "+CFUN:", resp.out()) < 0 || !resp.ok()) return -1;
    char *line = resp->p_intermediates->line;
    char on = 0;
    if (at_tok_start(&line) < 0 || at_tok_nextbool(&line, &on) < 0) return -1;
    return on;
}

namespace {

void requestRadioPower(void *data, size_t datalen, RIL_Token t)
{
    RLOGD("[init] Enter requestRadioPower()");
    if (data == nullptr || datalen < sizeof(int)) {
        RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
        return;
    }
    const int onOff = static_cast<int *>(data)[0];
    ATResponseHandle resp;

    if (onOff == 0) {
        if (sState.load() == RADIO_STATE_OFF) {
            RIL_onRequestComplete(t, RIL_E_SUCCESS, nullptr, 0);
            return;
        }
        bool off = false;
        for (int attempt = 0; attempt <= set_power_retry_times && !off; ++attempt)
            off = at_send_command("AT+CFUN=4", resp.out()) == 0 && resp.ok();
        if (!off) {
            RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
            return;
        }
        setRadioState(RADIO_STATE_OFF);
    } else if (onOff > 0 && sState.load() == RADIO_STATE_OFF) {
        const int err = at_send_command("AT+CFUN=1", resp.out());
        /* Some firmware rejects AT+CFUN=1 while already switching on; ask what it did. */
        if ((err < 0 || !resp.ok()) && isRadioOn() != 1) {
            RIL_onRequestComplete(t, RIL_E_GENERIC_FAILURE, nullptr, 0);
            return;
        }
        setRadioState(RADIO_STATE_SIM_NOT_READY);
    }
    RIL_onRequestComplete(t, RIL_E_SUCCESS, nullptr, 0);
}

/* ------------------------------------------------------------------ initialisation sequence */

struct InitCommand {
    const char *command;
    const char *fallback; /* sent instead when the modem rejects the command */
};

/* V.250 and 27.007 / 27.005 configuration the rest of the library relies on. */
const InitCommand kInitCommands[] = {
    {"AT", nullptr},
    {"ATE0Q0V1", nullptr},      /* echo off, result codes on, verbose */
    {"ATS0=0", nullptr},        /* no automatic answering */
    {"AT+CMEE=1", nullptr},     /* numeric +CME ERROR: codes */
    {"AT+CREG=2", "AT+CREG=1"}, /* registration reports, with location when supported */
    {"AT+CGREG=1", nullptr},    /* packet domain registration reports */
    {"AT+CCWA=1", nullptr},     /* call waiting notifications */
    {"AT+CMOD=0", nullptr},     /* single call mode */
    {"AT+CMUT=0", nullptr},     /* microphone not muted */
    {"AT+CSSN=0,1", nullptr},   /* unsolicited supplementary service notifications */
    {"AT+COLP=0", nullptr},     /* no connected line presentation */
    {"AT+CUSD=1", nullptr},     /* USSD results as unsolicited lines */
    {"AT+CGEREP=1,0", nullptr}, /* packet domain events */
    {"AT+CMGF=0", nullptr},     /* messages in PDU mode */
    {"AT+JSTM", nullptr},       /* toolkit main menu; its +JSTM: line arrives as unsolicited */
};

void recordHandshake(bool succeeded)
{
    if (succeeded) {
        ril_property_set("ril.reset.rild", "0");
        ril_property_set("ril.modem.reset.rild.times", "0");
        return;
    }
    RLOGD("[init]AT handshake failed,restart rild");
    char value[PROPERTY_VALUE_MAX];
    property_get("ril.modem.reset.rild.times", value, "0");
    const int times = decimalValue(value);
    /* Three daemon restarts did not bring the modem back: ask for a modem reset instead. */
    if (times > 2) {
        ril_property_set("ril.reset.modem", "1");
        return;
    }
    char str_rild_reset_times[PROPERTY_VALUE_MAX];
    std::snprintf(str_rild_reset_times, sizeof str_rild_reset_times, "%d", times + 1);
    RLOGD("str_rild_reset_times = %s", str_rild_reset_times);
    ril_property_set("ril.modem.reset.rild.times", str_rild_reset_times);
    ril_property_set("ril.reset.rild", "1");
}

} // namespace

void initializeCallback(void *)
{
    RLOGD("[init]Enter initializeCallback()");
    dropPbReadAhead(true); /* a channel opened anew may reach another modem */
    setRadioState(RADIO_STATE_OFF);

    recordHandshake(at_handshake() == 0);

    for (const InitCommand &c : kInitCommands) {
        if (c.fallback == nullptr) {
            at_send_command(c.command, nullptr);
            continue;
        }
        ATResponseHandle resp;
        if (at_send_command(c.command, resp.out()) < 0 || !resp.ok()) at_send_command(c.fallback, nullptr);
    }
    RLOGD("[STK]initializeCallback: send command< AT+JSTM>");

    if (isRadioOn() > 0) setRadioState(RADIO_STATE_SIM_NOT_READY);
}

namespace {

void setTimeInit()
{
    ATResponseHandle resp;
    if (at_send_command("AT+CTZR=1", resp.out()) < 0 || !resp.ok()) RLOGD("[TIME]Set time zone update (CTZR) filed!");
    if (at_send_command("AT+CTZU=1", resp.out()) < 0 || !resp.ok()) RLOGD("[TIME]Set time auto update (CTZU) filed!");
}

/* Run in this order when the SIM becomes ready: the toolkit menu first, so that the daemon shows
 * it while the rest is configured. */
void (*const kSimReadySteps[])() = {
    setSTKInit,
    setTimeInit,
    setSMSInit,
    setAudioChannel,
    setRILLockInit,
};

void onSIMReady()
{
    RLOGD("[init] Enter onSIMReady()");
    for (void (*step)() : kSimReadySteps) step();
}

/* ------------------------------------------------------------------ unsolicited line router */

/* The modem's network time text reaches the daemon unchanged. */
void reportNetworkTime(const char *s, const char *)
{
    std::string copy(s);
    char *line = copy.data();
    char *response = nullptr;
    if (at_tok_start(&line) < 0 || at_tok_nextstr(&line, &response) < 0) {
        RLOGE("invalid NITZ line %s\n", s);
        return;
    }
    RIL_onUnsolicitedResponse(RIL_UNSOL_NITZ_TIME_RECEIVED, response, std::strlen(response));
}

void requestResetRadio(void *, size_t, RIL_Token t)
{
    ril_property_set("ril.reset.modem", "1");
    setRadioState(RADIO_STATE_UNAVAILABLE);
    RIL_onRequestComplete(t, RIL_E_SUCCESS, nullptr, 0);
}

/* The daemon copies the response before the call returns, so the request's own bytes can be
 * handed back. */
void requestOemHookRaw(void *data, size_t datalen, RIL_Token t)
{
    RIL_onRequestComplete(t, RIL_E_SUCCESS, data, datalen);
}

void requestReportStkServiceIsRunning(void *, size_t, RIL_Token t)
{
    RLOGD("[STK]Enter RIL_REQUEST_REPORT_STK_SERVICE_IS_RUNNING");
    RIL_onRequestComplete(t, RIL_E_SUCCESS, nullptr, 0);
}

/* The requests and lines this file serves itself. */
const RequestRow kCoreRequests[] = {
    {RIL_REQUEST_GET_SIM_STATUS, requestGetSimStatus},
    {RIL_REQUEST_RADIO_POWER, requestRadioPower},
    {RIL_REQUEST_RESET_RADIO, requestResetRadio},
    {RIL_REQUEST_OEM_HOOK_RAW, requestOemHookRaw},
    {RIL_REQUEST_REPORT_STK_SERVICE_IS_RUNNING, requestReportStkServiceIsRunning},
};

const UnsolRoute kCoreRoutes[] = {
    {"%CTZV:", reportNetworkTime},
};

const RilModule s_core_module = {"reference-ril", rowsOf(kCoreRequests), rowsOf(kCoreRoutes)};

/* The dispatcher and the router look in this order; no route prefix is the start of another's,
 * so a line meets at most one route and the order does not change where it goes. */
const RilModule *const kModules[] = {
    &s_core_module, &voice_module, &network_module, &network_data_module, &sms_module, &other_function_module,
    &sim_module, &other_function_clip_module, &other_function_identity_module,
};

} // namespace

RowList<const RilModule *> rilModules()
{
    return rowsOf(kModules);
}

namespace {

const UnsolRoute *findRoute(const char *line)
{
    for (const RilModule *module : kModules)
        for (const UnsolRoute &route : module->routes)
            if (strStartsWith(line, route.prefix)) return &route;
    return nullptr;
}

/* Runs where the modem's lines are sorted (the channel's reader thread, or a sender reading its
 * answer) with the channel's command lock held: it must not send commands. */
void onUnsolicited(const char *s, const char *sms_pdu)
{
    RLOGD("******** Enter onUnsolicited() ********");
    if (sState.load() == RADIO_STATE_UNAVAILABLE) {
        RLOGI("it is exit onunsolicited because RADIO_STATE_UNAVAILABLE");
        return;
    }
    const UnsolRoute *route = findRoute(s);
    std::string scratch;
    if (route == nullptr)
        /* A modem that still echoes repeats commands, PIN entry included: mask before logging. */
        RLOGE("[UNSOL] Got a response no one expected: %s \n", at_loggable(s, scratch));
    else
        route->action(s, sms_pdu);
    RLOGD("******** Leave onUnsolicited() ********");
}

/* ------------------------------------------------------------------ connection loop */

bool pathExists(const char *device_path)
{
    struct stat st{};
    return device_path[0] != '\0' && stat(platform_path(device_path).c_str(), &st) == 0;
}


} // namespace

int setUartPara(int fd)
{
    RLOGD("Set Uart Param fd:%d", fd);
    struct termios options{};
    if (tcgetattr(fd, &options) != 0) return -1;
    options.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    options.c_cflag &= ~(CBAUD | CSIZE | CSTOPB | CREAD | PARENB | CLOCAL | CRTSCTS);
    options.c_cflag |= B115200 | CS8 | CREAD | CLOCAL;
    cfsetispeed(&options, B115200);
    cfsetospeed(&options, B115200);
    return tcsetattr(fd, TCSANOW, &options);
}

void waitForClose()
{
    RLOGD("[init] Enter waitForClose()");
    std::unique_lock<std::mutex> lock(s_state_mutex);
    s_state_cond.wait(lock, [] { return s_closed.load() != 0; });
}

void onATTimeout()
{
    RLOGD("[init] Enter onATTimeout()");
    RLOGW("AT channel timeout; closing\n");
    at_close();
    s_closed = 1;
    ril_property_set("ril.reset.modem", "1");
    setRadioState(RADIO_STATE_UNAVAILABLE);
}

namespace {

void reportModemLost(void *)
{
    setRadioState(RADIO_STATE_UNAVAILABLE);
}

} // namespace

void onATReaderClosed()
{
    RLOGW("AT channel closed\n");
    /* Until the process ends the daemon still takes requests: it must see the radio gone, not
     * a state whose commands can no longer reach a modem. The state changes on the event
     * thread, once the request that met the close has been completed. */
    static const struct timeval kNow = {0, 0};
    RIL_requestTimedCallback(reportModemLost, nullptr, &kNow);
    platform_sleep_us(2000000);
    /* The platform restarts the daemon, and the new instance finds the modem afresh. Static
     * destructors are skipped: other threads still use the library's state. */
#if defined(__SANITIZE_ADDRESS__)
    /* _exit runs no exit handler, so a leak-checking build checks here what the lost modem
     * left behind (the runtime ends the process itself when it finds a leak). */
    __lsan_do_leak_check();
#endif
    _exit(-1);
}

namespace {

/* Reads "gsm.ril.delay" (seconds before the initialisation, a non-number counts as 0) and
 * marks the APN type; a delay above 120 s counts as 0. */
int initDelaySeconds()
{
    char value[PROPERTY_VALUE_MAX];
    property_get("gsm.ril.delay", value, "15");
    int delay = decimalValue(value);
    ril_property_set("ril.apn.type", "default");
    if (delay > 120) {
        RLOGW("Should not delay RIL init too long (%d seconds). Please set %s properly", delay, "gsm.ril.delay");
        delay = 0;
    }
    return delay;
}

class FdCloser {
  public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser()
    {
        if (fd_ >= 0) close(fd_);
    }
    FdCloser(const FdCloser &) = delete;
    FdCloser &operator=(const FdCloser &) = delete;
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

void mainLoop()
{
    RLOGI("OMBRIX test is begin.");
    RLOGD("******** Enter mainLoop() ********");
    at_set_on_reader_closed(onATReaderClosed);
    at_set_on_timeout(onATTimeout);

    for (;;) {
        modem_3g_device *device = Get_runtime_3g_device_port();
        if (device == nullptr) {
            /* No supported modem on the bus yet: look again shortly. */
            platform_sleep_us(kNoModemPauseUs);
            continue;
        }
        if (pathExists(device->deviceport)) {
            /* A set "ril.serial.device.path" overrides the discovered AT port. */
            s_device_path[0] = '\0';
            property_get("ril.serial.device.path", s_device_path, device->deviceport);
        }
        if (!pathExists(device->dataport)) {
            RLOGE("[init]Can't find data chanel device - %s. retrying...", s_data_device_path);
            platform_sleep_us(1000000);
            continue;
        }
        copyPath(s_data_device_path, sizeof s_data_device_path, device->dataport);
        std::memset(device->deviceport, 0, sizeof device->deviceport);
        std::memset(device->dataport, 0, sizeof device->dataport);
        ril_property_set("ril.data.device.path", s_data_device_path);

        if (!pathExists(s_data_device_path)) {
            RLOGE("opening data channel device - %s. retrying...", s_data_device_path);
            platform_sleep_us(1000000);
            continue;
        }
        {
            FdCloser data(open(platform_path(s_data_device_path).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        }

        int fd = -1;
        if (pathExists(s_device_path)) {
            RLOGI("[init] AT Port is OK");
            fd = open(platform_path(s_device_path).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
        if (fd < 0) {
            RLOGE("[init]opening AT interface. retrying...");
            platform_sleep_us(10000000);
            continue;
        }
        FdCloser at(fd);

        /* A port that cannot be configured or served now (not a tty yet, a reader that cannot
         * start) is tried again from discovery on, as after a closed channel: ending the loop
         * would leave the radio unavailable for as long as the process lives. */
        const int ret = setUartPara(fd);
        if (ret < 0) {
            RLOGE("Fail to set UART parameters. tcsetattr return %d \n", ret);
            platform_sleep_us(kReopenPauseUs);
            continue;
        }

        s_closed = 0;
        const int err = at_open(fd, onUnsolicited);
        if (err < 0) {
            RLOGE("AT error %d on at_open\n", err);
            platform_sleep_us(kReopenPauseUs);
            continue;
        }
        at.release(); /* the channel owns the descriptor now; its time-out path closes it */

        const int delay = initDelaySeconds();
        TIMEVAL_DELAYINIT.tv_sec = delay;
        TIMEVAL_DELAYINIT.tv_usec = 0;
        RLOGI("Will delay RIL initialization for %d seconds", delay);
        RIL_requestTimedCallback(initializeCallback, nullptr, &TIMEVAL_DELAYINIT);

        platform_sleep_us(1000000);
        waitForClose();
        /* The close asked for a modem reset. Reopening at once would meet the modem going away
         * under the reset: a failed handshake, counted as the modem's, and a daemon restart.
         * While the reset runs, its kernel events end the process through the hot-plug
         * monitor; without them the port is opened again once the reset had its time. */
        platform_sleep_us(kResetSettlePauseUs);
        RLOGI("Re-opening after close");
    }
}

/* ------------------------------------------------------------------ dispatcher */

const RequestRow *findRequest(int request)
{
    for (const RilModule *module : kModules)
        for (const RequestRow &row : module->requests)
            if (row.request == request) return &row;
    return nullptr;
}

/* Requests answered while the radio is unavailable or off. */
bool passesGate(RIL_RadioState state, int request)
{
    switch (request) {
    case RIL_REQUEST_GET_SIM_STATUS:
    case RIL_REQUEST_GET_IMSI:
    case RIL_REQUEST_GET_IMEI:
    case RIL_REQUEST_GET_IMEISV:
        return true;
    case RIL_REQUEST_RADIO_POWER:
        return state != RADIO_STATE_UNAVAILABLE;
    default:
        return state != RADIO_STATE_UNAVAILABLE && state != RADIO_STATE_OFF;
    }
}

void onRequest(int request, void *data, size_t datalen, RIL_Token t)
{
    static unsigned long sn = 1;
    RLOGI("******** %3lu, onRequest(%d): %s ********", sn, request, requestToString(request));
    ++sn;

    if (!passesGate(sState.load(), request)) {
        RIL_onRequestComplete(t, RIL_E_RADIO_NOT_AVAILABLE, nullptr, 0);
        return;
    }
    const RequestRow *row = findRequest(request);
    if (row == nullptr) {
        RIL_onRequestComplete(t, RIL_E_REQUEST_NOT_SUPPORTED, nullptr, 0);
        return;
    }
    if (row->codedHandler != nullptr)
        row->codedHandler(request, data, datalen, t);
    else
        row->handler(data, datalen, t);
}

RIL_RadioState currentState()
{
    RLOGD("[init] Enter currentState()");
    return sState.load();
}

int onSupports(int)
{
    RLOGD("[init] Enter onSupports()");
    return 1;
}

void onCancel(RIL_Token)
{
    RLOGD("[init] Enter onCancel() ");
}

const char *getVersion()
{
    RLOGD("[init] Enter getVersion()");
    return kVersion;
}

const RIL_RadioFunctions s_callbacks = {
    RIL_VERSION, onRequest, currentState, onSupports, onCancel, getVersion,
};

struct DefaultPorts {
    const char *products[4];
    const char *atPort;
    const char *dataPort;
};

const DefaultPorts s_defaultPorts[] = {
    {{"b208", "b202", "b207", nullptr}, "/dev/ttyUSB2", "/dev/ttyUSB0"},
    {{"b205", nullptr, nullptr, nullptr}, "/dev/ttyUSB2", "/dev/ttyUSB4"},
    {{"b203", "b204", "b201", "b209"}, "/dev/ttyUSB1", "/dev/ttyUSB2"},
    {{"b206", nullptr, nullptr, nullptr}, "/dev/ttyUSB1", "/dev/ttyUSB3"},
};

pthread_t s_tid_checkppp;

/* The connection loop as a thread's start routine. */
void *mainLoopThread(void *)
{
    mainLoop();
    return nullptr;
}

/* Starts `start` as a detached thread; false (logged) when it could not be created. */
bool startDetached(pthread_t *tid, void *(*start)(void *), const char *what)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int err = pthread_create(tid, &attr, start, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) RLOGE("cannot start the %s: %s", what, std::strerror(err));
    return err == 0;
}

void chooseDefaultPorts(const char *pid)
{
    s_device_path[0] = '\0';
    s_data_device_path[0] = '\0';
    for (const DefaultPorts &row : s_defaultPorts) {
        for (const char *product : row.products) {
            if (product != nullptr && std::strncmp(pid, product, 4) == 0) {
                std::snprintf(s_device_path, sizeof s_device_path, "%s", row.atPort);
                std::snprintf(s_data_device_path, sizeof s_data_device_path, "%s", row.dataPort);
                return;
            }
        }
    }
}

} // namespace

extern "C" __attribute__((visibility("default"))) const RIL_RadioFunctions *
RIL_Init(const struct RIL_Env *env, int argc, char **argv)
{
    (void)argc;
    (void)argv;
    s_rilenv = env;
    /* Before the probe, so that modem changes during the wait for it are seen too. */
    start_uevent_monitor();

    RLOGI("OMBRIX test: enter ril_init");
    RLOGD("******** Enter RIL_Init() ********");

    /* RIL_Init does not return before a product of the maker is on the bus: the default
     * ports depend on it. */
    char pid[7] = "000000";
    const std::string usbDevices = platform_path(kUsbDevicesDir);
    for (;;) {
        get_pid(usbDevices.c_str(), kVendorId, pid);
        if (std::strncmp(pid, "0000", 4) != 0) break;
        platform_sleep_us(kNoModemPauseUs);
    }
    RLOGD("OMBRIX PRODUCT PID::%s", pid);

    chooseDefaultPorts(pid);

    pthread_t mainLoopTid;
    startDetached(&mainLoopTid, mainLoopThread, "connection loop");
    startDetached(&s_tid_checkppp, checkppp, "PPP watchdog");

    return &s_callbacks;
}

/*
 * What the library's modules share: the daemon's callbacks, the radio state, the property
 * wrapper, the named delays and the log helpers.
 */
#ifndef RIL_COMMON_H
#define RIL_COMMON_H

#include <android/log.h>
#include <cutils/properties.h>
#include <telephony/ril.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <sys/time.h>

#define RLOGD(...) __android_log_print(ANDROID_LOG_DEBUG, "RIL", __VA_ARGS__)
#define RLOGI(...) __android_log_print(ANDROID_LOG_INFO, "RIL", __VA_ARGS__)
#define RLOGW(...) __android_log_print(ANDROID_LOG_WARN, "RIL", __VA_ARGS__)
#define RLOGE(...) __android_log_print(ANDROID_LOG_ERROR, "RIL", __VA_ARGS__)

/* The daemon's callbacks, kept by RIL_Init for the life of the process. */
extern const struct RIL_Env *s_rilenv;

inline void RIL_onRequestComplete(RIL_Token t, RIL_Errno e, void *response, size_t responselen)
{
    s_rilenv->OnRequestComplete(t, e, response, responselen);
}

inline void RIL_onUnsolicitedResponse(int unsolResponse, const void *data, size_t datalen)
{
    s_rilenv->OnUnsolicitedResponse(unsolResponse, data, datalen);
}

inline void RIL_requestTimedCallback(RIL_TimedCallback callback, void *param,
                                     const struct timeval *relativeTime)
{
    s_rilenv->RequestTimedCallback(callback, param, relativeTime);
}

/* Named delays for RequestTimedCallback. */
extern const struct timeval TIMEVAL_SIMPOLL;       /* 1 s */
extern const struct timeval TIMEVAL_STK_DELAY;     /* 1 s */
extern const struct timeval TIMEVAL_CALLSTATEPOLL; /* 0.5 s */
extern struct timeval TIMEVAL_DELAYINIT;           /* "gsm.ril.delay" seconds */

/* The radio state: stored on the daemon's event thread, read there and on the reader thread,
 * so it is atomic and every reader sees a whole, current value. */
extern std::atomic<RIL_RadioState> sState;
void setRadioState(RIL_RadioState newState);

/* AT and data port paths (the system property value size). */
extern char s_device_path[PROPERTY_VALUE_MAX];
extern char s_data_device_path[PROPERTY_VALUE_MAX];

/* The latest SIM toolkit main-menu command of the modem (4096 characters and the NUL). */
extern char s_set_up_menu[4097];

/* 0 while a channel is open, 1 once the time-out path closed it; forces the radio state to
 * unavailable while set. */
extern std::atomic<int> s_closed;

/* Connection loop: the AT tty's line settings and the channel's two callbacks. */
int setUartPara(int fd);
void waitForClose();
void onATTimeout();
void onATReaderClosed();

/* Copies text into a fixed buffer of `size` bytes, cut to fit and always terminated. */
inline void copyPath(char *dst, size_t size, std::string_view src)
{
    const size_t n = src.size() < size - 1 ? src.size() : size - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

/* Every property write of the library: up to five tries, 300 ms apart. */
int ril_property_set(const char *name, const char *value);

#endif

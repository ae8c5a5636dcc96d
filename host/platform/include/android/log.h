/* Host build of the platform's log interface. */
#ifndef HOST_ANDROID_LOG_H
#define HOST_ANDROID_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT = 1,
    ANDROID_LOG_VERBOSE = 2,
    ANDROID_LOG_DEBUG = 3,
    ANDROID_LOG_INFO = 4,
    ANDROID_LOG_WARN = 5,
    ANDROID_LOG_ERROR = 6,
    ANDROID_LOG_FATAL = 7,
    ANDROID_LOG_SILENT = 8
} android_LogPriority;

int __android_log_print(int prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* Non-zero when a record of this priority and tag would be logged: lets a caller skip work
 * that only a log line needs. The host decides by OMBRIX_LOG_LEVEL alone (tag and default
 * unused). */
int __android_log_is_loggable(int prio, const char *tag, int default_prio);

#ifdef __cplusplus
}
#endif

#endif

/*
 * Kernel wake locks and power state, over the power control files in sysfs. The library takes
 * the partial wake lock "ril_command" while it sets up a data call.
 */
#ifndef HARDWARE_LEGACY_POWER_H
#define HARDWARE_LEGACY_POWER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PARTIAL_WAKE_LOCK = 1, /* the CPU stays on, the screen may go off */
    FULL_WAKE_LOCK = 2,
};

int acquire_wake_lock(int lock, const char *id);
int release_wake_lock(const char *id);
int set_screen_state(int on);
int set_last_user_activity_timeout(int64_t delay);

#ifdef __cplusplus
}
#endif

#endif

/* The library's one path for writing system properties. */
#include "ril_common.h"

#include <platform/clock.h>

#include <cstring>

namespace {

constexpr int kPropertySetTries = 5;
constexpr std::uint64_t kPropertyRetryWaitUs = 300000;
/* The PPP password is published for the PPP service, but never shown in the log. */
constexpr const char *kMaskedKey = "ril.private.password";
constexpr const char *kMask = "********";

} // namespace

int ril_property_set(const char *name, const char *value)
{
    int ret = -1;
    for (int failures = 0; failures < kPropertySetTries;) {
        ret = property_set(name, value);
        if (ret >= 0) {
            const bool secret = name != nullptr && std::strcmp(name, kMaskedKey) == 0;
            RLOGD("property_set %s success , value = %s", name, secret ? kMask : value);
            return ret;
        }
        ++failures;
        RLOGD("try %d times property_set %s, ret %d, FAILED", failures, name, ret);
        platform_sleep_us(kPropertyRetryWaitUs);
    }
    return ret;
}

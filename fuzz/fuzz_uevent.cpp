/*
 * One datagram of the kernel's uevent socket, parsed and examined as the hot-plug monitor does.
 * The restart alarm it may arm is cancelled after each run.
 */
#include "runtime.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    /* An exact-size copy, so any read past the received bytes is caught. */
    auto *msg = static_cast<char *>(std::malloc(size == 0 ? 1 : size));
    if (size != 0) std::memcpy(msg, data, size);
    auto *event = new uevent{};
    if (parse_uevent_message(msg, size, event) == 0) {
        for (const std::string &p : event->param)
            if (p.size() > size) std::abort();
        (void)dispatch_uevent(event);
    }
    free_uevent(event);
    std::free(msg);
    alarm(0);
    return 0;
}

/*
 * The jittered wait passes the attempt's base delay, with maximumDelay as the cap, to
 * RuntimeLifecycleSupport::jittered.
 */
#include "Runtime/RuntimeRestartPolicy.h"

#include "Runtime/RuntimeLifecycleSupport.h"

namespace stagora {

std::chrono::milliseconds RuntimeRestartPolicy::delay(std::int64_t attempt) const {
    return RuntimeLifecycleSupport::jittered(baseDelay(attempt), maximumDelay);
}

}  // namespace stagora

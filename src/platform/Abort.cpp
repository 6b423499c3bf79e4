#include "platform/Abort.h"

#include <ondrix/ondrix.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

namespace platform {

namespace {
std::atomic<bool> gDebugOnAbort{false};
}

void setDebugOnAbort(bool on) noexcept { gDebugOnAbort.store(on, std::memory_order_relaxed); }
bool debugOnAbort() noexcept { return gDebugOnAbort.load(std::memory_order_relaxed); }

}  // namespace platform

extern "C" ONDRIX_API void PlatformAbort(void) {
    if (platform::debugOnAbort()) {
        // A debugger stops here and may resume the process; without one the
        // trap ends it.
        std::raise(SIGTRAP);
        return;
    }
    std::abort();
}

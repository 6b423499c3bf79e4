/*
 * Holds the process-wide init count and the switches taken from the environment. PlatformInit
 * reseeds rand and rereads both switches before it raises the count; PlatformDeinit lowers the
 * count and leaves the switches as they are.
 */
#include "platform/PlatformInit.h"

#include <ondrix/ondrix.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/Abort.h"

namespace platform {

namespace {

std::mutex gInitMutex;
std::int32_t gInitCount = 0;  // guarded by gInitMutex
std::atomic<bool> gUseFileSecrets{false};

// The environment's on/off convention: set and starting with T, t, Y, y or 1.
bool envSwitch(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return false;
    }
    // An empty value yields the terminating NUL and so counts as off; "yes" is on, "on" is off.
    const char c = value[0];
    return c == 'T' || c == 't' || c == 'Y' || c == 'y' || c == '1';
}

}  // namespace

std::int32_t platformInitCount() noexcept {
    std::lock_guard<std::mutex> lock(gInitMutex);
    return gInitCount;
}

bool useFileSecrets() noexcept {
    return gUseFileSecrets.load(std::memory_order_relaxed);
}

}  // namespace platform

extern "C" ONDRIX_API bool PlatformInit(void) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    platform::setDebugOnAbort(platform::envSwitch("ONDRIX_PLATFORM_DEBUG_ON_ABORT"));
    platform::gUseFileSecrets.store(platform::envSwitch("ONDRIX_PLATFORM_USE_FILE_SECRETS"), std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(platform::gInitMutex);
    ++platform::gInitCount;
    return true;
}

extern "C" ONDRIX_API int32_t PlatformDeinit(void) {
    std::lock_guard<std::mutex> lock(platform::gInitMutex);
    // The count stops at zero, so a surplus deinit returns 0 and the next init still brings it to
    // 1.
    if (platform::gInitCount > 0) {
        --platform::gInitCount;
    }
    return platform::gInitCount;
}

/*
 * Serialises lifecycle calls through one process-wide recursive mutex, which a guard object waits
 * for or merely tries depending on the calling thread, and words the two refusals.
 */
#include "api/LifecycleLock.h"

#include <mutex>

#include "api/ApiLayer.h"
#include "api/ApiResult.h"
#include "foundation/Logger.h"
#include "foundation/TaskExecutor.h"

namespace OndrixApi {

namespace {

std::recursive_mutex gLifecycleMutex;

}  // namespace

LifecycleLock::LifecycleLock() {
    if (onThreadALifecycleHolderMayAwait()) {
        held_ = gLifecycleMutex.try_lock();
    } else {
        gLifecycleMutex.lock();
        held_ = true;
    }
}

LifecycleLock::~LifecycleLock() {
    release();
}

void LifecycleLock::release() {
    // A failed attempt or an earlier release() leaves held_ false, so the destructor never unlocks
    // a mutex this object does not own.
    if (held_) {
        held_ = false;
        gLifecycleMutex.unlock();
    }
}

int refuseBusyLifecycle(const char* exportName) {
    LOGE(kInterfaceTag, "%s refused: another lifecycle call is in progress", exportName);
    return arGeneralFailure;
}

bool refusedOnLibraryThread(const char* exportName) {
    if (TaskExecutor::current() == nullptr) {
        return false;
    }
    LOGE(kInterfaceTag, "%s cannot be called from a callback or an engine thread", exportName);
    return true;
}

}  // namespace OndrixApi

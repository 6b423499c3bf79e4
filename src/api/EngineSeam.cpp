/*
 * Forwards each call to one function of ApiLayer.h, so that users of the seam need not include
 * that header.
 */
#include "api/EngineSeam.h"

#include <utility>

#include "api/ApiLayer.h"

namespace OndrixApi {

bool apiExecutorsExist() {
    return apiExecutorsRunning();
}

bool postToApiNotificationQueue(const char* taskName, UniqueFunction<void()> task) {
    return postNotification(taskName, std::move(task));
}

void stopEngineForDeinit() {
    internalStop(true);
}

}  // namespace OndrixApi

#include "api/EngineSeam.h"

namespace OndrixApi {

bool apiExecutorsExist() {
    return false;
}

bool postToApiNotificationQueue(const char* /*taskName*/, UniqueFunction<void()> /*task*/) {
    return false;
}

void stopEngineForDeinit() {}

}  // namespace OndrixApi

/*
 * Forwards device operations to the host's control function with the entity's ids narrowed to 16
 * bits, and treats a missing function as success.
 */
#include "audio/AudioDeviceControlFunction.h"

#include "audio/AudioEntity.h"

namespace AudioDeviceControl {

std::int32_t call(AudioDeviceControlFunction function, const AudioEntity& entity, std::int32_t operation) {
    if (function == nullptr) {
        return 0;
    }
    return function(static_cast<std::uint16_t>(entity.getDeviceId()), static_cast<std::uint16_t>(entity.getInstanceId()),
                    operation, 0);
}

void release(AudioDeviceControlFunction function, const AudioEntity& entity) {
    // Stop is sent whatever the ids are; only destroy depends on them.
    call(function, entity, kStop);
    if (entity.getDeviceId() > 0 && entity.getInstanceId() > 0) {
        call(function, entity, kDestroy);
    }
}

}  // namespace AudioDeviceControl

// The host's control function of an audio device it implements (an
// application-defined device), as the C interface declares it.
//
// Called with the device id, the instance id, an operation and 0:
//   1 create an instance (instance id 0): the new instance id, < 1 refuses
//   2 destroy the instance (only when device id and instance id are > 0)
//   3 start the instance: 0 means started
//   4 stop the instance
// Called on the thread that creates, starts, stops or deletes the device.
#pragma once

#include <cstdint>

class AudioEntity;

using AudioDeviceControlFunction = std::int32_t (*)(std::uint16_t deviceId, std::uint16_t instanceId,
                                                    std::int32_t operation, std::int64_t reserved);

namespace AudioDeviceControl {

constexpr std::int32_t kCreate = 1;
constexpr std::int32_t kDestroy = 2;
constexpr std::int32_t kStart = 3;
constexpr std::int32_t kStop = 4;

// Calls `function` with the entity's device id and instance id and
// `operation`; 0 without a function.
std::int32_t call(AudioDeviceControlFunction function, const AudioEntity& entity, std::int32_t operation);

// What deleting a host device tells the host: stop, and destroy when both
// ids are above 0. Nothing without a function.
void release(AudioDeviceControlFunction function, const AudioEntity& entity);

}  // namespace AudioDeviceControl

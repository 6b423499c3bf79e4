// IAudioEngine: what microphones and speakers use of the engine that owns
// them. The engine implements it; tests may supply their own.
//
// Every device is handed its engine (setEngine) right after construction and
// the engine outlives it. Through this interface a device reaches the
// executor that runs the audio pipelines ("engineMainQ"), the audio-buffer
// pool, the codec factory, the policy and the shared core timers.
#pragma once

#include <cstdint>
#include <memory>

#include "config/EnginePolicy.h"

class IEncoder;
class IHighResTimerNotification;
class ReferencedBuffer;
class TaskExecutor;

class IAudioEngine {
public:
    virtual ~IAudioEngine() = default;

    // The executor of the audio tasks ("notifyTargets", "pollIntoV2",
    // "audioDeviceWriteBuffer"); null once the engine has shut it down. Any
    // thread.
    virtual TaskExecutor* mainExecutor() const = 0;

    // The engine's effective policy (audio format and conditioning, the
    // file-streaming interval). Read on "engineMainQ" and on device threads
    // while the engine runs; not changed then.
    virtual const ConfigurationObjects::EnginePolicy& policy() const = 0;

    // A pooled buffer holding a copy of `count` samples (2 x count bytes)
    // with one reference for the caller; null when the pool has none left.
    // Any thread.
    virtual ReferencedBuffer* allocateAudioBuffer(const std::int16_t* samples, std::uint64_t count) = 0;

    // A new encoder for the codec id, configured with the internal format and
    // not started; null when the id names no codec this build can make. On
    // "engineMainQ".
    virtual std::unique_ptr<IEncoder> createEncoder(std::uint32_t encoderId, bool option) = 0;

    // Adds (removes) a registrant of the shared core timer of that interval.
    // A registration holds a reference on the registrant (addRef / releaseRef)
    // and is refused while the engine is not started. Ticks arrive on
    // "engineMainQ". Any thread.
    virtual void registerCoreTimerNotification(IHighResTimerNotification* registrant, std::uint64_t intervalNs) = 0;
    virtual void unregisterCoreTimerNotification(IHighResTimerNotification* registrant,
                                                 std::uint64_t intervalNs) = 0;
};

// What the engine offers its groups (IGroupEngine): pooled packets and
// buffers, the groups' side of the audio devices (EngineAudioDevices.cpp),
// and the timing of housekeeping.
#include "engine/Engine.h"
#include "audio/AudioInput.h"
#include "engine/EngineTag.h"
#include "foundation/Clock.h"
#include "foundation/Logger.h"
#include "group/Group.h"
#include "group/PacketAllocator.h"

IPooledPacket* Engine::allocatePacket(std::int32_t kind) {
    return packetAllocator_->allocate(kind);
}

ReferencedBuffer* Engine::allocatePacketBuffer(const void* data, std::size_t length) {
    return inboundPacketBufferPool_.allocate(data, length);
}

// A group's file input reports its entity events (start failure, end of
// playback) to the group, which ends its transmission on them.
AudioInput* Engine::createFileAudioInput(const std::string& uri, std::int32_t repeatCount,
                                         IAudioEntityNotification* target) {
    AudioInput* input = createFileAudioInput(uri.c_str(), repeatCount);
    if (input != nullptr) {
        input->setEntityNotification(target);
    }
    return input;
}

bool Engine::subscribeToAudioInput(AudioInput* input, Group& group) {
    return subscribeToAudioInput(input, static_cast<IAudioCapturedNotification*>(&group));
}

void Engine::unsubscribeFromAudioInput(AudioInput* input, Group& group) {
    unsubscribeFromAudioInput(input, static_cast<IAudioCapturedNotification*>(&group));
}

std::uint64_t Engine::getNextHousekeepingTimeMs() const {
    const std::uint64_t last = lastHousekeepingMs_.load(std::memory_order_relaxed);
    const std::int32_t intervalMs = policy_.internals.housekeeperIntervalMs;
    return (last != 0 ? last : Utils::monotonicMs()) + static_cast<std::uint64_t>(intervalMs > 0 ? intervalMs : 0);
}

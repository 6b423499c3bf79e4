// What the engine offers its groups (IGroupEngine): pooled packets and
// buffers, audio devices and their capture subscriptions, and the timing of
// housekeeping.
#include "engine/Engine.h"
#include "engine/EngineTag.h"
#include "foundation/Clock.h"
#include "foundation/Logger.h"
#include "group/PacketAllocator.h"

IPooledPacket* Engine::allocatePacket(std::int32_t kind) {
    return packetAllocator_->allocate(kind);
}

ReferencedBuffer* Engine::allocatePacketBuffer(const void* data, std::size_t length) {
    return inboundPacketBufferPool_.allocate(data, length);
}

ReferencedBuffer* Engine::allocateAudioBuffer(const std::int16_t* samples, std::size_t count) {
    return inputAudioBufferPool_.allocate(samples, count * sizeof(std::int16_t));
}

// The audio device registry holds no microphones, speakers or file players
// in this build: no device can be had, and a transmission finds no source.
AudioInput* Engine::createAudioInput(std::int32_t /*deviceId*/) {
    return nullptr;
}

AudioInput* Engine::createFileAudioInput(const std::string& /*uri*/, std::int32_t /*repeatCount*/,
                                         IAudioEntityNotification* /*target*/) {
    return nullptr;
}

void Engine::releaseAudioInput(AudioInput* /*input*/) {}

AudioOutput* Engine::createAudioOutput(std::int32_t /*deviceId*/) {
    return nullptr;
}

void Engine::releaseAudioOutput(AudioOutput* /*output*/) {}

bool Engine::subscribeToAudioInput(AudioInput* input, Group& /*group*/) {
    return input != nullptr;
}

void Engine::unsubscribeFromAudioInput(AudioInput* /*input*/, Group& /*group*/) {}

std::uint64_t Engine::getNextHousekeepingTimeMs() const {
    const std::uint64_t last = lastHousekeepingMs_.load(std::memory_order_relaxed);
    const std::int32_t intervalMs = policy_.internals.housekeeperIntervalMs;
    return (last != 0 ? last : Utils::monotonicMs()) + static_cast<std::uint64_t>(intervalMs > 0 ? intervalMs : 0);
}

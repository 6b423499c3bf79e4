// NullSpeaker: a speaker without a device. While started it mixes one block
// (internal rate x channels / 10 samples) on every tick of the engine's
// 100 ms core timer and throws it away, so its sources are consumed at a
// steady pace. The engine wraps it in an AbstractedSpeaker like any device.
//
// Threads: startDevice and stopDevice from the thread that starts and stops
// the speaker (the engine's main executor, or a wrapper's tick); ticks
// arrive on "engineMainQ". The started flag is atomic. Log tag "NullSpk".
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/AudioOutput.h"
#include "foundation/IHighResTimerNotification.h"

class NullSpeaker : public AudioOutput, public IHighResTimerNotification {
public:
    static constexpr std::uint64_t kTickNs = 100000000;
    // The largest block a tick mixes (32000 samples per second of internal
    // format; the default 16000 Hz stereo is exactly this).
    static constexpr std::uint64_t kMaxBlockSamples = 3200;

    NullSpeaker();
    // Unregisters from the timer when still started.
    ~NullSpeaker() override;

    // Registers with the 100 ms core timer. True.
    bool startDevice() override;
    void stopDevice() override;
    // The mix of a tick needs no completion.
    void onAudioPolled(std::uint64_t /*samples*/, std::uint64_t /*cookieA*/, std::uint64_t /*cookieB*/) override {}

    void onHighResTimerPreTick(std::uint64_t /*periodNs*/, std::uint64_t /*value*/) override {}
    // Mixes one block and discards it.
    void onHighResTimerTick(std::uint64_t periodNs, std::uint64_t value) override;
    void onHighResTimerPostTick(std::uint64_t /*periodNs*/, std::uint64_t /*value*/) override {}
    // A timer registration holds a reference on the speaker.
    std::int32_t addRef() override { return ReferenceCountedObject::addRef(); }
    void releaseRef() override { release(); }

    bool isStarted() const { return started_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> started_{false};
};

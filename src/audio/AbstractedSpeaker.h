// AbstractedSpeaker: the speaker the engine hands out for every device
// speaker it makes itself (ALSA or null). It owns the real speaker (one
// reference), mixes its own sources on the engine's 100 ms core timer, pushes
// each mixed block into the real speaker's output queue (the real speaker
// runs in queued mode), and restarts the real speaker once it has reported a
// fault for more than 500 ms. Registered as a silent source of the real
// speaker, it keeps that one from stopping for inactivity.
//
// Threads: start and stop from the engine's main executor; ticks on
// "engineMainQ"; the real speaker's device thread takes from the queue under
// the queue's own lock. The started flag is atomic. Log tag "AbsSpk".
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "audio/AudioOutput.h"
#include "audio/IAudioSource.h"
#include "foundation/IHighResTimerNotification.h"

class AbstractedSpeaker : public AudioOutput, public IHighResTimerNotification, public IAudioSource {
public:
    static constexpr std::uint64_t kTickNs = 100000000;
    // One 100 ms block of up to 32000 samples per second of internal format.
    static constexpr std::uint64_t kBlockBufferSamples = 3200;
    // A fault older than this restarts the real speaker.
    static constexpr std::int64_t kRestartAfterFaultMs = 500;

    AbstractedSpeaker();
    // Stops, then releases the real speaker.
    ~AbstractedSpeaker() override;

    // Takes a reference on `speaker` (releasing a previous one) and marks it
    // wrapped. Set once by the engine, before the first start.
    void setWrappedSpeaker(AudioOutput* speaker);
    AudioOutput* getWrappedSpeaker() const { return wrappedSpeaker_; }

    // Starts this object and the real speaker and registers with the 100 ms
    // core timer. True.
    bool startDevice() override;
    // Stops the real speaker and unregisters.
    void stopDevice() override;
    void onAudioPolled(std::uint64_t /*samples*/, std::uint64_t /*cookieA*/, std::uint64_t /*cookieB*/) override {}

    void onHighResTimerPreTick(std::uint64_t /*periodNs*/, std::uint64_t /*value*/) override {}
    // Mixes a block, restarts a faulted real speaker, queues the block.
    void onHighResTimerTick(std::uint64_t periodNs, std::uint64_t value) override;
    void onHighResTimerPostTick(std::uint64_t /*periodNs*/, std::uint64_t /*value*/) override {}
    std::int32_t addRef() override { return ReferenceCountedObject::addRef(); }
    void releaseRef() override { release(); }

    // As a source of the real speaker: silent.
    void getMixTraits(bool& /*muted*/, int& /*leftPercent*/, int& /*rightPercent*/, int& /*gainPercent*/) override {}
    std::uint64_t pollSourceAudio(std::int16_t* /*out*/, std::uint64_t /*maxSamples*/, bool /*mixInto*/) override {
        return 0;
    }

    bool isStarted() const { return started_.load(std::memory_order_acquire); }
    std::uint64_t getBlockSamples() const { return blockSamples_; }

private:
    std::atomic<bool> started_{false};
    AudioOutput* wrappedSpeaker_ = nullptr;
    std::array<std::int16_t, kBlockBufferSamples> blockBuffer_{};
    std::uint64_t blockSamples_ = 0;
};

// FileMicrophone: a microphone that plays an audio file (RIFF/WAVE of 16-bit
// PCM, or headerless 16-bit PCM at the internal format in a file named .raw
// or .pcm; see CachedAudioResource::load) into the capture pipeline at
// real-time pace, once, a given number of extra times, or endlessly.
//
// start loads nothing itself: its streaming thread ("fileMicrophone") loads
// the whole file once, converts it once to the internal format, then
// registers with the engine's 10 ms core timer and waits for the stop. Every
// uriStreamingIntervalMs / 10 ticks (policy, default 60 ms) the tick hands
// one block of (internal rate x channels / 1000) x interval samples to
// notifyTargets. A trailing part shorter than a block is never played; a file
// shorter than one block ends at once, looped or not.
//
// Events to the entity notification target: neStartFailed (the file could
// not be loaded or converted, or the pipeline would not start), neStarted,
// nePlaybackCompleted (end of the last pass), neStopped. They are reported
// from the thread that sees them (streaming thread, "engineMainQ").
//
// Threads: start, stop and the settings on "engineMainQ"; loading on the
// streaming thread; ticks on "engineMainQ". The running flag is the only
// state shared without a lock; the timer registration orders the loaded
// file before the first tick. Log tags "FileMicrophone" and
// "CachedAudioResource".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "audio/AudioInput.h"
#include "audio/CachedAudioResource.h"
#include "foundation/IHighResTimerNotification.h"
#include "foundation/OndrixSemaphore.h"

class FileMicrophone : public AudioInput, public IHighResTimerNotification {
public:
    static constexpr std::uint64_t kTickNs = 10000000;

    FileMicrophone();
    // Stops when still running.
    ~FileMicrophone() override;

    // The file to play (no "file://" prefix) and the extra passes (below 0:
    // endless). Before start.
    void setFilePath(const std::string& path) { filePath_ = path; }
    const std::string& getFilePath() const { return filePath_; }
    void setRepeatCount(std::int32_t repeats);
    bool isEndless() const { return endless_; }

    // True when running already; else starts the pipeline (neStartFailed and
    // false when it will not) and the streaming thread. Load failures come
    // later, as neStartFailed.
    bool start() override;
    // Leaves the timer, ends the streaming thread and reports neStopped.
    void stop() override;

    bool isRunning() const { return running_.load(std::memory_order_acquire); }
    // Samples per block, once loaded.
    std::uint64_t getBlockSamples() const { return blockSamples_; }

    void onHighResTimerPreTick(std::uint64_t /*periodNs*/, std::uint64_t /*value*/) override {}
    // Counts down to the next block and hands it on.
    void onHighResTimerTick(std::uint64_t periodNs, std::uint64_t value) override;
    void onHighResTimerPostTick(std::uint64_t /*periodNs*/, std::uint64_t /*value*/) override {}
    std::int32_t addRef() override { return ReferenceCountedObject::addRef(); }
    void releaseRef() override { release(); }

private:
    void streamingMain();
    void report(std::int32_t event);
    void endStreaming();

    std::thread streamer_;
    std::atomic<bool> running_{false};
    OndrixSemaphore wake_;
    std::string filePath_;
    std::uint64_t ticksPerBlock_ = 0;
    std::uint64_t tickCountdown_ = 0;
    std::uint64_t blockSamples_ = 0;
    std::uint64_t position_ = 0;
    std::int32_t repeatsLeft_ = 0;
    bool endless_ = false;
    CachedAudioResource resource_;
};

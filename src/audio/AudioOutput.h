// AudioOutput: the base of every speaker (ALSA, null, restarting wrapper,
// host-supplied). Audio sources (IAudioSource) register with a speaker;
// whenever its device needs a buffer the speaker mixes every source: each
// source's traits (mute, gain, left and right level) are applied, the first
// source is copied and the others are added with saturation; the mixed
// block is metered, dumped, denoised, passed to the render processor and to
// the gain control. A speaker without sources stops its device 5000 ms after
// the last source left (checkForInactivity).
//
// Two ways to feed a device:
//   - pollIntoV2: the device thread asks for a buffer; the mix runs later on
//     the engine's main executor (task "pollIntoV2", tagged with the speaker)
//     and onAudioPolled tells the device how many samples are ready. A mix
//     task that is discarded (refused, cancelled, executor stopped) fills the
//     buffer with silence and still calls onAudioPolled, so no device waits
//     for ever.
//   - queued mode: another speaker (the restarting wrapper) pushes mixed
//     audio into the output queue (appendToOutputQueue, at most half a second
//     kept, oldest dropped) and pollIntoV2 takes from it at once, zero-filling
//     what the queue cannot supply.
// Timer-driven speakers call mix directly on their tick.
//
// Device subclasses implement startDevice and stopDevice (and onAudioPolled)
// and call start from their startDevice.
//
// Threads: the source list is guarded by the source-list lock, which mix
// holds across its whole pass (sources are polled, traits applied, the block
// conditioned under it), so sources may be added and removed from any thread
// while a device or timer thread mixes; once removeSource returns the source
// is no longer called. Lock order: this speaker's source list, then a
// source's own lock, never reversed. The output queue has its own lock,
// shared by the pushing speaker and the device thread. checkForInactivity
// and stop run on "engineMainQ". Log tag "AudioOutput".
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "audio/AudioEntity.h"
#include "foundation/ReferenceCountedObject.h"
#include "foundation/SmartBuffer.h"

namespace ConfigurationObjects {
class EnginePolicyAudio;
}

class IAudioEngine;
class IAudioSource;
class IRenderProcessor;
class TaskExecutor;

class AudioOutput : public AudioEntity, public ReferenceCountedObject {
public:
    // Without sources for longer than this, the device stops.
    static constexpr std::int64_t kInactivityStopMs = 5000;

    // Direction 2 (output), two channels.
    AudioOutput();
    ~AudioOutput() override;

    // The bookkeeping of a device start: start time, counters, an empty
    // output queue sized to half a second of the internal format, no fault,
    // running and start pending. True. Device classes call it from their
    // startDevice.
    bool start() override;
    // Warns when sources are still registered, then stops: queued mix tasks
    // are cancelled, the device stopped, the times cleared and the queue
    // emptied.
    void stop() override;
    // Speakers refuse these (fatal line, no change).
    void mute() override;
    void unmute() override;
    // Stops the device when no source has been registered for more than
    // kInactivityStopMs since the last one left; `nowMs` is the caller's
    // monotonic ms. On "engineMainQ".
    void checkForInactivity();
    void checkForInactivity(std::int64_t nowMs);

    void setEngine(IAudioEngine* engine) { engine_ = engine; }
    IAudioEngine* getEngine() const { return engine_; }

    // Not owned; attached to this speaker when set.
    void setRenderProcessor(IRenderProcessor* processor);
    IRenderProcessor* getRenderProcessor() const { return renderProcessor_; }

    // Registers a source (once). The first source prepares the resampler
    // (internal to own format, when they differ) and the denoiser, and
    // starts the device. Any thread.
    void addSource(IAudioSource* source);
    // Unregisters a source; the device keeps running until the inactivity
    // check. Any thread.
    void removeSource(IAudioSource* source);
    void removeAllSources();
    std::size_t getSourceCount() const;

    // No speaker supports it: fatal line, false.
    virtual bool setVolumeLevels(int left, int right);
    void setDeviceFlag(bool flag) { deviceFlag_ = flag; }
    bool getDeviceFlag() const { return deviceFlag_; }

    // A requested buffer holds `samples` ready samples; `cookieA` and
    // `cookieB` are those given to pollIntoV2. The base only logs (fatal):
    // every speaker replaces it.
    virtual void onAudioPolled(std::uint64_t samples, std::uint64_t cookieA, std::uint64_t cookieB);

    virtual bool startDevice() = 0;
    virtual void stopDevice() = 0;
    // stopDevice, then startDevice.
    virtual bool restartDevice();

    std::int32_t getDeviceCounterA() const { return deviceCounterA_; }
    std::int32_t getDeviceCounterB() const { return deviceCounterB_; }

    const ConfigurationObjects::EnginePolicyAudio& getAudioPolicy() const;

    // Asks for `n` samples into `out` (see the class comment); onAudioPolled
    // follows, at once in queued mode, else after the mix task. `out` must
    // stay valid until then. Device threads.
    void pollIntoV2(std::int16_t* out, std::uint64_t n, std::uint64_t cookieA, std::uint64_t cookieB);
    // Mixes every source into `n` samples of `out` at the internal format,
    // conditions the block and calls onAudioPolled; returns the samples
    // ready (the gain control may hold some back). Any thread.
    std::uint64_t mix(std::int16_t* out, std::uint64_t n, std::uint64_t cookieA, std::uint64_t cookieB);

    // Queued mode: device buffers come from the output queue.
    void setQueuedMode(bool queued) { queuedMode_.store(queued, std::memory_order_release); }
    bool isQueuedMode() const { return queuedMode_.load(std::memory_order_acquire); }
    // Appends mixed samples, dropping the oldest beyond the queue's limit (of
    // more samples than the limit only the last are kept). Nothing before
    // start has sized the queue.
    void appendToOutputQueue(const std::int16_t* samples, std::uint64_t n);
    // Moves up to `n` samples from the front; returns how many.
    std::uint64_t takeFromOutputQueue(std::int16_t* out, std::uint64_t n);
    std::uint64_t getOutputQueueLength() const;

    // A speaker owned by a restarting wrapper.
    void setWrapped(bool wrapped) { wrapped_ = wrapped; }
    bool isWrapped() const { return wrapped_; }

    // Monotonic ms of the last start and of the last source removal; 0 after
    // a stop.
    std::int64_t getStartTimeMs() const { return startTimeMs_.load(std::memory_order_acquire); }
    std::int64_t getLastSourceChangeMs() const;
    // Monotonic ms of the device's last fault, 0 when it has none.
    std::int64_t getFaultTimeMs() const { return faultTimeMs_.load(std::memory_order_acquire); }

protected:
    // The stop steps without the warning.
    void internalStop();
    // The engine's main executor, or null.
    TaskExecutor* mainExecutor() const;
    bool isStartPending() const { return startPending_.load(std::memory_order_acquire); }
    void clearStartPending() { startPending_.store(false, std::memory_order_release); }

private:
    struct PollRequest;

    IAudioEngine* engine_ = nullptr;
    IRenderProcessor* renderProcessor_ = nullptr;
    bool deviceFlag_ = false;
    bool wrapped_ = false;
    std::atomic<std::int64_t> startTimeMs_{0};
    std::atomic<bool> startPending_{false};
    std::int32_t deviceCounterA_ = 0;
    std::int32_t deviceCounterB_ = 0;

    // The source-list lock: guards sources_, lastSourceChangeMs_, mixScratch_
    // and the conditioning attachments while a mix runs.
    mutable std::mutex sourcesMutex_;
    std::vector<IAudioSource*> sources_;
    std::int64_t lastSourceChangeMs_ = 0;
    SmartBuffer<std::int16_t> mixScratch_;

    std::atomic<bool> queuedMode_{false};
    // The output queue: a ring of queueLimitSamples_ slots.
    mutable std::mutex queueMutex_;
    std::vector<std::int16_t> queue_;
    std::uint64_t queueHead_ = 0;
    std::uint64_t queueLength_ = 0;
};

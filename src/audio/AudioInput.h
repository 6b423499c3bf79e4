// AudioInput: the base of every microphone (ALSA, host-supplied, file). It
// turns captured PCM into encoded packets for any number of capture targets
// (IAudioCapturedNotification: transmitting groups, file recordings).
//
// One encoder per distinct (codec id, framing, block count) is shared by the
// targets that ask for it. A device thread hands each captured block, at the
// internal format, to notifyTargets, which copies it into a pooled buffer and
// posts the task "notifyTargets" to the engine's main executor. There the
// block passes, in this order, the capture processor (when one is set), the
// noise suppressor, the voice-activity detector and the gain control; it is
// offered to every target (onAudioCapturePreEncode) and, when any target
// wants it, written to the PCM dump file and encoded by every encoder, whose
// packets go to all of that encoder's targets.
//
// Life cycle: made and configured by the engine (setEngine first, then the
// AudioEntity settings, VAD, AGC and dump file), started by the device class
// (its start calls AudioInput::start), subscribed to by targets
// (registerNotificationTarget), stopped by the device class, released.
//
// Threads: notifyTargets runs on the capture thread and touches only the
// engine's buffer pool and executor. Everything else (targets, encoders,
// attachments, start and stop) runs on "engineMainQ" and is checked there
// in debug builds. The reference taken for each posted block keeps the
// microphone alive until its task has run. Log tag "AudioInput".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/AudioEntity.h"
#include "foundation/ReferenceCountedObject.h"

namespace AudioUtils {
class Vad;
}

namespace ConfigurationObjects {
class EnginePolicyAudio;
}

class IAudioCapturedNotification;
class IAudioEngine;
class ICaptureProcessor;
class IEncoder;
class ReferencedBuffer;
class TaskExecutor;

class AudioInput : public AudioEntity, public ReferenceCountedObject {
public:
    // The area every encoder writes one packet into.
    static constexpr std::uint64_t kEncodedFrameBytes = 4096;

    // Direction 1 (input), one channel.
    AudioInput();
    // Stops and deletes every encoder, releases the processor buffer, the
    // capture processor and the detector.
    ~AudioInput() override;

    // The owner; set first, before any other call.
    void setEngine(IAudioEngine* engine) { engine_ = engine; }
    IAudioEngine* getEngine() const { return engine_; }

    // Takes a reference on the processor (releasing the previous one) and
    // attaches it to this microphone. Null detaches.
    void setCaptureProcessor(ICaptureProcessor* processor);
    ICaptureProcessor* getCaptureProcessor() const { return captureProcessor_; }
    // Takes a reference on the detector, releasing the previous one. Null
    // detaches.
    void setVad(AudioUtils::Vad* vad);
    AudioUtils::Vad* getVad() const { return vad_; }

    // Subscribes `target`: finds or makes (through the engine's codec
    // factory) the encoder for its (codec id, framing, block count) and tells
    // it the encoder's parameters. `added` is false when it was already
    // subscribed; `failed` is true when no encoder could be made or started
    // (the target is then not subscribed). Returns the number of
    // subscriptions.
    std::uint64_t registerNotificationTarget(IAudioCapturedNotification* target, bool& added, bool& failed);
    // Removes `target`; an encoder left without targets is stopped and
    // deleted. `found` tells whether it was subscribed. Returns the number of
    // subscriptions left.
    std::uint64_t unregisterNotificationTarget(IAudioCapturedNotification* target, bool& found);
    // Stops and deletes every encoder and forgets every target.
    void clearNotificationTargets();
    std::uint64_t getTargetCount() const { return targetCount_; }

    const ConfigurationObjects::EnginePolicyAudio& getAudioPolicy() const;

    // Creates the denoiser (when denoising is on) and, when the own format
    // differs from the internal one, the resampler device classes convert
    // their audio with; enables the capture processor. True. Device classes
    // call it from their own start.
    bool start() override;
    // Disables the capture processor and resets power tracking.
    void stop() override;

    // Hands a captured block at the internal format to the pipeline. Called
    // on the capture thread; the block is copied. Dropped without a word when
    // the pool has no buffer, the executor refuses the task, or `count` is 0.
    void notifyTargets(const std::int16_t* samples, std::uint64_t count);

protected:
    // Device subclasses: the executor that owns this microphone, or null.
    TaskExecutor* mainExecutor() const;

private:
    struct TargetEntry {
        IAudioCapturedNotification* target;
        bool wantsAudio;
    };
    struct EncoderEntry {
        EncoderEntry();
        ~EncoderEntry();
        std::uint32_t encoderId = 0;
        std::int32_t framingKey = 0;
        std::int32_t blockCount = 0;
        std::unique_ptr<IEncoder> encoder;
        std::vector<TargetEntry> targets;
    };
    struct CapturedBlock;

    // The task "notifyTargets"; takes over the buffer's reference.
    void processCapturedAudio(ReferencedBuffer* buffer);
    void encodeAndDeliver(std::int16_t* data, std::uint64_t n, int vad);

    IAudioEngine* engine_ = nullptr;
    std::vector<std::unique_ptr<EncoderEntry>> encoders_;
    std::uint64_t targetCount_ = 0;
    std::array<std::uint8_t, kEncodedFrameBytes> encodedFrameBuffer_{};
    ICaptureProcessor* captureProcessor_ = nullptr;
    AudioUtils::Vad* vad_ = nullptr;
    ReferencedBuffer* processorBuffer_ = nullptr;
};

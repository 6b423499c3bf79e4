/*
 * Carries a captured block from the device thread to the encoders in two halves. notifyTargets
 * copies the block into a buffer, wraps it in a CapturedBlock that holds one reference on the
 * buffer and one on the microphone, and posts it; processCapturedAudio then filters the samples in
 * place on the main executor and encodeAndDeliver fans them out. The encoder list, the targets,
 * the processor buffer and the packet area have no lock, because the code that uses them is meant
 * to run on that one executor. setEngine has to come before these calls, as the executor and the
 * buffers come from the engine.
 */
#include "audio/AudioInput.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "audio/Agc.h"
#include "audio/Denoiser.h"
#include "audio/IAudioCapturedNotification.h"
#include "audio/IAudioEngine.h"
#include "audio/ICaptureProcessor.h"
#include "audio/IEncoder.h"
#include "audio/Vad.h"
#include "foundation/Logger.h"
#include "foundation/ReferencedBuffer.h"
#include "foundation/TaskExecutor.h"
#include "foundation/ThreadOwnership.h"

namespace {

constexpr const char* kTag = "AudioInput";

std::int16_t* samplesOf(ReferencedBuffer* buffer) {
    return reinterpret_cast<std::int16_t*>(buffer->data().data());
}

// Counts whole 16-bit samples, so an odd trailing byte is ignored: 641 bytes give 320 samples.
std::uint64_t sampleCountOf(const ReferencedBuffer* buffer) {
    return buffer->data().length() / sizeof(std::int16_t);
}

}  // namespace

// A posted block: the pooled copy and a reference on the microphone, both
// given back when the task is destroyed, whether it ran or was discarded.
struct AudioInput::CapturedBlock {
    CapturedBlock(AudioInput* owner, ReferencedBuffer* block) : input(owner), buffer(block) {}
    // Moving empties the source, so of all the moved instances only the last one gives the two
    // references back.
    CapturedBlock(CapturedBlock&& other) noexcept
        : input(std::exchange(other.input, nullptr)), buffer(std::exchange(other.buffer, nullptr)) {}
    CapturedBlock(const CapturedBlock&) = delete;
    CapturedBlock& operator=(const CapturedBlock&) = delete;
    CapturedBlock& operator=(CapturedBlock&&) = delete;
    // Either pointer may be null here: both after a move, the buffer alone after the task has run.
    // The microphone goes last, since this may be the reference that keeps it alive.
    ~CapturedBlock() {
        if (buffer != nullptr) {
            buffer->release();
        }
        if (input != nullptr) {
            input->release();
        }
    }
    // Passes the buffer's reference on to processCapturedAudio and clears the member, so the
    // destructor does not release it a second time. The microphone reference stays until the
    // destructor runs, after processing has finished.
    void operator()() { input->processCapturedAudio(std::exchange(buffer, nullptr)); }

    AudioInput* input;
    ReferencedBuffer* buffer;
};

// Defined here and not in the header, where IEncoder is only declared: the unique_ptr member needs
// the complete type to delete the encoder.
AudioInput::EncoderEntry::EncoderEntry() = default;

// Stops the encoder before the unique_ptr deletes it, so erasing an entry from encoders_ is all
// that unregistering and clearing have to do. Entries are made only after a successful start, so
// an encoder that failed to start is deleted without a stop.
AudioInput::EncoderEntry::~EncoderEntry() {
    if (encoder != nullptr) {
        encoder->stop();
    }
}

AudioInput::AudioInput() {
    setDirection(1);
    setChannels(1);
}

AudioInput::~AudioInput() {
    encoders_.clear();
    if (processorBuffer_ != nullptr) {
        processorBuffer_->release();
    }
    setCaptureProcessor(nullptr);
    setVad(nullptr);
}

TaskExecutor* AudioInput::mainExecutor() const {
    return engine_ != nullptr ? engine_->mainExecutor() : nullptr;
}

// The new reference is taken before the old one is released, so setting the processor that is
// already set cannot destroy it in between. The member is updated before attach, so a processor
// that asks this microphone for its processor during attach finds itself.
void AudioInput::setCaptureProcessor(ICaptureProcessor* processor) {
    if (processor != nullptr) {
        processor->addRef();
    }
    ICaptureProcessor* previous = std::exchange(captureProcessor_, processor);
    if (processor != nullptr) {
        processor->attach(this);
    }
    if (previous != nullptr) {
        previous->release();
    }
}

// Same order as for the capture processor: reference first, release last, which keeps setting the
// same detector twice harmless.
void AudioInput::setVad(AudioUtils::Vad* vad) {
    if (vad != nullptr) {
        vad->addRef();
    }
    AudioUtils::Vad* previous = std::exchange(vad_, vad);
    if (previous != nullptr) {
        previous->release();
    }
}

// Needs the engine to be set; unlike mainExecutor, it has no answer for a null one.
const ConfigurationObjects::EnginePolicyAudio& AudioInput::getAudioPolicy() const {
    return engine_->policy().audio;
}

bool AudioInput::start() {
    ONDRIX_DCHECK_ON(mainExecutor());
    LOGD(kTag, "starting: %s", descriptor().toString().c_str());
    // The denoiser is built for the internal format because blocks reach processCapturedAudio
    // already converted.
    if (getDenoise()) {
        createDenoiser(getInternalRate(), getInternalChannels());
        LOGI(kTag, "denoising enabled for: %s", descriptor().toString().c_str());
    }
    // The conversion runs from the device's format to the internal one. A 48000 Hz mono microphone
    // with an internal format of 16000 Hz mono needs a resampler; when both rate and channels
    // match, none is created here.
    if (getSamplingRate() != getInternalRate() || getChannels() != getInternalChannels()) {
        createResampler(getSamplingRate(), getChannels(), getInternalRate(), getInternalChannels());
    }
    if (captureProcessor_ != nullptr) {
        captureProcessor_->enable(true);
    }
    return true;
}

// Subscriptions and their encoders survive a stop; they go only through
// unregisterNotificationTarget, clearNotificationTargets or the destructor.
void AudioInput::stop() {
    ONDRIX_DCHECK_ON(mainExecutor());
    if (captureProcessor_ != nullptr) {
        captureProcessor_->enable(false);
    }
    resetPowerTracking();
}

std::uint64_t AudioInput::registerNotificationTarget(IAudioCapturedNotification* target, bool& added,
                                                     bool& failed) {
    ONDRIX_DCHECK_ON(mainExecutor());
    failed = false;
    added = false;
    if (target == nullptr) {
        failed = true;
        return targetCount_;
    }
    // The search covers every encoder's targets, so a target can hold one subscription at most,
    // whatever parameters it asks for now. unregisterNotificationTarget relies on this when it
    // ends at the first match.
    for (const auto& entry : encoders_) {
        for (const TargetEntry& existing : entry->targets) {
            if (existing.target == target) {
                LOGF(kTag, "found %p already subscribed!", static_cast<void*>(target));
                return targetCount_;
            }
        }
    }
    added = true;
    const std::uint32_t encoderId = target->getEncoderId();
    const int framingMs = target->getFramingMs();
    const int blockCount = target->getBlockCount();
    const bool option = target->getEncoderOption();
    // A positive block count overrides the framing time, which is then left out of the comparison.
    // Targets asking for 3 blocks with 20 ms and 3 blocks with 60 ms both get the key (0, 3) and
    // share an encoder; with block count 0, 20 ms and 60 ms get separate ones.
    const std::int32_t framingKey = blockCount > 0 ? 0 : framingMs;

    auto found = std::find_if(encoders_.begin(), encoders_.end(), [&](const std::unique_ptr<EncoderEntry>& entry) {
        return entry->encoderId == encoderId && entry->framingKey == framingKey && entry->blockCount == blockCount;
    });
    EncoderEntry* entry = found != encoders_.end() ? found->get() : nullptr;
    if (entry == nullptr) {
        std::unique_ptr<IEncoder> encoder = engine_ != nullptr ? engine_->createEncoder(encoderId, option) : nullptr;
        if (encoder != nullptr) {
            encoder->setFramingMs(static_cast<std::uint16_t>(framingKey));
            encoder->setBlockCount(static_cast<std::uint16_t>(blockCount));
        }
        // An encoder that cannot start would never produce a packet: the
        // target is refused as if no encoder could be made.
        if (encoder == nullptr || !encoder->start()) {
            LOGE(kTag, "cannot create encoder %u / %d", encoderId, framingKey);
            added = false;
            failed = true;
            return targetCount_;
        }
        // The entry joins the list only once its encoder runs, so a refused target leaves
        // encoders_ and targetCount_ unchanged.
        auto created = std::make_unique<EncoderEntry>();
        created->encoderId = encoderId;
        created->framingKey = framingKey;
        created->blockCount = blockCount;
        created->encoder = std::move(encoder);
        entry = created.get();
        encoders_.push_back(std::move(created));
        LOGD(kTag, "added encoder %u / %d / %p", encoderId, framingKey, static_cast<void*>(entry->encoder.get()));
    }
    entry->targets.push_back(TargetEntry{target, true});
    IEncoder& encoder = *entry->encoder;
    // The values are read back from the encoder rather than from the request: a target that asked
    // by block count sees the framing its encoder reports, not its own.
    target->onAudioCaptureProvidedInfo(encoder.getRtpPayloadType(), encoder.getRtpTsMultiplier(),
                                       encoder.getFramingMs(), encoder.getBlockCount(), encoder.getPacketMs());
    return ++targetCount_;
}

std::uint64_t AudioInput::unregisterNotificationTarget(IAudioCapturedNotification* target, bool& found) {
    ONDRIX_DCHECK_ON(mainExecutor());
    found = false;
    for (auto entry = encoders_.begin(); entry != encoders_.end(); ++entry) {
        auto& targets = (*entry)->targets;
        const auto it = std::find_if(targets.begin(), targets.end(),
                                     [target](const TargetEntry& item) { return item.target == target; });
        if (it == targets.end()) {
            continue;
        }
        found = true;
        targets.erase(it);
        --targetCount_;
        if (targets.empty()) {
            LOGD(kTag, "deleting encoder %p", static_cast<void*>((*entry)->encoder.get()));
            // Erasing the entry invalidates the loop's iterator, so the loop must end right after
            // it.
            encoders_.erase(entry);
        }
        break;
    }
    return targetCount_;
}

void AudioInput::clearNotificationTargets() {
    ONDRIX_DCHECK_ON(mainExecutor());
    encoders_.clear();
    targetCount_ = 0;
}

void AudioInput::notifyTargets(const std::int16_t* samples, std::uint64_t count) {
    if (engine_ == nullptr || samples == nullptr || count == 0) {
        return;
    }
    ReferencedBuffer* buffer = engine_->allocateAudioBuffer(samples, count);
    if (buffer == nullptr) {
        return;
    }
    TaskExecutor* executor = engine_->mainExecutor();
    // The reference is taken before the block is built because CapturedBlock only adopts
    // references and does not add any.
    addRef();
    CapturedBlock block(this, buffer);
    if (executor == nullptr) {
        return;  // the block's destructor gives both back
    }
    // A refused submission destroys the task, and with it the block.
    executor->submit("notifyTargets", std::move(block));
}

void AudioInput::processCapturedAudio(ReferencedBuffer* buffer) {
    ONDRIX_DCHECK_ON(mainExecutor());
    ONDRIX_TRACE_OPERATION();
    ReferencedBuffer* block = buffer;
    if (captureProcessor_ != nullptr) {
        // The processor may give back another number of samples than it was handed. Its output is
        // read after the captured buffer has been released, so it must not lie in that buffer.
        captureProcessor_->process(samplesOf(buffer), 0, sampleCountOf(buffer));
        buffer->release();
        block = nullptr;
        const std::int16_t* output = captureProcessor_->outputSamples();
        const std::uint64_t outputCount = captureProcessor_->outputCount();
        // The output is copied because the later stages write in place and the processor's samples
        // are const. One buffer is kept and refilled for later blocks; if it could not be
        // allocated, this block is dropped and the next one tries again.
        if (processorBuffer_ == nullptr) {
            processorBuffer_ = engine_->allocateAudioBuffer(output, outputCount);
        } else {
            try {
                processorBuffer_->assign(output, outputCount * sizeof(std::int16_t));
            } catch (const std::exception&) {
                // A failed copy empties the buffer, so the test below skips this block instead of
                // encoding the previous one again.
                processorBuffer_->assign(nullptr, 0);
            }
        }
        block = processorBuffer_;
    }
    if (block != nullptr && !block->data().empty()) {
        std::int16_t* data = samplesOf(block);
        std::uint64_t n = sampleCountOf(block);
        // Each stage works on the count the one before it left. The detector hears the denoised
        // signal before the gain control changes its level, and without a detector the value
        // passed on is 0. If the denoiser or the gain control leaves no samples, nothing is
        // delivered for this block.
        if (denoiser() != nullptr) {
            n = denoiser()->process(data, n);
        }
        const int vad = vad_ != nullptr ? vad_->process(data, n) : 0;
        if (agc() != nullptr) {
            agc()->write(data, n);
            n = agc()->read(data, n);
        }
        if (n > 0) {
            encodeAndDeliver(data, n, vad);
        }
    }
    // processorBuffer_ stays with the microphone until its destructor; only a captured buffer that
    // went through without a processor is released here.
    if (block != nullptr && block != processorBuffer_) {
        block->release();
    }
}

void AudioInput::encodeAndDeliver(std::int16_t* data, std::uint64_t n, int vad) {
    bool anyWants = false;
    for (const auto& entry : encoders_) {
        for (TargetEntry& target : entry->targets) {
            // Called before the results are combined, so every target is asked even after one has
            // said yes. Targets must not subscribe or unsubscribe from these callbacks, as that
            // would change the vectors being walked.
            target.wantsAudio = target.target->onAudioCapturePreEncode(data, n, vad);
            anyWants = anyWants || target.wantsAudio;
        }
    }
    if (!anyWants) {
        return;
    }
    writeCaptureFile(data, n);
    for (const auto& entry : encoders_) {
        IEncoder& encoder = *entry->encoder;
        encoder.appendPcm(data, n, vad);
        // One block may complete no packet or several, so the encoder is drained until it returns
        // 0 bytes. The packet area is shared by all encoders and overwritten by the next packet,
        // so a target has to use or copy the bytes within the callback.
        for (;;) {
            std::uint64_t outSamples = 0;
            const std::uint64_t bytes = encoder.encode(encodedFrameBuffer_.data(), outSamples);
            if (bytes == 0) {
                break;
            }
            for (const TargetEntry& target : entry->targets) {
                target.target->onAudioCaptureEncoded(encodedFrameBuffer_.data(), bytes, outSamples, vad);
            }
        }
    }
}

/*
 * Records a microphone into a memory buffer and writes a wave file at the end. start() checks the
 * request, prepares the buffer and subscribes; onAudioCapturePreEncode() appends the samples it is
 * handed; stop(), which the destructor also calls, unsubscribes and writes the file. stop() acts
 * only after a start() that succeeded, which subscribed_ records.
 */
#include "engine/Recording.h"

#include <nlohmann/json.hpp>

#include "audio/AudioInput.h"
#include "engine/Engine.h"
#include "foundation/Logger.h"
#include "foundation/StringUtils.h"
#include "group/RtpPayloadManager.h"
#include "timeline/RiffUtils.h"

namespace {

constexpr const char* kTag = "Recording";
// Matched exactly as text: under this name no samples are kept and no file is written, while
// "NULL" would be an ordinary file name.
constexpr const char* kNoFileName = "null";
constexpr std::int32_t kPcmCodecType = 5;

}  // namespace

// noFile_ is worked out from the member because the parameter has been moved from; this needs
// fileName_ declared ahead of noFile_ in the class.
Recording::Recording(Engine& engine, AudioInput* microphone, std::string fileName, std::uint64_t maxMs)
    : engine_(engine),
      microphone_(microphone),
      fileName_(std::move(fileName)),
      maxMs_(maxMs),
      noFile_(fileName_ == kNoFileName),
      buffer_(new AudioRecordingBuffer()) {}

Recording::~Recording() {
    stop();
}

bool Recording::start() {
    if (fileName_.empty()) {
        LOGE(kTag, "no file name specified for recording");
        return false;
    }
    if (maxMs_ > kMaxDurationMs) {
        LOGE(kTag, "no more than 60 seconds of recording is allowed");
        return false;
    }
    if (!noFile_) {
        const auto& audio = engine_.policy().audio;
        buffer_->setFormat(audio.internalRate, audio.internalChannels);
        buffer_->reserve(maxMs_);
    }
    // Samples can arrive once this succeeds, so the buffer has its format and space beforehand.
    if (!engine_.subscribeToAudioInput(microphone_.get(), this)) {
        LOGE(kTag, "subscribeToAudioInput failed");
        return false;
    }
    subscribed_ = true;
    LOGD(kTag, "started recording to '%s'", Utils::escapedForLog(fileName_, 4096).c_str());
    return true;
}

void Recording::stop() {
    // Only a recording that started has a file to write.
    if (!subscribed_) {
        return;
    }
    // Cleared first, so the destructor's call after an explicit stop() returns at once and does
    // not write the file again.
    subscribed_ = false;
    engine_.unsubscribeFromAudioInput(microphone_.get(), this);
    if (!noFile_ && buffer_->isActive()) {
        {
            std::lock_guard<AudioRecordingBuffer> lock(*buffer_);
            buffer_->finalize();
            RiffUtils::writeWaveFile(fileName_, buffer_->channels(),
                                     static_cast<std::uint32_t>(buffer_->sampleRate()), buffer_->samples(),
                                     static_cast<std::size_t>(buffer_->getSampleCount()), nullptr, nullptr);
        }
        buffer_->releaseStorage();
    }
    LOGD(kTag, "ended recording to '%s'", Utils::escapedForLog(fileName_, 4096).c_str());
}

bool Recording::onAudioCapturePreEncode(const std::int16_t* samples, std::uint64_t count, int /*vad*/) {
    AudioInput* microphone = microphone_.get();
    // Done for recordings without a file too; a level of 0.5 goes out as {"power":0.5}.
    if (microphone != nullptr && microphone->isTrackingPower()) {
        microphone->trackPower(samples, count);
        const double level = microphone->getPowerLevel();
        LOGD(kTag, "received %zu samples, last power=%f", static_cast<std::size_t>(count), level);
        engine_.onEngineAudioDeviceEvent(nlohmann::json({{"power", level}}).dump().c_str());
    }
    if (!noFile_) {
        buffer_->write(samples, static_cast<std::size_t>(count));
    }
    return false;
}

// Gives 0 when the engine has no payload manager.
std::uint32_t Recording::getEncoderId() {
    const RtpPayloadManager* payloads = engine_.rtpPayloadManager();
    return payloads != nullptr ? payloads->findEncoderIdByType(kPcmCodecType) : 0;
}

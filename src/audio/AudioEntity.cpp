/*
 * Holds the settings shared by audio devices and owns their optional processing stages: resampler,
 * denoiser, gain control, capture file and power tracker. Each stage sits in an owning pointer
 * that is null while the stage is off; creating one replaces its predecessor, and a creation
 * failure that is caught leaves it off. Settings are read when a stage is created, so they must be
 * set beforehand. Nothing here takes a lock, so callers must keep a stage from being replaced
 * while it is in use.
 */
#include "audio/AudioEntity.h"

#include <exception>
#include <new>

#include "audio/Agc.h"
#include "audio/Denoiser.h"
#include "audio/PowerTracker.h"
#include "audio/Resampler.h"
#include "audio/SampleMath.h"
#include "foundation/FileUtils.h"

namespace {

constexpr std::int32_t kDefaultRate = 16000;
constexpr std::int32_t kDefaultChannels = 2;

}  // namespace

// unique_ptr does not call its deleter on a null pointer, so fclose never receives one from
// captureFile_.
void AudioEntity::FileCloser::operator()(std::FILE* file) const {
    std::fclose(file);
}

AudioEntity::AudioEntity() {
    descriptor_.samplingRate = kDefaultRate;
    descriptor_.channels = kDefaultChannels;
    descriptor_.boostPercentage = 0;
    descriptor_.deviceId = 0;
}

AudioEntity::~AudioEntity() = default;

void AudioEntity::addUse() {
    ++useCount_;
}

// Only counts: reaching 0 deletes nothing here, so acting on it is up to the caller.
void AudioEntity::releaseUse() {
    --useCount_;
}

std::int32_t AudioEntity::getUseCount() const {
    return useCount_;
}

void AudioEntity::mute() {}

void AudioEntity::unmute() {}

void AudioEntity::reset() {}

std::int64_t AudioEntity::getDefaultBufferCount() const {
    return 3;
}

std::int64_t AudioEntity::getDefaultBufferMs() const {
    return 50;
}

void AudioEntity::setBoostPercentage(std::int32_t percent) {
    descriptor_.boostPercentage = percent;
}

std::int32_t AudioEntity::getBoostPercentage() const {
    return descriptor_.boostPercentage;
}

void AudioEntity::setChannels(std::int32_t channels) {
    descriptor_.channels = channels;
}

std::int32_t AudioEntity::getChannels() const {
    return descriptor_.channels;
}

void AudioEntity::setSamplingRate(std::int32_t rate) {
    descriptor_.samplingRate = rate;
}

std::int32_t AudioEntity::getSamplingRate() const {
    return descriptor_.samplingRate;
}

// Zero or a negative value selects the default. With the defaults given here, 3 buffers of 50 ms
// make 150 ms.
void AudioEntity::setBufferMs(std::int64_t ms) {
    bufferMs_ = ms <= 0 ? getDefaultBufferMs() : ms;
}

std::int64_t AudioEntity::getBufferMs() const {
    return bufferMs_;
}

void AudioEntity::setBufferCount(std::int64_t count) {
    bufferCount_ = count < 1 ? getDefaultBufferCount() : count;
}

std::int64_t AudioEntity::getBufferCount() const {
    return bufferCount_;
}

void AudioEntity::setDirection(std::int32_t direction) {
    descriptor_.direction = static_cast<ConfigurationObjects::AudioDeviceDirection>(direction);
}

std::int32_t AudioEntity::getDirection() const {
    return descriptor_.direction;
}

void AudioEntity::setUniqueKey(std::uint64_t key) {
    uniqueKey_ = key;
}

std::uint64_t AudioEntity::getUniqueKey() const {
    return uniqueKey_;
}

void AudioEntity::setDeviceId(std::int32_t deviceId) {
    descriptor_.deviceId = deviceId;
}

std::int32_t AudioEntity::getDeviceId() const {
    return descriptor_.deviceId;
}

void AudioEntity::setInstanceId(std::int32_t instanceId) {
    instanceId_ = instanceId;
}

std::int32_t AudioEntity::getInstanceId() const {
    return instanceId_;
}

// Null is stored as an empty string, because assigning a null pointer to a std::string is
// undefined.
void AudioEntity::setHardwareId(const char* hardwareId) {
    descriptor_.hardwareId = hardwareId != nullptr ? hardwareId : "";
}

const std::string& AudioEntity::getHardwareId() const {
    return descriptor_.hardwareId;
}

void AudioEntity::setDenoise(bool denoise) {
    denoise_ = denoise;
}

bool AudioEntity::getDenoise() const {
    return denoise_;
}

// Only stores the options: a denoiser that already exists keeps those it was built with until
// createDenoiser runs again.
void AudioEntity::setDenoiserOptions(float mix, const char* model, float vadGate) {
    denoiseMix_ = mix;
    denoiseModel_ = model != nullptr ? model : "";
    denoiseVadGate_ = vadGate;
}

void AudioEntity::createResampler(std::int32_t inRate, std::int32_t inChannels, std::int32_t outRate,
                                  std::int32_t outChannels) {
    destroyResampler();
    try {
        resampler_ = std::make_unique<AudioUtils::Resampler>(inRate, inChannels, outRate, outChannels);
        // The buffer is sized from bufferMs_ as it is now; a later setBufferMs does not resize it.
        const std::uint64_t ms = bufferMs_ > 0 ? static_cast<std::uint64_t>(bufferMs_) : 0;
        setResampleBufferSamples(AudioUtils::msToSamples(outRate, outChannels, ms));
    } catch (const std::exception&) {
        // Reached when either the resampler or its buffer cannot be made. Both are dropped, so a
        // resampler never remains without a buffer.
        destroyResampler();
    }
}

void AudioEntity::destroyResampler() {
    resampler_.reset();
    resampleBuffer_.reset();
    resampleBufferSamples_ = 0;
}

void AudioEntity::setResampleBufferSamples(std::uint64_t samples) {
    // Allocates twice the recorded size as headroom: for 1600 samples the buffer holds 3200, while
    // resampleBufferSamples_ says 1600. If the allocation throws, the old buffer and its size both
    // stay as they were.
    resampleBuffer_ = std::make_unique<std::int16_t[]>(static_cast<std::size_t>(samples * 2));
    resampleBufferSamples_ = samples;
}

void AudioEntity::createDenoiser(std::int32_t rate, std::int32_t channels) {
    denoiser_.reset();
    try {
        // An empty model name is passed on as null, the form in which setDenoiserOptions accepts
        // "no model".
        denoiser_ = std::make_unique<AudioUtils::Denoiser>(
            rate, channels, denoiseMix_, denoiseModel_.empty() ? nullptr : denoiseModel_.c_str(), denoiseVadGate_);
    } catch (const std::exception&) {
        denoiser_.reset();
    }
}

void AudioEntity::destroyDenoiser() {
    denoiser_.reset();
}

bool AudioEntity::createAgc(std::int32_t rate, std::int32_t channels, std::int32_t mode, std::int32_t minLevel,
                            std::int32_t maxLevel, std::int32_t compressionGainDb, bool enableLimiter,
                            std::int32_t targetLevelDb) {
    agc_.reset();
    try {
        agc_ = std::make_unique<AudioUtils::Agc>();
    } catch (const std::exception&) {
        return false;
    }
    // An instance that rejects its configuration is discarded, so agc_ is either configured or
    // null.
    if (!agc_->configure(rate, channels, mode, minLevel, maxLevel, compressionGainDb, enableLimiter, targetLevelDb)) {
        agc_.reset();
        return false;
    }
    return true;
}

void AudioEntity::destroyAgc() {
    agc_.reset();
}

bool AudioEntity::openCaptureFile(const char* path) {
    // The previous file is closed before the path is checked, so an empty path ends a running
    // capture and returns false. Closing first also flushes the old file before "wb" truncates,
    // should the path be the same.
    captureFile_.reset();
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    return takeCaptureFile(Utils::openFile(path, "wb"));
}

// Takes ownership of the file and closes the one held before. Null leaves no capture file and
// returns false.
bool AudioEntity::takeCaptureFile(std::FILE* file) {
    captureFile_.reset(file);
    return captureFile_ != nullptr;
}

void AudioEntity::closeCaptureFile() {
    captureFile_.reset();
}

void AudioEntity::writeCaptureFile(const std::int16_t* samples, std::uint64_t count) {
    if (captureFile_ != nullptr && samples != nullptr && count > 0) {
        // Writes raw 16-bit samples in the machine's byte order with no header, so a reader has to
        // know the rate and channels.
        std::fwrite(samples, sizeof(std::int16_t), static_cast<std::size_t>(count), captureFile_.get());
    }
}

// Tracking always restarts from nothing, and a window of 0 simply turns it off.
void AudioEntity::beginPowerTracking(std::uint64_t window) {
    endPowerTracking();
    if (window == 0) {
        return;
    }
    try {
        powerTracker_ = std::make_unique<PowerTracker>(window);
    } catch (const std::bad_alloc&) {
        powerTracker_.reset();
    }
}

void AudioEntity::endPowerTracking() {
    powerTracker_.reset();
}

void AudioEntity::resetPowerTracking() {
    if (powerTracker_ != nullptr) {
        powerTracker_->reset();
    }
}

void AudioEntity::trackPower(const std::int16_t* samples, std::uint64_t count) {
    if (powerTracker_ != nullptr && count > 0) {
        powerTracker_->track(samples, count);
    }
}

// Without a tracker the level is 0.0, so the result alone does not tell whether tracking is on.
double AudioEntity::getPowerLevel() const {
    return powerTracker_ != nullptr ? powerTracker_->level() : 0.0;
}

#include "audio/ApplicationSpeaker.h"

#include <algorithm>
#include <exception>

#include "audio/Resampler.h"
#include "foundation/Logger.h"
#include "foundation/TaskExecutor.h"

namespace {

constexpr const char* kTag = "ApplicationSpeaker";

}  // namespace

ApplicationSpeaker::ApplicationSpeaker() = default;

ApplicationSpeaker::~ApplicationSpeaker() {
    LOGD(kTag, "stop %d", getDeviceId());
    deviceRunning_.store(false, std::memory_order_release);
    pollSemaphore_.notify();
    AudioDeviceControl::release(deviceCtl_, *this);
}

void ApplicationSpeaker::setDeviceCtlFunc(AudioDeviceControlFunction function) {
    LOGD(kTag, "setDeviceCtlFunc");
    deviceCtl_ = function;
}

bool ApplicationSpeaker::startDevice() {
    LOGD(kTag, "start %d", getDeviceId());
    if (deviceCtl_ == nullptr) {
        return false;
    }
    AudioOutput::start();
    deviceRunning_.store(true, std::memory_order_release);
    clearStartPending();
    return AudioDeviceControl::call(deviceCtl_, *this, AudioDeviceControl::kStart) == 0;
}

void ApplicationSpeaker::stopDevice() {
    LOGD(kTag, "stop %d", getDeviceId());
    deviceRunning_.store(false, std::memory_order_release);
    // A mix still queued for a waiting readBuffer completes at once (with
    // silence) instead of running after the stop.
    if (TaskExecutor* executor = mainExecutor()) {
        executor->cancelTasksWithTag(this);
    }
    pollSemaphore_.notify();
    AudioDeviceControl::call(deviceCtl_, *this, AudioDeviceControl::kStop);
}

void ApplicationSpeaker::onAudioPolled(std::uint64_t samples, std::uint64_t /*cookieA*/, std::uint64_t /*cookieB*/) {
    delivered_.store(samples, std::memory_order_release);
    pollDone_.store(true, std::memory_order_release);
    pollSemaphore_.notify();
}

std::int32_t ApplicationSpeaker::readBuffer(std::int16_t* destination, std::int32_t count) {
    pollSemaphore_.reset();
    if (destination == nullptr || count <= 0) {
        return 0;
    }
    if (!isStartPending() &&
        (!deviceRunning_.load(std::memory_order_acquire) || getFaultTimeMs() != 0)) {
        return 0;
    }
    if (getSamplingRate() != getInternalRate() || getChannels() != getInternalChannels()) {
        return readConverted(destination, count);
    }
    return mixAndWait(destination, static_cast<std::uint64_t>(count));
}

std::int32_t ApplicationSpeaker::mixAndWait(std::int16_t* destination, std::uint64_t count) {
    delivered_.store(0, std::memory_order_release);
    pollDone_.store(false, std::memory_order_release);
    pollIntoV2(destination, count, 0, 0);
    // The host's buffer may be reused as soon as this returns, so the wait
    // ends only when the mix into it has completed; a stop wakes the wait
    // and has cancelled a mix still queued, which then completes at once.
    while (!pollDone_.load(std::memory_order_acquire)) {
        pollSemaphore_.wait();
    }
    if (!deviceRunning_.load(std::memory_order_acquire)) {
        delivered_.store(0, std::memory_order_release);
        return 0;
    }
    return static_cast<std::int32_t>(delivered_.load(std::memory_order_acquire));
}

std::int32_t ApplicationSpeaker::readConverted(std::int16_t* destination, std::int32_t count) {
    const std::uint64_t inRate = static_cast<std::uint64_t>(std::max(getInternalRate(), 1));
    const std::uint64_t inChannels = static_cast<std::uint64_t>(std::max(getInternalChannels(), 1));
    const std::uint64_t outRate = static_cast<std::uint64_t>(std::max(getSamplingRate(), 1));
    const std::uint64_t outChannels = static_cast<std::uint64_t>(std::max(getChannels(), 1));
    if (converter_ == nullptr) {
        try {
            converter_ = std::make_unique<AudioUtils::Resampler>(getInternalRate(), getInternalChannels(),
                                                                 getSamplingRate(), getChannels());
        } catch (const std::exception& error) {
            LOGE(kTag, "readBuffer: cannot convert %d Hz x %d to %d Hz x %d: %s", getInternalRate(),
                 getInternalChannels(), getSamplingRate(), getChannels(), error.what());
            return 0;
        }
    }
    const std::uint64_t wanted = static_cast<std::uint64_t>(count);
    if (pending_.size() < wanted) {
        // The internal samples that make up what is missing, in whole frames.
        const std::uint64_t outFrames = (wanted - pending_.size() + outChannels - 1) / outChannels;
        const std::uint64_t inFrames = (outFrames * inRate + outRate - 1) / outRate;
        mixed_.resize(inFrames * inChannels);
        const std::int32_t mixed = mixAndWait(mixed_.data(), mixed_.size());
        if (mixed <= 0) {
            pending_.clear();
            return 0;
        }
        // Room for a frame more than asked for: the input was rounded up.
        converted_.resize((outFrames + 64) * outChannels);
        const std::uint64_t produced = converter_->process(mixed_.data(), static_cast<std::uint64_t>(mixed),
                                                           converted_.data(), converted_.size());
        pending_.insert(pending_.end(), converted_.begin(),
                        converted_.begin() + static_cast<std::ptrdiff_t>(produced));
    }
    // Should the conversion come up short, silence leads the samples.
    std::uint64_t ready = std::min<std::uint64_t>(pending_.size(), wanted);
    ready -= ready % outChannels;
    const std::uint64_t silence = wanted - ready;
    std::fill_n(destination, silence, std::int16_t{0});
    std::copy_n(pending_.begin(), ready, destination + silence);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(ready));
    return count;
}

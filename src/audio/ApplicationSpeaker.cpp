/*
 * Lets the host pull mixed playout audio and relays start and stop to its control function.
 * readBuffer mixes directly into the host's memory when the device has the internal format;
 * otherwise readConverted mixes into mixed_, resamples into converted_ and queues the result in
 * pending_, which carries leftovers to the next read. deviceRunning_ links the controlling thread
 * with the reading one and is tested both before and after a mix.
 */
#include "audio/ApplicationSpeaker.h"

#include <algorithm>
#include <exception>

#include "audio/Resampler.h"
#include "foundation/Logger.h"

namespace {

constexpr const char* kTag = "ApplicationSpeaker";

}  // namespace

ApplicationSpeaker::ApplicationSpeaker() = default;

ApplicationSpeaker::~ApplicationSpeaker() {
    LOGD(kTag, "stop %d", getDeviceId());
    // Cleared before the host is called, so a read that finishes mixing after this point returns
    // 0.
    deviceRunning_.store(false, std::memory_order_release);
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
    // Set before the host is called, so that a read the host makes as soon as it is told to start
    // is not refused.
    deviceRunning_.store(true, std::memory_order_release);
    clearStartPending();
    return AudioDeviceControl::call(deviceCtl_, *this, AudioDeviceControl::kStart) == 0;
}

void ApplicationSpeaker::stopDevice() {
    LOGD(kTag, "stop %d", getDeviceId());
    deviceRunning_.store(false, std::memory_order_release);
    AudioDeviceControl::call(deviceCtl_, *this, AudioDeviceControl::kStop);
}

void ApplicationSpeaker::onAudioPolled(std::uint64_t /*samples*/, std::uint64_t /*cookieA*/,
                                       std::uint64_t /*cookieB*/) {
    // readBuffer mixes on its own thread and takes the count from mix.
}

std::int32_t ApplicationSpeaker::readBuffer(std::int16_t* destination, std::int32_t count) {
    if (destination == nullptr || count <= 0) {
        return 0;
    }
    // A pending start bypasses the running and fault checks, but mixNow still tests deviceRunning_
    // once the mix is done.
    if (!isStartPending() &&
        (!deviceRunning_.load(std::memory_order_acquire) || getFaultTimeMs() != 0)) {
        return 0;
    }
    if (getSamplingRate() != getInternalRate() || getChannels() != getInternalChannels()) {
        return readConverted(destination, count);
    }
    return mixNow(destination, static_cast<std::uint64_t>(count));
}

std::int32_t ApplicationSpeaker::mixNow(std::int16_t* destination, std::uint64_t count) {
    // On the host's thread, under the source-list lock: received packets
    // queued on "engineMainQ", however many, never delay the playout.
    const std::uint64_t mixed = mix(destination, count, 0, 0);
    // The flag is read again because a stop may have come during the mix. The destination may
    // already hold samples then, so the caller must go by the returned count.
    if (!deviceRunning_.load(std::memory_order_acquire)) {
        return 0;
    }
    return static_cast<std::int32_t>(mixed);
}

std::int32_t ApplicationSpeaker::readConverted(std::int16_t* destination, std::int32_t count) {
    // Raising each value to at least 1 keeps the divisions below from dividing by zero.
    const std::uint64_t inRate = static_cast<std::uint64_t>(std::max(getInternalRate(), 1));
    const std::uint64_t inChannels = static_cast<std::uint64_t>(std::max(getInternalChannels(), 1));
    const std::uint64_t outRate = static_cast<std::uint64_t>(std::max(getSamplingRate(), 1));
    const std::uint64_t outChannels = static_cast<std::uint64_t>(std::max(getChannels(), 1));
    // Built on the first read that needs it and then kept, since a resampler carries state from
    // one block to the next. If construction throws, converter_ stays null and the next read tries
    // again.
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
        // Both divisions round up. For 880 samples at 44100 Hz stereo from 16000 Hz mono with
        // nothing pending, 440 output frames need 159.6 input frames, so 160 are mixed. These
        // nominally give 441 frames, and the extra one waits in pending_.
        const std::uint64_t inFrames = (outFrames * inRate + outRate - 1) / outRate;
        mixed_.resize(inFrames * inChannels);
        const std::int32_t mixed = mixNow(mixed_.data(), mixed_.size());
        if (mixed <= 0) {
            // Leftovers are dropped too, so audio converted before a stop is not heard after a
            // restart.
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
    // Only whole frames are delivered, which keeps the channels in step. With 960 stereo samples
    // wanted and 901 pending, 900 are copied after 60 zeros and one stays queued.
    ready -= ready % outChannels;
    const std::uint64_t silence = wanted - ready;
    std::fill_n(destination, silence, std::int16_t{0});
    std::copy_n(pending_.begin(), ready, destination + silence);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(ready));
    // The silence counts as delivered, so the host gets the full count even while the converter is
    // still filling.
    return count;
}

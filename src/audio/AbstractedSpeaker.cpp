/*
 * Feeds a real speaker from timer ticks. startDevice sizes the block, raises the started flag,
 * attaches to the real speaker and only then registers for ticks; a tick mixes into blockBuffer_
 * and passes the samples on unless a fault stands. stopDevice undoes this, and the destructor runs
 * it before giving up its reference.
 */
#include "audio/AbstractedSpeaker.h"

#include <algorithm>
#include <utility>

#include "audio/IAudioEngine.h"
#include "foundation/Clock.h"
#include "foundation/Logger.h"

namespace {

constexpr const char* kTag = "AbsSpk";

}  // namespace

AbstractedSpeaker::AbstractedSpeaker() = default;

AbstractedSpeaker::~AbstractedSpeaker() {
    stopDevice();
    if (wrappedSpeaker_ != nullptr) {
        wrappedSpeaker_->release();
    }
}

void AbstractedSpeaker::setWrappedSpeaker(AudioOutput* speaker) {
    // The new reference is taken before the old one is dropped, so setting the same speaker again
    // cannot free it.
    if (speaker != nullptr) {
        speaker->addRef();
        speaker->setWrapped(true);
    }
    AudioOutput* previous = std::exchange(wrappedSpeaker_, speaker);
    if (previous != nullptr) {
        previous->release();
    }
}

bool AbstractedSpeaker::startDevice() {
    if (started_.load(std::memory_order_acquire)) {
        return true;
    }
    LOGD(kTag, "{%p} startDevice", static_cast<void*>(this));
    // Counts the samples of all channels in 100 ms: 16000 Hz stereo gives 3200, which exactly
    // fills the buffer, and larger results are capped there.
    const std::int64_t perTick = static_cast<std::int64_t>(getInternalRate()) * getInternalChannels() / 10;
    blockSamples_ =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(perTick, 0)), kBlockBufferSamples);
    AudioOutput::start();
    started_.store(true, std::memory_order_release);
    if (wrappedSpeaker_ != nullptr) {
        wrappedSpeaker_->addSource(this);
        wrappedSpeaker_->startDevice();
    }
    clearStartPending();
    if (IAudioEngine* engine = getEngine()) {
        engine->registerCoreTimerNotification(this, kTickNs);
    }
    return true;
}

void AbstractedSpeaker::stopDevice() {
    if (wrappedSpeaker_ != nullptr) {
        wrappedSpeaker_->removeSource(this);
        wrappedSpeaker_->stop();
    }
    // Only the call that clears the flag unregisters, so a repeated stop does not unregister
    // twice.
    if (started_.exchange(false, std::memory_order_acq_rel)) {
        LOGD(kTag, "{%p} stopDevice", static_cast<void*>(this));
        if (IAudioEngine* engine = getEngine()) {
            engine->unregisterCoreTimerNotification(this, kTickNs);
        }
    }
}

void AbstractedSpeaker::onHighResTimerTick(std::uint64_t /*periodNs*/, std::uint64_t /*value*/) {
    if (!isStarted()) {
        LOGD(kTag, "{%p} not running", static_cast<void*>(this));
        return;
    }
    const std::uint64_t n = mix(blockBuffer_.data(), blockSamples_, 0, 0);
    if (wrappedSpeaker_ == nullptr) {
        return;
    }
    std::int64_t faultMs = wrappedSpeaker_->getFaultTimeMs();
    // A fault time of 0 means no fault. One set at 10000 ms is left alone at 10500 and restarted
    // at 10600; the time is then read again so this tick's block still goes out if the restart
    // cleared it.
    if (faultMs != 0 && static_cast<std::int64_t>(Utils::monotonicMs()) - faultMs > kRestartAfterFaultMs) {
        LOGD(kTag, "{%p} faulted, restarting", static_cast<void*>(this));
        wrappedSpeaker_->restartDevice();
        faultMs = wrappedSpeaker_->getFaultTimeMs();
    }
    if (n > 0 && faultMs == 0) {
        wrappedSpeaker_->appendToOutputQueue(blockBuffer_.data(), n);
    }
}

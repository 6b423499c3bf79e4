/*
 * Stands in for an output device by pulling mixed audio on a timer and dropping it. The started
 * flag ties the methods together: startDevice and stopDevice set it around the timer registration,
 * and a tick does nothing while it is clear.
 */
#include "audio/NullSpeaker.h"

#include <algorithm>
#include <array>

#include "audio/IAudioEngine.h"
#include "foundation/Logger.h"

namespace {

constexpr const char* kTag = "NullSpk";

}  // namespace

NullSpeaker::NullSpeaker() = default;

NullSpeaker::~NullSpeaker() {
    if (isStarted()) {
        stopDevice();
    }
}

bool NullSpeaker::startDevice() {
    if (started_.load(std::memory_order_acquire)) {
        return true;
    }
    LOGD(kTag, "{%p} startDevice", static_cast<void*>(this));
    AudioOutput::start();
    // Set before registering, so that a first tick arriving at once is not skipped.
    started_.store(true, std::memory_order_release);
    if (IAudioEngine* engine = getEngine()) {
        engine->registerCoreTimerNotification(this, kTickNs);
    }
    return true;
}

void NullSpeaker::stopDevice() {
    LOGD(kTag, "{%p} stopDevice", static_cast<void*>(this));
    // Cleared before unregistering, so a tick that begins in between returns without mixing.
    started_.store(false, std::memory_order_release);
    if (IAudioEngine* engine = getEngine()) {
        engine->unregisterCoreTimerNotification(this, kTickNs);
    }
}

void NullSpeaker::onHighResTimerTick(std::uint64_t /*periodNs*/, std::uint64_t /*value*/) {
    if (!isStarted()) {
        return;
    }
    // 16000 Hz stereo gives 16000 x 2 / 10 = 3200 samples, and larger formats are cut to the
    // array's size below. The 64-bit product avoids overflow.
    const std::int64_t perTick = static_cast<std::int64_t>(getInternalRate()) * getInternalChannels() / 10;
    const std::uint64_t block =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(perTick, 0)), kMaxBlockSamples);
    std::array<std::int16_t, kMaxBlockSamples> discarded;
    mix(discarded.data(), block, 0, 0);
}

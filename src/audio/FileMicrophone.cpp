/*
 * Plays an audio file into the capture pipeline from two contexts: a streaming thread loads and
 * converts the file and works out the block size, then timer ticks hand out the blocks. The
 * running flag ties them together: start sets it, and endStreaming or the tick that finds the end
 * of the last pass clears it, which lets the streaming thread leave its wait. A pass that ends by
 * itself leaves that thread unjoined until the next start, stop or the destructor calls
 * endStreaming.
 */
#include "audio/FileMicrophone.h"

#include <ondrix/ondrix.h>

#include "audio/IAudioEngine.h"
#include "audio/IAudioEntityNotification.h"
#include "foundation/Logger.h"
#include "foundation/ThreadOwnership.h"

namespace {

constexpr const char* kTag = "FileMicrophone";
constexpr std::uint64_t kStopCheckMs = 100;

}  // namespace

FileMicrophone::FileMicrophone() {
    // Owned by this microphone, never released through its count.
    resource_.addRef();
}

FileMicrophone::~FileMicrophone() {
    // The joinable test covers a pass that ended by itself: the flag is already false, but
    // destroying a std::thread that is still joinable would terminate the process.
    if (isRunning() || streamer_.joinable()) {
        endStreaming();
        report(IAudioEntityNotification::neStopped);
    }
}

// Counts extra passes: 2 plays the file three times, 0 plays it once.
void FileMicrophone::setRepeatCount(std::int32_t repeats) {
    endless_ = repeats < 0;
    repeatsLeft_ = repeats < 0 ? 0 : repeats;
}

void FileMicrophone::report(std::int32_t event) {
    if (IAudioEntityNotification* target = getEntityNotification()) {
        target->onAudioEntityNotification(this, static_cast<IAudioEntityNotification::Event>(event));
    }
}

bool FileMicrophone::start() {
    ONDRIX_DCHECK_ON(mainExecutor());
    if (isRunning()) {
        return true;
    }
    if (!AudioInput::start()) {
        report(IAudioEntityNotification::neStartFailed);
        return false;
    }
    if (streamer_.joinable()) {
        endStreaming();  // a pass that ended by itself: off the timer before a new one loads
    }
    // Set before the thread starts, because streamingMain tests the flag after loading and would
    // leave without registering if it were still false.
    running_.store(true, std::memory_order_release);
    wake_.reset();
    streamer_ = std::thread(&FileMicrophone::streamingMain, this);
    return true;
}

// Joins the streaming thread, so it must not run on that thread. A load in progress is not cut
// short; the join waits for it.
void FileMicrophone::endStreaming() {
    if (IAudioEngine* engine = getEngine()) {
        engine->unregisterCoreTimerNotification(this, kTickNs);
    }
    running_.store(false, std::memory_order_release);
    wake_.notify();
    if (streamer_.joinable()) {
        streamer_.join();
    }
}

void FileMicrophone::stop() {
    ONDRIX_DCHECK_ON(mainExecutor());
    endStreaming();
    AudioInput::stop();
    report(IAudioEntityNotification::neStopped);
}

void FileMicrophone::streamingMain() {
    PlatformSetThreadName("fileMicrophone");
    const std::int32_t rate = getInternalRate();
    const std::int32_t channels = getInternalChannels();
    if (!resource_.load(filePath_, rate, channels)) {
        report(IAudioEntityNotification::neStartFailed);
        return;
    }
    if (!resource_.convertTo(rate, channels)) {
        report(IAudioEntityNotification::neStartFailed);
        LOGE(kTag, "unsupported format for '%s'", filePath_.c_str());
        return;
    }
    if (isRunning()) {
        const std::int32_t intervalMs = getEngine()->policy().internals.uriStreamingIntervalMs;
        position_ = 0;
        // Only whole ticks count: 65 ms gives 6 ticks, so at 16000 Hz mono a block is 16 x 6 x 10
        // = 960 samples.
        ticksPerBlock_ = intervalMs > 0 ? static_cast<std::uint64_t>(intervalMs / 10) : 0;
        tickCountdown_ = ticksPerBlock_;
        blockSamples_ = static_cast<std::uint64_t>(rate) * static_cast<std::uint64_t>(channels) / 1000 *
                        ticksPerBlock_ * 10;
        report(IAudioEntityNotification::neStarted);
        getEngine()->registerCoreTimerNotification(this, kTickNs);
        while (isRunning()) {
            wake_.waitFor(kStopCheckMs);
        }
    }
    LOGD(kTag, "ended streaming file '%s'", filePath_.c_str());
}

void FileMicrophone::onHighResTimerTick(std::uint64_t /*periodNs*/, std::uint64_t /*value*/) {
    if (!isRunning() || ticksPerBlock_ == 0) {
        return;
    }
    if (--tickCountdown_ != 0) {
        return;
    }
    tickCountdown_ = ticksPerBlock_;
    const std::uint64_t count = resource_.getSampleCount();
    // With 2000 samples and blocks of 960, position 1920 leaves only 80 samples, so the pass ends
    // there.
    if (count < position_ + blockSamples_) {
        // A file shorter than one block has no block to play again.
        if (count < blockSamples_ || (!endless_ && repeatsLeft_ <= 0)) {
            running_.store(false, std::memory_order_release);
            wake_.notify();
            LOGD(kTag, "end of file on '%s'", filePath_.c_str());
            report(IAudioEntityNotification::nePlaybackCompleted);
            return;
        }
        // The first block of the new pass goes out in this same tick, so looping adds no gap.
        position_ = 0;
        if (endless_) {
            LOGD(kTag, "restarting infinite streaming on '%s'", filePath_.c_str());
        } else {
            --repeatsLeft_;
            LOGD(kTag, "restarting looped streaming on '%s', %d repeats left", filePath_.c_str(), repeatsLeft_);
        }
    }
    notifyTargets(resource_.getSamples() + position_, blockSamples_);
    position_ += blockSamples_;
}

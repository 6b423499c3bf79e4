/*
 * Captures sound on a thread of its own and passes it to the input pipeline block by block. start
 * runs the base pipeline, sizes the ring, opens the device and launches readerMain, which fills
 * the ring's buffers in turn and calls notifyTargets. opened_ is what both sides share: clearing
 * it tells the reader to end, and closeDevice then wakes and joins it before the device and ring
 * are released.
 */
#include "audio/AlsaMicrophone.h"

#include <ondrix/ondrix.h>

#include "audio/SampleMath.h"
#include "foundation/Logger.h"
#include "foundation/ThreadOwnership.h"
#include "platform/AudioDevices.h"
#include "platform/Thread.h"

namespace {

constexpr const char* kTag = "AlsaMicrophone";

}  // namespace

AlsaMicrophone::AlsaMicrophone() = default;

// The reader must be joined before the members go: it uses them, and destroying a joinable
// std::thread ends the process.
AlsaMicrophone::~AlsaMicrophone() {
    if (isOpened()) {
        opened_.store(false, std::memory_order_release);
        closeDevice();
    }
}

bool AlsaMicrophone::start() {
    if (isOpened()) {
        return true;
    }
    if (!AudioInput::start()) {
        return false;
    }
    const std::int32_t rate = getInternalRate();
    const std::int32_t channels = getInternalChannels();
    // Counts samples of all channels, while the device works in frames: 20 ms of 16000 Hz stereo
    // is 640 samples but 320 frames.
    bufferSamples_ = AudioUtils::msToSamples(rate, channels, static_cast<std::uint64_t>(getBufferMs()));
    internalBufferSamples_ = bufferSamples_;
    deviceBufferSamples_ = bufferSamples_;
    bufferCount_ = static_cast<std::uint64_t>(getBufferCount());
    // Set before the device opens, because stop() does nothing while the flag is clear and the
    // failure path below relies on it to clean up. The reader's loop also needs it set from its
    // first pass.
    opened_.store(true, std::memory_order_release);
    LOGI(kTag, "opening: count=%d, ms=%d, lag=%d", static_cast<int>(bufferCount_), static_cast<int>(getBufferMs()),
         static_cast<int>(bufferCount_ * static_cast<std::uint64_t>(getBufferMs())));
    if (!getHardwareId().empty()) {
        LOGI(kTag, "using specified hardware id '%s'", getHardwareId().c_str());
    }
    pcmArea_.assign(static_cast<std::size_t>(bufferSamples_ * bufferCount_), 0);
    pcm_ = std::make_unique<platform::PcmStream>();
    const std::uint64_t frames = channels > 0 ? bufferSamples_ / static_cast<std::uint64_t>(channels) : 0;
    if (!pcm_->open(platform::pcmNameForHardwareId(getHardwareId(), false), platform::PcmStream::Direction::kCapture,
                    rate, channels, frames, static_cast<std::uint32_t>(bufferCount_))) {
        LOGE(kTag, "%s failed", pcm_->failedCall());
        LOGD(kTag, "{%p} %s: %s (%d), hardware id '%s'", static_cast<void*>(this), pcm_->failedCall(),
             pcm_->errorText().c_str(), pcm_->errorCode(), getHardwareId().c_str());
        stop();
        return false;
    }
    reader_ = std::thread(&AlsaMicrophone::readerMain, this);
    LOGD(kTag, "opened alsa microphone");
    return true;
}

void AlsaMicrophone::stop() {
    // The exchange lets only one caller do the teardown; later calls return here.
    if (!opened_.exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    closeDevice();
    AudioInput::stop();
    LOGD(kTag, "closed microphone {%p}", static_cast<void*>(this));
}

// The order matters: the interrupt ends a blocked read, the join waits until the reader has let
// go, and only then may the stream and the ring it writes into be released. After a failed open
// there is no thread to join.
void AlsaMicrophone::closeDevice() {
    if (pcm_ != nullptr) {
        pcm_->interrupt();
    }
    if (reader_.joinable()) {
        reader_.join();
    }
    if (pcm_ != nullptr) {
        pcm_->close();
        pcm_.reset();
    }
    pcmArea_.clear();
    pcmArea_.shrink_to_fit();
}

void AlsaMicrophone::readerMain() {
    PlatformSetThreadName("alsaMicrophone");
    if (!platform::setThreadTimeCritical()) {
        LOGD(kTag, "{%p} reader runs without time-critical priority", static_cast<void*>(this));
    }
    const auto channels = static_cast<std::uint64_t>(getInternalChannels());
    const std::uint64_t frames = bufferSamples_ / channels;
    std::uint64_t index = 0;
    while (isOpened()) {
        std::int16_t* buffer = pcmArea_.data() + index * bufferSamples_;
        const platform::PcmStream::Result result = pcm_->read(buffer, frames);
        if (result == platform::PcmStream::Result::kInterrupted) {
            break;
        }
        if (result == platform::PcmStream::Result::kFailed) {
            LOGE(kTag, "%s failed, currentIndex=%zu, error=%d", pcm_->failedCall(), static_cast<std::size_t>(index),
                 pcm_->errorCode());
            break;
        }
        // A stop may have come during the read; the block just filled is then dropped.
        if (!isOpened()) {
            break;
        }
        // Targets get a pointer into the ring. With 4 buffers, this one is written again after the
        // other 3 have been filled.
        notifyTargets(buffer, bufferSamples_);
        index = (index + 1) % bufferCount_;
    }
}

/*
 * Plays mixed audio through a writer thread that asks for sound whenever the device has room.
 * startDevice opens the device, fills it with silence and launches writerMain, which requests a
 * mix into the next ring buffer, waits for onAudioPolled and writes the result. pollOutstanding_
 * and pollDone_ carry that handshake between the mixing side and the writer. A device error is
 * recorded as a fault time, which ends the writer; stopDevice still has to be called to join it
 * and free the ring.
 */
#include "audio/AlsaSpeaker.h"

#include <ondrix/ondrix.h>

#include <algorithm>

#include "audio/IAudioEngine.h"
#include "audio/SampleMath.h"
#include "foundation/Clock.h"
#include "foundation/Logger.h"
#include "foundation/TaskExecutor.h"
#include "platform/AudioDevices.h"
#include "platform/Thread.h"

namespace {

constexpr const char* kTag = "AlsaSpeaker";

}  // namespace

AlsaSpeaker::AlsaSpeaker() = default;

AlsaSpeaker::~AlsaSpeaker() {
    if (isOpened()) {
        stopDevice();
    }
}

void AlsaSpeaker::logDeviceFailure(const char* when) {
    LOGE(kTag, "%s failed", pcm_->failedCall());
    LOGD(kTag, "{%p} %s: %s (%d) while %s, hardware id '%s'", static_cast<void*>(this), pcm_->failedCall(),
         pcm_->errorText().c_str(), pcm_->errorCode(), when, getHardwareId().c_str());
}

bool AlsaSpeaker::startDevice() {
    if (isOpened()) {
        return true;
    }
    AudioOutput::start();
    const std::int32_t rate = getInternalRate();
    const std::int32_t channels = getInternalChannels();
    internalBufferSamples_ = AudioUtils::msToSamples(rate, channels, static_cast<std::uint64_t>(getBufferMs()));
    deviceBufferSamples_ = internalBufferSamples_;
    const std::int64_t count = getBufferCount();
    LOGI(kTag, "opening: count=%d, ms=%d, lag=%d", static_cast<int>(count), static_cast<int>(getBufferMs()),
         static_cast<int>(count * getBufferMs()));
    if (!getHardwareId().empty()) {
        LOGI(kTag, "using specified hardware id '%s'", getHardwareId().c_str());
    }
    // One block holds all buffers, zeroed so that priming plays silence: 4 buffers of 640 samples
    // take 2560.
    pcmArea_.assign(static_cast<std::size_t>(deviceBufferSamples_ * static_cast<std::uint64_t>(count)), 0);
    pcm_ = std::make_unique<platform::PcmStream>();
    const std::uint64_t frames = channels > 0 ? deviceBufferSamples_ / static_cast<std::uint64_t>(channels) : 0;
    bool ok = pcm_->open(platform::pcmNameForHardwareId(getHardwareId(), true), platform::PcmStream::Direction::kPlayback,
                         rate, channels, frames, static_cast<std::uint32_t>(count));
    if (!ok) {
        logDeviceFailure("opening");
    }
    // The device starts with every buffer queued, holding silence.
    for (std::int64_t i = 0; ok && i < count; ++i) {
        if (pcm_->write(pcmArea_.data() + static_cast<std::uint64_t>(i) * deviceBufferSamples_, frames) !=
            platform::PcmStream::Result::kOk) {
            logDeviceFailure("priming");
            ok = false;
        }
    }
    // opened_ is still clear here, so stopDevice would return without doing anything and the
    // cleanup has to happen in place. The fault time lets the owner notice the failure and try a
    // restart later.
    if (!ok) {
        closeDevice();
        faultTimeMs_.store(static_cast<std::int64_t>(Utils::monotonicMs()), std::memory_order_release);
        running_ = false;
        return false;
    }
    // Clears a wake-up left over from an earlier stop before a new writer can wait on it.
    pollDone_.reset();
    // Must precede the thread, since a writer that finds the flag clear takes it as a request to
    // end.
    opened_.store(true, std::memory_order_release);
    writer_ = std::thread(&AlsaSpeaker::writerMain, this);
    LOGD(kTag, "opened speaker {%p}", static_cast<void*>(this));
    clearStartPending();
    return true;
}

void AlsaSpeaker::stopDevice() {
    if (!opened_.exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    // Wakes the writer wherever it may be: the interrupt covers waiting for room and writing, the
    // cancelled task and the notification cover waiting for a mix. Only after the join can the
    // stream and ring be released.
    pcm_->interrupt();
    // A mix still queued for the ring completes at once, before the ring goes.
    if (TaskExecutor* executor = mainExecutor()) {
        executor->cancelTasksWithTag(this);
    }
    pollDone_.notify();
    if (writer_.joinable()) {
        writer_.join();
    }
    closeDevice();
    LOGD(kTag, "closed speaker {%p}", static_cast<void*>(this));
}

// Call this only while no writer runs, as after the join or before the thread is started, because
// the writer uses both the stream and the ring without a lock.
void AlsaSpeaker::closeDevice() {
    if (pcm_ != nullptr) {
        pcm_->close();
        pcm_.reset();
    }
    pcmArea_.clear();
    pcmArea_.shrink_to_fit();
}

void AlsaSpeaker::onAudioPolled(std::uint64_t /*samples*/, std::uint64_t /*cookieA*/, std::uint64_t /*cookieB*/) {
    // The flag is cleared before the wake-up; in the other order the writer could wake, still see
    // it set and wait again with no further notification coming.
    pollOutstanding_.store(false, std::memory_order_release);
    pollDone_.notify();
}

bool AlsaSpeaker::shouldEnd() const {
    return !isOpened() || getFaultTimeMs() != 0;
}

void AlsaSpeaker::writerMain() {
    PlatformSetThreadName("alsaSpeaker");
    if (!platform::setThreadTimeCritical()) {
        LOGD(kTag, "{%p} writer runs without time-critical priority", static_cast<void*>(this));
    }
    // Recovers the number of buffers from the ring's size; the lower bound of 1 keeps an empty
    // buffer size from dividing by zero.
    const std::uint64_t count = pcmArea_.size() / std::max<std::uint64_t>(deviceBufferSamples_, 1);
    const auto channels = static_cast<std::uint64_t>(getInternalChannels());
    const std::uint64_t frames = deviceBufferSamples_ / channels;
    std::uint64_t index = 0;
    for (;;) {
        if (!isStartPending() && shouldEnd()) {
            break;
        }
        platform::PcmStream::Result result = pcm_->waitForRoom(frames);
        // A failed wait does not leave here: it skips the mix and reaches the failure branch
        // below, which records the fault.
        if (result == platform::PcmStream::Result::kInterrupted || shouldEnd()) {
            break;
        }
        std::int16_t* buffer = pcmArea_.data() + index * deviceBufferSamples_;
        if (result == platform::PcmStream::Result::kOk) {
            // Raised before the request because the mix may complete before pollIntoV2 returns.
            // Raising it afterwards would overwrite that completion and leave the writer waiting.
            pollOutstanding_.store(true, std::memory_order_release);
            pollIntoV2(buffer, deviceBufferSamples_, 0, 0);
            // The ring may go once the writer ends: it waits for the mix into
            // the buffer to complete (a stop cancels a queued one, which then
            // completes at once), not only for the stop's wake-up.
            while (pollOutstanding_.load(std::memory_order_acquire)) {
                pollDone_.wait();
            }
            // A stop or fault that came during the mix leaves this buffer unplayed.
            if (shouldEnd()) {
                break;
            }
            if (resampler() != nullptr) {
                LOGE(kTag, "should be resampling");
            }
            result = pcm_->write(buffer, frames);
        }
        if (result == platform::PcmStream::Result::kInterrupted) {
            break;
        }
        if (result == platform::PcmStream::Result::kFailed) {
            logDeviceFailure("playing");
            // This is the time that AbstractedSpeaker compares with its restart limit. opened_
            // stays set, so a later stopDevice still joins this thread and closes the device.
            faultTimeMs_.store(static_cast<std::int64_t>(Utils::monotonicMs()), std::memory_order_release);
            break;
        }
        // Steps round the ring: with 4 buffers the index runs 0, 1, 2, 3 and back to 0.
        index = (index + 1) % count;
    }
}

/*
 * Answers a device's request for samples, either at once from a ring buffer (queued mode) or by a
 * posted task that mixes the registered sources; both ways end in onAudioPolled. The first source
 * added starts the device, while removing sources only notes the time, from which
 * checkForInactivity later decides to stop it. sourcesMutex_ guards the source list, the render
 * processor and the whole mixing pass; queueMutex_ guards the ring. start has to run before
 * samples are queued, because it gives the ring its size.
 */
#include "audio/AudioOutput.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "audio/Agc.h"
#include "audio/Denoiser.h"
#include "audio/IAudioEngine.h"
#include "audio/IAudioSource.h"
#include "audio/IRenderProcessor.h"
#include "audio/SampleMath.h"
#include "foundation/Clock.h"
#include "foundation/Logger.h"
#include "foundation/TaskExecutor.h"
#include "foundation/ThreadOwnership.h"

namespace {

constexpr const char* kTag = "AudioOutput";

// Signed, so that times can be subtracted and 0 can stand for "not set" in the fields that hold
// them.
std::int64_t nowMs() {
    return static_cast<std::int64_t>(Utils::monotonicMs());
}

}  // namespace

// A posted mix. Its destructor completes the request when the task never ran
// (refused, cancelled, discarded at a stop): silence, and onAudioPolled with
// the full count, so the device is not left waiting. It then gives back the
// reference that kept the speaker alive.
struct AudioOutput::PollRequest {
    PollRequest(AudioOutput* owner, std::int16_t* buffer, std::uint64_t count, std::uint64_t a, std::uint64_t b)
        : output(owner), out(buffer), n(count), cookieA(a), cookieB(b) {}
    // A null output marks the moved-from request, whose destructor then does nothing; the other
    // fields can simply be copied.
    PollRequest(PollRequest&& other) noexcept
        : output(std::exchange(other.output, nullptr)),
          out(other.out),
          n(other.n),
          cookieA(other.cookieA),
          cookieB(other.cookieB),
          done(other.done) {}
    PollRequest(const PollRequest&) = delete;
    PollRequest& operator=(const PollRequest&) = delete;
    PollRequest& operator=(PollRequest&&) = delete;
    ~PollRequest() {
        if (output == nullptr) {
            return;
        }
        if (!done) {
            std::fill_n(out, n, std::int16_t{0});
            output->onAudioPolled(n, cookieA, cookieB);
        }
        // Comes after onAudioPolled because it may drop the last reference to the speaker.
        output->release();
    }
    void operator()() {
        output->mix(out, n, cookieA, cookieB);
        // Set after mix, which calls onAudioPolled itself; without the flag the destructor would
        // overwrite the mixed samples with silence and answer the device twice.
        done = true;
    }

    AudioOutput* output;
    std::int16_t* out;
    std::uint64_t n;
    std::uint64_t cookieA;
    std::uint64_t cookieB;
    bool done = false;
};

AudioOutput::AudioOutput() {
    setDirection(2);
    setChannels(2);
}

AudioOutput::~AudioOutput() = default;

TaskExecutor* AudioOutput::mainExecutor() const {
    return engine_ != nullptr ? engine_->mainExecutor() : nullptr;
}

const ConfigurationObjects::EnginePolicyAudio& AudioOutput::getAudioPolicy() const {
    return engine_->policy().audio;
}

bool AudioOutput::start() {
    startTimeMs_.store(nowMs(), std::memory_order_release);
    deviceCounterA_ = 0;
    // Half a second of audio at the internal format: 2 channels at 48000 Hz give 48000 samples. A
    // negative product becomes 0, and with a ring of size 0 appendToOutputQueue discards what it
    // is given.
    const std::int64_t limit =
        static_cast<std::int64_t>(getInternalChannels()) * static_cast<std::int64_t>(getInternalRate()) / 2;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.assign(static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)), 0);
        queueHead_ = 0;
        queueLength_ = 0;
    }
    faultTimeMs_.store(0, std::memory_order_release);
    running_ = true;
    startPending_.store(true, std::memory_order_release);
    return true;
}

// Registered sources only cause the warning; the device is stopped anyway and the sources stay in
// the list.
void AudioOutput::stop() {
    if (getSourceCount() > 0) {
        LOGW(kTag, "stopping an audio output device that has registered sources");
    }
    internalStop();
}

void AudioOutput::internalStop() {
    if (TaskExecutor* executor = mainExecutor()) {
        // The tag is the speaker pointer that pollIntoV2 passes to submit, so the waiting polls of
        // other speakers are not affected.
        executor->cancelTasksWithTag(this);
    }
    stopDevice();
    {
        std::lock_guard<std::mutex> lock(sourcesMutex_);
        // Back to 0, so checkForInactivity does not stop the device again until another source has
        // been removed.
        lastSourceChangeMs_ = 0;
    }
    startTimeMs_.store(0, std::memory_order_release);
    std::lock_guard<std::mutex> lock(queueMutex_);
    queueHead_ = 0;
    queueLength_ = 0;
}

void AudioOutput::mute() {
    LOGF(kTag, "cannot call mute on this device!");
}

void AudioOutput::unmute() {
    LOGF(kTag, "cannot call unmute on this device!");
}

void AudioOutput::checkForInactivity() {
    checkForInactivity(nowMs());
}

void AudioOutput::checkForInactivity(std::int64_t now) {
    ONDRIX_DCHECK_ON(mainExecutor());
    {
        std::lock_guard<std::mutex> lock(sourcesMutex_);
        // Stops only when a removal has been noted, no source is left and more than
        // kInactivityStopMs has passed; at exactly that time the device keeps running. The lock
        // ends with this block because internalStop takes the same mutex, which is not recursive.
        if (lastSourceChangeMs_ == 0 || !sources_.empty() || now - lastSourceChangeMs_ <= kInactivityStopMs) {
            return;
        }
    }
    LOGD(kTag, "stopping audio output device %d due to inactivity", getDeviceId());
    internalStop();
}

// No reference is taken, so the processor must stay alive while it is set. mix holds the same lock
// while it uses the processor, so once a call with null has returned, no mix is still inside the
// old one.
void AudioOutput::setRenderProcessor(IRenderProcessor* processor) {
    {
        std::lock_guard<std::mutex> lock(sourcesMutex_);
        renderProcessor_ = processor;
    }
    if (processor != nullptr) {
        processor->attach(this);
    }
}

// Adding a source twice has no effect. The pointer is not owned: a source must be removed before
// it is deleted.
void AudioOutput::addSource(IAudioSource* source) {
    if (source == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(sourcesMutex_);
        if (std::find(sources_.begin(), sources_.end(), source) != sources_.end()) {
            return;
        }
        sources_.push_back(source);
        // Only the step from 0 to 1 sources prepares and starts the device; later sources join the
        // running mix.
        if (sources_.size() != 1) {
            return;
        }
        // The conversion runs from the internal format to the device's, the reverse of a
        // microphone. The attachments are replaced under the lock because mix uses the denoiser
        // under it.
        if (getInternalRate() != getSamplingRate() || getInternalChannels() != getChannels()) {
            createResampler(getInternalRate(), getInternalChannels(), getSamplingRate(), getChannels());
        }
        if (getDenoise()) {
            createDenoiser(getInternalRate(), getInternalChannels());
            LOGI(kTag, "denoising enabled for: %s", descriptor().toString().c_str());
        }
    }
    // Outside the lock: starting may register with a timer whose tick mixes.
    startDevice();
}

// Waits for a mix in progress, so after it returns the source is no longer polled. For the same
// reason a source must not call it from within pollSourceAudio, where the lock is already held.
void AudioOutput::removeSource(IAudioSource* source) {
    std::lock_guard<std::mutex> lock(sourcesMutex_);
    const auto it = std::find(sources_.begin(), sources_.end(), source);
    if (it == sources_.end()) {
        return;
    }
    lastSourceChangeMs_ = nowMs();
    sources_.erase(it);
}

void AudioOutput::removeAllSources() {
    std::lock_guard<std::mutex> lock(sourcesMutex_);
    // An already empty list leaves the time alone, so repeated calls do not put off the inactivity
    // stop.
    if (!sources_.empty()) {
        sources_.clear();
        lastSourceChangeMs_ = nowMs();
    }
}

std::size_t AudioOutput::getSourceCount() const {
    std::lock_guard<std::mutex> lock(sourcesMutex_);
    return sources_.size();
}

std::int64_t AudioOutput::getLastSourceChangeMs() const {
    std::lock_guard<std::mutex> lock(sourcesMutex_);
    return lastSourceChangeMs_;
}

bool AudioOutput::setVolumeLevels(int /*left*/, int /*right*/) {
    LOGF(kTag, "cannot set volume levels on this device!");
    return false;
}

void AudioOutput::onAudioPolled(std::uint64_t /*samples*/, std::uint64_t /*cookieA*/, std::uint64_t /*cookieB*/) {
    LOGF(kTag, "override onAudioPolled!");
}

// Goes past internalStop, so this method itself neither cancels posted polls nor clears the ring
// or the time of the last source change.
bool AudioOutput::restartDevice() {
    stopDevice();
    return startDevice();
}

// Unless the speaker is in queued mode, `out` is filled later on the main executor, so it must
// stay valid until onAudioPolled is called with the same cookies.
void AudioOutput::pollIntoV2(std::int16_t* out, std::uint64_t n, std::uint64_t cookieA, std::uint64_t cookieB) {
    if (isQueuedMode()) {
        // With n = 960 and 400 samples queued, 400 are copied, 560 become silence and 400 is
        // reported. An empty queue gives 960 samples of silence and reports 960.
        const std::uint64_t taken = takeFromOutputQueue(out, n);
        if (taken > 0) {
            // What the queue could not supply is silence, never stale audio.
            std::fill(out + taken, out + n, std::int16_t{0});
            onAudioPolled(taken, cookieA, cookieB);
        } else {
            std::fill_n(out, n, std::int16_t{0});
            onAudioPolled(n, cookieA, cookieB);
        }
        return;
    }
    addRef();
    PollRequest request(this, out, n, cookieA, cookieB);
    TaskExecutor* executor = mainExecutor();
    // Nothing more is needed on failure: the request's destructor supplies the silence, calls
    // onAudioPolled and releases the reference taken above.
    if (executor == nullptr || !executor->submit("pollIntoV2", std::move(request), 0, this)) {
        LOGE(kTag, "pollIntoV2 submission failure");
    }
}

std::uint64_t AudioOutput::mix(std::int16_t* out, std::uint64_t n, std::uint64_t cookieA, std::uint64_t cookieB) {
    if (out == nullptr) {
        n = 0;
    }
    {
        std::lock_guard<std::mutex> lock(sourcesMutex_);
        std::fill_n(out, n, std::int16_t{0});
        std::uint64_t longest = 0;
        bool first = true;
        for (IAudioSource* source : sources_) {
            bool muted = false;
            int left = 100;
            int right = 100;
            int gain = 0;
            source->getMixTraits(muted, left, right, gain);
            std::uint64_t k = 0;
            // A source with its own level settings is polled into a scratch area, so that gain and
            // levels change its samples alone and not what is already mixed in `out`. A source at
            // the defaults writes to `out` directly.
            if (muted || left != 100 || right != 100 || gain != 0) {
                if (mixScratch_.capacity() < n) {
                    mixScratch_.reserve(n);
                }
                // The result is capped at n, so a source that reports more cannot push the later
                // steps past the end of the buffer.
                k = std::min(source->pollSourceAudio(mixScratch_.data(), n, false), n);
                if (k > 0 && !muted) {
                    std::int16_t* scratch = mixScratch_.data();
                    if (gain != 0) {
                        AudioUtils::applyGain(scratch, k, 1, gain);
                    }
                    if (left != 100 || right != 100) {
                        if (getInternalChannels() == 2) {
                            // In stereo, k counts both channels, so 960 samples are 480 frames.
                            AudioUtils::applyLevels(scratch, k / 2, 2, left, right);
                        } else {
                            AudioUtils::applyLevels(scratch, k, 1, left, right);
                        }
                    }
                    if (first) {
                        std::copy_n(scratch, k, out);
                    } else {
                        AudioUtils::mixAdd(scratch, out, k);
                    }
                }
                if (muted) {
                    k = 0;  // polled to keep it moving, but silent
                }
            } else {
                k = std::min(source->pollSourceAudio(out, n, !first), n);
            }
            // A short first source may have left anything behind its k samples, and later sources
            // add to this area; it has to be silence first. A muted first source has k = 0, which
            // clears the whole block.
            if (first && k < n) {
                std::fill(out + k, out + n, std::int16_t{0});
            }
            longest = std::max(longest, k);
            first = false;
        }
        // Measured and dumped before the denoiser, render processor and gain control, so both show
        // the plain mix.
        trackPower(out, n);
        writeCaptureFile(out, n);
        if (longest < n) {
            std::fill(out + longest, out + n, std::int16_t{0});
        }
        if (denoiser() != nullptr) {
            denoiser()->process(out, n);
        }
        if (renderProcessor_ != nullptr) {
            renderProcessor_->process(out, n);
        }
        if (agc() != nullptr) {
            agc()->write(out, n);
            // Of these stages only the gain control can change the count that is reported to the
            // device and returned.
            n = agc()->read(out, n);
        }
    }
    // Called after the lock is gone, so an override may use methods such as getSourceCount without
    // deadlock.
    onAudioPolled(n, cookieA, cookieB);
    return n;
}

void AudioOutput::appendToOutputQueue(const std::int16_t* samples, std::uint64_t n) {
    if (samples == nullptr || n == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(queueMutex_);
    const std::uint64_t capacity = queue_.size();
    if (capacity == 0) {
        return;
    }
    // Only the newest samples fit: with capacity 10 and n = 25, the first 15 are skipped and the
    // last 10 kept.
    if (n > capacity) {
        samples += n - capacity;
        n = capacity;
    }
    // Makes room by dropping the oldest samples. With capacity 10, head 8 and length 6, adding 7
    // drops 3: head becomes 1 and length 3. The write then starts at 4, puts 6 samples up to the
    // end and 1 at index 0, and the length is 10.
    if (queueLength_ + n > capacity) {
        const std::uint64_t drop = queueLength_ + n - capacity;
        queueHead_ = (queueHead_ + drop) % capacity;
        queueLength_ -= drop;
    }
    std::uint64_t tail = (queueHead_ + queueLength_) % capacity;
    const std::uint64_t firstPart = std::min(n, capacity - tail);
    std::copy_n(samples, firstPart, queue_.data() + tail);
    std::copy_n(samples + firstPart, n - firstPart, queue_.data());
    queueLength_ += n;
}

std::uint64_t AudioOutput::takeFromOutputQueue(std::int16_t* out, std::uint64_t n) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (out == nullptr || n == 0 || queueLength_ == 0) {
        return 0;
    }
    // Not 0 here, since the queue holds samples, so the modulo below is valid. With capacity 10,
    // head 8 and length 6, taking 5 copies 2 from the end and 3 from the start, leaving head 3 and
    // length 1.
    const std::uint64_t capacity = queue_.size();
    const std::uint64_t m = std::min(n, queueLength_);
    const std::uint64_t firstPart = std::min(m, capacity - queueHead_);
    std::copy_n(queue_.data() + queueHead_, firstPart, out);
    std::copy_n(queue_.data(), m - firstPart, out + firstPart);
    queueHead_ = (queueHead_ + m) % capacity;
    queueLength_ -= m;
    return m;
}

// A snapshot: another thread may add or take samples as soon as the lock is released.
std::uint64_t AudioOutput::getOutputQueueLength() const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return queueLength_;
}

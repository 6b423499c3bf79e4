/*
 * Collects 16-bit audio samples in one array, growing on demand or fixed in size by reserve, and
 * charges its bytes to an optional quota manager. write appends and, when room and growth run out,
 * drops the oldest samples in favour of the newest. finalize ends writing, releaseUnused trims the
 * array, and releaseStorage gives it up but keeps the sample count. allocated_ and used_ count
 * samples while quotaBytes_ counts bytes. A recursive mutex guards the state, but grow lets go of
 * it around quota calls, so its caller must check the state again.
 */
#include "timeline/AudioRecordingBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "foundation/Logger.h"
#include "foundation/RateLimitedLines.h"
#include "timeline/IQuotaManager.h"

namespace {

constexpr const char* kTag = "AudioRecordingBuffer";
constexpr std::uint64_t kGrowthSeconds = 5;

// A new array of `count` samples, or null when memory is short.
std::unique_ptr<std::int16_t[]> allocateSamples(std::uint64_t count) {
    // The upper bound keeps the size in bytes from overflowing. A count of 0 also gives null, so
    // callers tell that case apart from a failed allocation themselves.
    if (count == 0 || count > SIZE_MAX / sizeof(std::int16_t)) {
        return nullptr;
    }
    return std::unique_ptr<std::int16_t[]>(new (std::nothrow) std::int16_t[static_cast<std::size_t>(count)]);
}

}  // namespace

AudioRecordingBuffer::~AudioRecordingBuffer() {
    // releaseStorage does nothing while an offload is pending, so the flag goes first; otherwise
    // the charged bytes would not return to the quota manager, which must still exist here.
    setOffloadPending(false);
    releaseStorage();
}

void AudioRecordingBuffer::setQuotaManager(IQuotaManager* quotaManager) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Belongs before the first reserve or write: quotaBytes_ doesn't record who granted it, and
    // releases go to the manager set at that time.
    quotaManager_ = quotaManager;
}

void AudioRecordingBuffer::setEventByteLimit(std::uint64_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Given in bytes, with 0 for no limit. grow applies it; reserve doesn't consult it.
    eventByteLimit_ = bytes;
}

void AudioRecordingBuffer::setLines(std::shared_ptr<RateLimitedLines> lines) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    lines_ = std::move(lines);
}

void AudioRecordingBuffer::setFormat(std::int32_t sampleRate, std::int32_t channels) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    sampleRate_ = sampleRate;
    channels_ = channels;
}

void AudioRecordingBuffer::reserve(std::uint64_t durationMs) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!active_) {
        return;
    }
    // From here on write no longer grows the storage, even if the reservation below ends up with
    // nothing.
    fixedSize_ = true;
    // The old samples are discarded and their bytes returned before new ones are requested, so the
    // two don't count against the quota together.
    const std::size_t returned = takeStorageLocked();
    if (returned > 0 && quotaManager_ != nullptr) {
        quotaManager_->releaseQuotaBytes(returned);
    }
    const std::uint64_t channels = channels_ > 0 ? static_cast<std::uint64_t>(channels_) : 0;
    // Whole samples per millisecond: 48000 Hz stereo for 1000 ms gives 1000 * 2 * 48 = 96000
    // samples or 192000 bytes, while 44100 Hz counts as 44 per millisecond.
    const std::uint64_t perMs = sampleRate_ > 0 ? static_cast<std::uint64_t>(sampleRate_) / 1000 : 0;
    std::uint64_t count = durationMs * channels * perMs;
    std::size_t granted = static_cast<std::size_t>(std::min<std::uint64_t>(count * 2, SIZE_MAX - 1));
    if (quotaManager_ != nullptr && count > 0) {
        granted = quotaManager_->allocateQuotaBytes(granted);
        // The manager may grant less than was asked, and the reservation shrinks with it: 100001
        // bytes become 50000 samples, with one byte to return.
        count = granted / 2;
    }
    overflowed_ = false;
    used_ = 0;
    allocated_ = 0;
    if (count > 0) {
        samples_ = allocateSamples(count);
        if (samples_ == nullptr) {
            RateLimitedLines::writeTo(lines_.get(), ILogger::kError, kTag, "failed to reserve %llu samples",
                                      static_cast<unsigned long long>(count));
            count = 0;
        }
    }
    allocated_ = count;
    if (quotaManager_ != nullptr) {
        // What the storage does not use (all of it after a failed allocation,
        // an odd byte of a grant) goes straight back.
        const std::size_t kept = static_cast<std::size_t>(count * 2);
        if (granted > kept) {
            quotaManager_->releaseQuotaBytes(granted - kept);
        }
        quotaBytes_ = kept;
    }
}

// Entered and left with the lock held, but it may be released in between. False means that this
// call added no storage.
bool AudioRecordingBuffer::grow(std::unique_lock<std::recursive_mutex>& lock, std::uint64_t toGrow) {
    if (eventByteLimit_ > 0) {
        const std::uint64_t limit = eventByteLimit_ / 2;
        // A limit of 1000000 bytes is 500000 samples: with 480000 allocated, a step of 240000 is
        // cut to 20000.
        if (allocated_ + toGrow > limit) {
            if (allocated_ >= limit) {
                RateLimitedLines::writeTo(lines_.get(), ILogger::kWarning, kTag,
                                          "{%p} %s/%d alloc=%zu - cannot grow because of event-level limit",
                                          static_cast<void*>(this), "write", __LINE__,
                                          static_cast<std::size_t>(allocated_));
                return false;
            }
            toGrow = limit - allocated_;
            RateLimitedLines::writeTo(lines_.get(), ILogger::kWarning, kTag, "{%p} %s/%d alloc=%zu - toGrow resized",
                                      static_cast<void*>(this), "write", __LINE__,
                                      static_cast<std::size_t>(allocated_));
        }
    }
    std::size_t granted = static_cast<std::size_t>(toGrow * 2);
    // Kept in a local so that the manager that made the grant also gets back what isn't used, even
    // if another is set while the lock is open.
    IQuotaManager* quota = quotaManager_;
    if (quota != nullptr) {
        // The quota manager locks for itself; others may write meanwhile.
        lock.unlock();
        granted = quota->allocateQuotaBytes(granted);
        lock.lock();
        if (granted == 0) {
            RateLimitedLines::writeTo(lines_.get(), ILogger::kWarning, kTag,
                                      "{%p} %s/%d alloc=%zu - cannot grow because quota manager disallowed it",
                                      static_cast<void*>(this), "write", __LINE__,
                                      static_cast<std::size_t>(allocated_));
            return false;
        }
        toGrow = granted / 2;
        if (!active_ || finalized_) {
            // Released or finalized while the quota was asked for.
            lock.unlock();
            quota->releaseQuotaBytes(granted);
            lock.lock();
            return false;
        }
    }
    // allocated_ is read again after the lock was retaken, so growth by another writer in the
    // meantime is included.
    std::unique_ptr<std::int16_t[]> grown = toGrow > 0 ? allocateSamples(allocated_ + toGrow) : nullptr;
    if (grown == nullptr) {
        if (toGrow > 0) {
            RateLimitedLines::writeTo(lines_.get(), ILogger::kError, kTag, "failed to grow buffer by %zu samples",
                                      static_cast<std::size_t>(toGrow));
        }
        if (quota != nullptr) {
            lock.unlock();
            quota->releaseQuotaBytes(granted);
            lock.lock();
        }
        return false;
    }
    // On the first growth there is no old array to copy from.
    if (used_ > 0) {
        std::memcpy(grown.get(), samples_.get(), static_cast<std::size_t>(used_) * sizeof(std::int16_t));
    }
    // Frees the old array, so a pointer obtained from samples() earlier is no longer valid.
    samples_ = std::move(grown);
    allocated_ += toGrow;
    if (quota != nullptr) {
        quotaBytes_ += static_cast<std::size_t>(toGrow * 2);
        // Comes after the new size and charge are stored, so whoever takes the lock meanwhile
        // finds them in agreement.
        if (granted > toGrow * 2) {
            lock.unlock();
            quota->releaseQuotaBytes(granted - static_cast<std::size_t>(toGrow * 2));
            lock.lock();
        }
    }
    return true;
}

void AudioRecordingBuffer::write(const std::int16_t* samples, std::size_t count) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    if (!active_) {
        return;
    }
    if (finalized_) {
        RateLimitedLines::writeTo(lines_.get(), ILogger::kWarning, kTag,
                                  "attempt to write to an already-finalized audio recording");
        return;
    }
    // A fixed buffer without room drops each block, but the warning is logged once.
    if (fixedSize_ && allocated_ == 0) {
        if (!noSizeWarned_) {
            noSizeWarned_ = true;
            RateLimitedLines::writeTo(lines_.get(), ILogger::kWarning, kTag,
                                      "fixed-size buffer has no size - not saving recording");
        }
        return;
    }
    if (count == 0 || samples == nullptr) {
        return;
    }
    // Written as a subtraction, which can't wrap because used_ stays within allocated_.
    if (allocated_ - used_ < count && !fixedSize_) {
        // At 16000 Hz a step is 80000 samples or 160000 bytes; without a valid rate no growth is
        // requested.
        const std::uint64_t step =
            kGrowthSeconds * static_cast<std::uint64_t>(sampleRate_ > 0 ? sampleRate_ : 0);
        // The result isn't needed: the free room computed below decides, whether growth was full,
        // partial or refused.
        grow(lock, step);
        // The storage may have been released while the quota was asked for.
        if (!active_ || finalized_) {
            return;
        }
    }
    std::uint64_t freeCount = allocated_ - used_;
    if (freeCount < count) {
        const std::uint64_t discard = count - freeCount;
        // With 100 allocated and 10 used, a block of 250 leaves 160 over, more than the whole
        // buffer, so it is dropped and the held samples stay. This also catches a buffer that has
        // no array yet.
        if (discard > allocated_) {
            RateLimitedLines::writeTo(lines_.get(), ILogger::kWarning, kTag,
                                      "buffer too small for write - abandoning, _allocatedCount=%zu, _usedCount=%zu, "
                                      "samplesToThrowAway=%zu",
                                      static_cast<std::size_t>(allocated_), static_cast<std::size_t>(used_),
                                      static_cast<std::size_t>(discard));
            return;
        }
        overflowed_ = true;
        // With 100 allocated and 90 used, a block of 30 drops the 20 oldest, moves 70 down and
        // fills the buffer exactly.
        const std::uint64_t dropped = std::min(discard, used_);
        if (dropped > 0 && dropped < used_) {
            std::memmove(samples_.get(), samples_.get() + dropped,
                         static_cast<std::size_t>(used_ - dropped) * sizeof(std::int16_t));
        }
        used_ -= dropped;
        freeCount = allocated_ - used_;
        // Reached when dropping everything held isn't enough: with 100 allocated and 10 used, a
        // block of 150 skips its first 50 samples and stores the last 100.
        if (count > freeCount) {
            // Only the newest part of the block fits.
            samples += count - freeCount;
            count = static_cast<std::size_t>(freeCount);
        }
    }
    if (count > 0) {
        std::memcpy(samples_.get() + used_, samples, count * sizeof(std::int16_t));
        used_ += count;
    }
}

void AudioRecordingBuffer::finalize() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A released buffer isn't marked, and a second call changes nothing.
    if (active_ && !finalized_) {
        finalized_ = true;
    }
}

void AudioRecordingBuffer::releaseUnused() {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    // Trimming waits for finalize, because a later write would need the spare room.
    if (!active_ || !finalized_ || allocated_ <= used_) {
        return;
    }
    std::unique_ptr<std::int16_t[]> kept;
    if (used_ > 0) {
        kept = allocateSamples(used_);
        // Without memory for the smaller copy, the larger array and its quota charge stay as they
        // are.
        if (kept == nullptr) {
            return;
        }
        std::memcpy(kept.get(), samples_.get(), static_cast<std::size_t>(used_) * sizeof(std::int16_t));
    }
    samples_ = std::move(kept);
    allocated_ = used_;
    const std::size_t keptBytes = static_cast<std::size_t>(used_ * 2);
    // Storage obtained without a manager has no charge, so the difference is held at 0 instead of
    // wrapping.
    const std::size_t returned = quotaBytes_ > keptBytes ? quotaBytes_ - keptBytes : 0;
    quotaBytes_ -= returned;
    IQuotaManager* quota = quotaManager_;
    lock.unlock();
    if (returned > 0 && quota != nullptr) {
        quota->releaseQuotaBytes(returned);
    }
}

// The caller holds mutex_ and has to hand the returned bytes to the quota manager. The exchange
// leaves 0 behind, so the same bytes aren't returned twice.
std::size_t AudioRecordingBuffer::takeStorageLocked() {
    samples_.reset();
    allocated_ = 0;
    used_ = 0;
    overflowed_ = false;
    return std::exchange(quotaBytes_, 0);
}

void AudioRecordingBuffer::releaseStorage() {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    // A release refused because of a pending offload isn't remembered; it has to be called again
    // once the flag is cleared.
    if (offloadPending_ || !active_) {
        return;
    }
    active_ = false;
    // Saved before takeStorageLocked sets used_ to 0, so that getSampleCount still answers after
    // the release.
    countAtRelease_ = used_;
    const std::size_t returned = takeStorageLocked();
    IQuotaManager* quota = quotaManager_;
    lock.unlock();
    if (returned > 0 && quota != nullptr) {
        quota->releaseQuotaBytes(returned);
    }
}

void AudioRecordingBuffer::setOffloadPending(bool pending) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    offloadPending_ = pending;
}

bool AudioRecordingBuffer::isOffloadPending() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return offloadPending_;
}

std::uint64_t AudioRecordingBuffer::getSampleCount() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return active_ ? used_ : countAtRelease_;
}

const std::int16_t* AudioRecordingBuffer::samples() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The lock covers just the reading of the pointer. Growth, reserve, trimming or release ends
    // its validity, and it is null while no array is held.
    return samples_.get();
}

std::uint64_t AudioRecordingBuffer::allocatedCount() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Counts samples, not bytes, and is 0 after a release.
    return allocated_;
}

std::int32_t AudioRecordingBuffer::sampleRate() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return sampleRate_;
}

std::int32_t AudioRecordingBuffer::channels() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return channels_;
}

bool AudioRecordingBuffer::isFixedSize() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return fixedSize_;
}

bool AudioRecordingBuffer::isFinalized() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return finalized_;
}

bool AudioRecordingBuffer::isActive() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return active_;
}

bool AudioRecordingBuffer::hasOverflowed() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // reserve and releaseStorage reset the flag, so it has to be read before them.
    return overflowed_;
}

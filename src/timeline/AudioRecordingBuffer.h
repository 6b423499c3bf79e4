// AudioRecordingBuffer: the 16-bit PCM of one audio timeline event or one
// file recording, held in memory until it is written to a WAVE file.
//
// A growable buffer grows in steps of five seconds of one channel at its
// rate, within the event's byte limit and the memory it is granted by its
// quota manager; a reserved (fixed-size) buffer holds one duration and never
// grows. When a write does not fit, the oldest samples are dropped, so the
// buffer always keeps the newest audio; running out of memory or quota never
// fails a write.
//
// Life: created (active, empty) -> optionally reserved -> written to ->
// finalized (no more writes) -> storage released (inactive; the count at
// release stays readable) -> destroyed when the last reference goes. An event
// and any background save task share the buffer by reference count; the task
// sets the offload-pending flag so that the storage is not released under it.
//
// Threads: audio arrives on capture and receive threads, the end of an event
// and file writing run on others. Every operation takes the buffer's
// recursive mutex, which the owner also holds (lock/unlock, or a
// std::lock_guard on the buffer) while it reads the samples for a file.
// write, releaseStorage and the destructor let go of the mutex while they
// call the quota manager; reserve calls it while holding the mutex. Log tag
// "AudioRecordingBuffer"; a buffer given lines (a timeline's) writes its
// warnings through them, so many buffers out of room say so once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/ReferenceCountedObject.h"

class IQuotaManager;
class RateLimitedLines;

class AudioRecordingBuffer : public ReferenceCountedObject {
public:
    AudioRecordingBuffer() = default;
    // Clears the offload-pending flag, then releases the storage.
    ~AudioRecordingBuffer() override;

    // Set by the owner right after construction. `quotaManager` is borrowed
    // and may be null (no quota). `eventByteLimit` 0 means no limit.
    void setQuotaManager(IQuotaManager* quotaManager);
    void setEventByteLimit(std::uint64_t bytes);
    // Set by the owner before reserve or the first write.
    void setFormat(std::int32_t sampleRate, std::int32_t channels);
    // Where the warnings go (null: straight to the log). Set right after
    // construction.
    void setLines(std::shared_ptr<RateLimitedLines> lines);

    // Only while active: makes the buffer fixed-size for `durationMs`
    // (ms x channels x (rate / 1000) samples, the rate divided as an
    // integer), frees earlier storage, asks the quota for the bytes and keeps
    // what it grants. A buffer refused entirely holds no storage and ignores
    // writes after one warning.
    void reserve(std::uint64_t durationMs);

    // Appends `count` samples; see the class comment for growth and dropping.
    // Refused (warning) once finalized; silently ignored once released.
    void write(const std::int16_t* samples, std::size_t count);

    // No more writes.
    void finalize();
    // Once finalized: frees the storage the samples do not fill (a reserved
    // duration's rest, a growth step's) and returns its quota, keeping the
    // samples, so a recording waiting to be written holds only its audio.
    // Nothing changes when the smaller copy cannot be made.
    void releaseUnused();

    // Unless a background task holds the samples (offload pending) or the
    // storage is already released: frees it, keeps the sample count and
    // returns the quota it held.
    void releaseStorage();

    void setOffloadPending(bool pending);
    bool isOffloadPending() const;

    // The used count while active, the count at release afterwards.
    std::uint64_t getSampleCount() const;
    // The samples (null without storage); valid while the caller holds the
    // buffer's mutex.
    const std::int16_t* samples() const;
    std::uint64_t allocatedCount() const;
    std::int32_t sampleRate() const;
    std::int32_t channels() const;
    bool isFixedSize() const;
    bool isFinalized() const;
    bool isActive() const;
    bool hasOverflowed() const;

    // The buffer's mutex, for the owner's reads (BasicLockable).
    void lock() const { mutex_.lock(); }
    void unlock() const { mutex_.unlock(); }

private:
    // Frees the storage; the quota bytes it held are returned by the caller.
    std::size_t takeStorageLocked();
    // Grows by up to `toGrow` samples; false when nothing was added.
    bool grow(std::unique_lock<std::recursive_mutex>& lock, std::uint64_t toGrow);

    mutable std::recursive_mutex mutex_;
    std::unique_ptr<std::int16_t[]> samples_;
    std::uint64_t allocated_ = 0;
    std::uint64_t used_ = 0;
    std::uint64_t eventByteLimit_ = 0;
    std::int32_t sampleRate_ = 0;
    std::int32_t channels_ = 0;
    IQuotaManager* quotaManager_ = nullptr;
    std::shared_ptr<RateLimitedLines> lines_;
    // Quota bytes granted for the storage and not yet returned.
    std::size_t quotaBytes_ = 0;
    std::uint64_t countAtRelease_ = 0;
    bool fixedSize_ = false;
    bool noSizeWarned_ = false;
    bool finalized_ = false;
    bool active_ = true;
    bool offloadPending_ = false;
    bool overflowed_ = false;
};

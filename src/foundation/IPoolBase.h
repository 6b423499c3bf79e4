// IPoolBase: limits and counters shared by both pool kinds (BufferPool and
// ThreadsafeObjectPool), with the hand-out and give-back bookkeeping they
// run under their lock.
//
// Limits (0 = no limit): maxActive caps the objects out at once (ALC - RLS);
// maxPooledBytes caps the accounted bytes kept for reuse and, when set,
// replaces maxPooled, which caps the number of objects kept. Limits may change
// at any time and apply to the following hand-outs and give-backs; objects
// already kept are not trimmed.
//
// Every operation is thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/PoolStats.h"

class IPoolBase {
public:
    virtual ~IPoolBase();

    IPoolBase(const IPoolBase&) = delete;
    IPoolBase& operator=(const IPoolBase&) = delete;

    // The counters as text (describePoolStats).
    virtual std::string describe() const;
    virtual void setMaxPooledBytes(std::uint64_t bytes);
    virtual void setMaxPooled(std::uint64_t count);
    virtual void setMaxActive(std::uint64_t count);
    virtual void getStats(PoolStats& stats) const;

protected:
    IPoolBase() = default;

    // Counts a pool keeps outside the members below (BufferPool's per-thread
    // caches). Sums wrap: a thread may give back more than it took.
    struct OutsideCounts {
        std::uint64_t allocations = 0;
        std::uint64_t releases = 0;
        std::uint64_t hits = 0;
        std::uint64_t misses = 0;
        std::uint64_t pooledCount = 0;
        std::uint64_t pooledBytes = 0;
    };

    // With mutex_ held: the counts kept outside, which the limits and the
    // statistics add to the members'. None by default.
    virtual OutsideCounts outsideCountsLocked() const;
    // Adds counts kept outside to the members, when their keeper goes.
    void absorbLocked(const OutsideCounts& counts);
    // True when any of the three limits is set.
    bool hasLimitsLocked() const;

    // The bookkeeping below runs with mutex_ held.

    // Hand-out, first step: false, counting a denial, when maxActive objects
    // are out.
    bool admitLocked();
    // Hand-out served by a kept object that accounted `size` bytes.
    void countHitLocked(std::uint64_t size);
    // Hand-out that makes a new object; cancelMissLocked undoes it when the
    // object cannot be made.
    void countMissLocked();
    void cancelMissLocked();
    // Give-back of an object of `size` bytes: counts the release and tells
    // whether the limits let the pool keep it.
    bool countReleaseLocked(std::uint64_t size);
    // A given-back object accounting `size` bytes joins the kept ones.
    void countKeptLocked(std::uint64_t size);
    // Every kept object has been removed.
    void countClearedLocked();

    mutable std::mutex mutex_;

private:
    // Totals of the members and the outside counts.
    OutsideCounts totalsLocked() const;
    std::uint64_t activeLocked() const;

    std::uint64_t maxPooledBytes_ = 0;
    std::uint64_t maxPooled_ = 0;
    std::uint64_t maxActive_ = 0;
    std::uint64_t allocations_ = 0;
    std::uint64_t releases_ = 0;
    std::uint64_t hits_ = 0;
    std::uint64_t misses_ = 0;
    std::uint64_t denials_ = 0;
    std::uint64_t pooledCount_ = 0;
    std::uint64_t pooledBytes_ = 0;
};

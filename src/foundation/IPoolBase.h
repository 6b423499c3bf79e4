// IPoolBase: limits, counters and kept objects shared by both pool kinds
// (BufferPool and ThreadsafeObjectPool). The concrete pool makes and deletes
// its objects; this class decides whether a hand-out reuses a kept object and
// whether a give-back keeps one, and counts both.
//
// Limits (0 = no limit): maxActive caps the objects out at once (ALC - RLS);
// maxPooledBytes caps the accounted bytes kept for reuse and, when set,
// replaces maxPooled, which caps the number of objects kept. Limits may change
// at any time and apply to the following hand-outs and give-backs; objects
// already kept are not trimmed.
//
// Kept objects are reused the most recently returned first. While no limit is
// set, each thread keeps up to 64 objects of a pool of its own: its hand-outs
// and give-backs take no lock and count in a block only it writes (the
// statistics add the blocks up). It trades objects with the pool's shared list
// 32 at a time, and gives all of them back to it when it ends. A thread
// therefore reuses first the object it returned last. While a limit is set,
// every hand-out and give-back goes through the pool lock and the shared list,
// so the limits hold exactly; a thread's own objects join the shared list at
// its next hand-out or give-back.
//
// Every operation is thread-safe. The pool must outlive every object it
// handed out, and no thread may use it while it is destroyed; destroying it
// deletes only the kept objects.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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
    // `deleteObject` deletes an object the concrete pool made; it runs on any
    // thread, also while the pool is destroyed, and must not use the pool.
    explicit IPoolBase(void (*deleteObject)(void* object));

    // A new object for a hand-out that finds none kept; called outside the
    // lock. May throw: the hand-out then counts nothing and passes it on.
    virtual void* makeObject() = 0;

    // Hand-out: the kept object returned last, or a new one from makeObject;
    // null, counting a denial, when maxActive objects are out. The common
    // case, a kept object of the thread's own cache, is inline.
    void* takeObject() {
        if (ThreadCache* cache = readyCache(); cache != nullptr && cache->count != 0) {
            return popKept(*cache);
        }
        return takeObjectSlow();
    }
    // Give-back: the limits are checked against `sizeInUse`; a kept object
    // accounts `keptSize`. An object the pool does not keep is deleted.
    void giveObject(void* object, std::uint64_t sizeInUse, std::uint64_t keptSize) {
        if (ThreadCache* cache = readyCache(); cache != nullptr && cache->count != kCacheSlots) {
            pushKept(*cache, object, keptSize);
            return;
        }
        giveObjectSlow(object, sizeInUse, keptSize);
    }
    // Deletes the kept objects: at once those of the shared list and of the
    // calling thread; those another thread keeps at its next hand-out or
    // give-back, or when it ends (they stay counted as kept until then).
    void deleteKeptObjects();

private:
    friend class PoolThreadCaches;

    // A kept object with the size it was accounted with.
    using Kept = std::pair<void*, std::uint64_t>;

    // Objects one thread keeps of one pool.
    static constexpr std::size_t kCacheSlots = 64;
    // Pools one thread keeps caches of; a thread using more goes through the
    // lock for the others.
    static constexpr std::size_t kThreadPools = 8;

    // One thread's objects and counts for one pool.
    struct ThreadCache {
        // Null once the pool is gone (or the thread has retired the cache):
        // from then on no other thread reaches the cache. Cleared under the
        // registry mutex.
        std::atomic<IPoolBase*> pool{nullptr};
        // The pool's clear count when the thread last deleted its objects
        // (or made the cache). Owned by the thread.
        std::uint64_t clears = 0;
        // Kept objects, the most recently returned at items[count - 1].
        // Owned by the thread (the pool's lock when it trades, the registry
        // mutex when the pool or the thread ends).
        std::size_t count = 0;
        Kept items[kCacheSlots];
        // The thread's counts, added up by the statistics. Its hand-outs are
        // hits + misses.
        std::atomic<std::uint64_t> releases{0};
        std::atomic<std::uint64_t> hits{0};
        std::atomic<std::uint64_t> misses{0};
        std::atomic<std::uint64_t> pooledCount{0};
        std::atomic<std::uint64_t> pooledBytes{0};
    };

    // The calling thread's caches, by pool id (plain thread-local data: no
    // construction guard on the hot path).
    struct CacheSlot {
        std::uint64_t poolId;
        ThreadCache* cache;
    };
    static inline thread_local CacheSlot threadSlots_[kThreadPools] = {};

    // state_ holds the number of deleteKeptObjects calls times 2, plus this
    // bit while a limit is set.
    static constexpr std::uint64_t kLimitedBit = 1;

    // A counter written only by its owning thread: no locked instruction.
    static void bump(std::atomic<std::uint64_t>& counter, std::uint64_t by = 1) {
        counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
    }

    // The calling thread's cache when its objects may be used as they are:
    // it exists, no limit is set and no deleteKeptObjects came since it last
    // looked.
    ThreadCache* readyCache() const {
        ThreadCache* cache = existingThreadCache();
        return cache != nullptr && cache->clears == state_.load(std::memory_order_relaxed) ? cache : nullptr;
    }
    ThreadCache* existingThreadCache() const {
        for (const CacheSlot& slot : threadSlots_) {
            if (slot.poolId == id_) {
                return slot.cache;
            }
        }
        return nullptr;
    }
    static void* popKept(ThreadCache& cache) {
        const Kept kept = cache.items[--cache.count];
        bump(cache.hits);
        bump(cache.pooledCount, ~std::uint64_t{0});
        bump(cache.pooledBytes, std::uint64_t{0} - kept.second);
        return kept.first;
    }
    static void pushKept(ThreadCache& cache, void* object, std::uint64_t keptSize) {
        cache.items[cache.count++] = Kept{object, keptSize};
        bump(cache.releases);
        bump(cache.pooledCount);
        bump(cache.pooledBytes, keptSize);
    }
    void* takeObjectSlow();
    void giveObjectSlow(void* object, std::uint64_t sizeInUse, std::uint64_t keptSize);
    // The clear count part of state_.
    std::uint64_t clearsNow() const { return state_.load(std::memory_order_relaxed) & ~kLimitedBit; }

    // Counts kept in the threads' caches. Sums wrap: a thread may give back
    // more than it took.
    struct OutsideCounts {
        std::uint64_t allocations = 0;
        std::uint64_t releases = 0;
        std::uint64_t hits = 0;
        std::uint64_t misses = 0;
        std::uint64_t pooledCount = 0;
        std::uint64_t pooledBytes = 0;

        OutsideCounts& operator+=(const OutsideCounts& other) {
            allocations += other.allocations;
            releases += other.releases;
            hits += other.hits;
            misses += other.misses;
            pooledCount += other.pooledCount;
            pooledBytes += other.pooledBytes;
            return *this;
        }
    };
    static OutsideCounts countsOf(const ThreadCache& cache);

    // The calling thread's cache of this pool, made on its first use; null
    // when the thread cannot have one (too many pools, or it is ending).
    ThreadCache* threadCache();
    // Hand-out and give-back through the lock, with the limits.
    void* takeLocked();
    void giveLocked(void* object, std::uint64_t sizeInUse, std::uint64_t keptSize);
    // Moves objects between a thread's cache and the shared list.
    void refill(ThreadCache& cache);
    void spillLocked(ThreadCache& cache, std::size_t count);
    // The owning thread deletes the objects of its cache kept before the
    // last deleteKeptObjects.
    void dropCache(ThreadCache& cache);
    // A thread's cache leaves for good: its objects join the shared list
    // and its counts the pool's.
    void retireLocked(ThreadCache& cache);
    void updateLimitedLocked();

    // The bookkeeping below runs with mutex_ held.
    OutsideCounts outsideCountsLocked() const;
    // Totals of the members and the outside counts.
    OutsideCounts totalsLocked() const;
    std::uint64_t activeLocked() const;
    // Hand-out, first step: false, counting a denial, when maxActive objects
    // are out.
    bool admitLocked();
    // Give-back of an object of `size` bytes: counts the release and tells
    // whether the limits let the pool keep it.
    bool countReleaseLocked(std::uint64_t size);

    void (*const deleteObject_)(void* object);
    // Tells threads' caches of this pool from those of a pool destroyed
    // earlier at the same address.
    const std::uint64_t id_;
    // Clear count and limit bit (kLimitedBit). A set limit sends every
    // operation through the lock; a thread's cache that saw an older clear
    // count holds objects to delete.
    std::atomic<std::uint64_t> state_{0};

    mutable std::mutex mutex_;
    // Guarded by mutex_: the limits, the counters, the kept objects of the
    // shared list (the back is the most recently returned) and the threads'
    // caches of this pool.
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
    std::vector<Kept> free_;
    std::vector<ThreadCache*> caches_;
};
